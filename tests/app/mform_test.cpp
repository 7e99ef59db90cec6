// Drives the real main window with Qt Test on the offscreen platform, and the real window
// program in a child process.
#include "app/mform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "certgen/certgen.h"
#include "chat/chatapp_class.h"
#include "platform/platform.h"
#include "support/chatclient.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

using test::TempDir;

// A socket descriptor closed with the object.
class Socket {
 public:
  // Throwing here means a constructed object holds a valid descriptor, so the destructor can close
  // it without a check; it does not run when the constructor throws.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket() failed");
  }
  ~Socket() { ::close(fd_); }
  // A copy would hold the same descriptor number and close it a second time.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Binds to 127.0.0.1:`port` without SO_REUSEADDR, so a listening socket there makes it fail.
  [[nodiscard]] bool bindLoopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The address wants the port in network byte order: 8080 is 0x1F90 and goes out as the bytes
    // 1F 90 on any host.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Asks the kernel which port the socket is bound to, which is how the number is learnt after
  // binding to port 0. Gives -1 when the query fails.
  [[nodiscard]] int localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
  }
  [[nodiscard]] bool listen() { return ::listen(fd_, 1) == 0; }

 private:
  int fd_;
};

// Binding to port 0 lets the kernel pick an unused port. The number is read before `s` is
// destroyed, and closing it then leaves the port for the server under test to bind.
int freeLoopbackPort() {
  Socket s;
  if (!s.bindLoopback(0)) throw std::runtime_error("no free port");
  return s.localPort();
}

// Whether nothing listens on 127.0.0.1:`port`.
bool portFree(int port) {
  // The temporary lives to the end of this expression, so the probe has given the port back by the
  // time the caller sees the answer.
  return Socket().bindLoopback(port);
}

// What the window shows and runs, as the state table describes it.
struct WindowState {
  bool startEnabled;
  bool stopEnabled;
  QString label;
  bool timerActive;
  bool running;
  // Compares all five fields, so one EXPECT_EQ checks buttons, label, timer and server together.
  bool operator==(const WindowState&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WindowState; without it a failed comparison would print raw bytes.
void PrintTo(const WindowState& s, std::ostream* os) {
  *os << "{start " << s.startEnabled << ", stop " << s.stopEnabled << ", label \""
      << s.label.toStdString() << "\", timer " << s.timerActive << ", running " << s.running << "}";
}

// The values follow the field order: start enabled, stop enabled, label, timer active, server
// running.
const WindowState kStopped{true, false, "остановлен", false, false};
// Holds from a successful start until the first tick, which replaces the label by the user counts;
// compare with it before calling tick().
const WindowState kStarting{false, true, "Запуск", true, true};
// After a failed start: the start was abandoned half-way, and only Stop leads on.
const WindowState kFailedStart{false, true, "остановлен", false, false};

// Searches the whole object tree by object name and type. A missing or renamed component ends the
// test with its name in the message instead of a null dereference.
template <class T>
T& child(const QObject& parent, const char* name) {
  T* found = parent.findChild<T*>(name);
  if (found == nullptr) throw std::runtime_error(std::string("no child ") + name);
  return *found;
}

// Reads the state from the widgets themselves, apart from `running`, which is the form's own
// answer, so a window that disagrees with its server shows up in the comparison.
WindowState stateOf(const TMain_Form& form) {
  return {child<QPushButton>(form, "Start_Button").isEnabled(),
          child<QPushButton>(form, "Stop_Button").isEnabled(),
          child<QLabel>(form, "State_Label").text(), child<QTimer>(form, "Status_Timer").isActive(),
          form.serverRunning()};
}

// Whether a component shows its whole caption in its fixed geometry: word-wrapped text within
// its height, any other caption within width and height.
bool showsWholeCaption(const QWidget& widget) {
  // A word-wrapped label gets its height from its width, so its size hint says little about the
  // fixed box; the height needed at the actual width is what counts.
  if (widget.hasHeightForWidth()) return widget.heightForWidth(widget.width()) <= widget.height();
  const QSize hint = widget.sizeHint();
  return hint.width() <= widget.width() && hint.height() <= widget.height();
}

// Sends real mouse events, so a disabled button ignores them as it would for a user. The slots run
// inside this call, including any message box they open.
void click(TMain_Form& form, const char* button) {
  QTest::mouseClick(&child<QPushButton>(form, button), Qt::LeftButton);
}

// One tick of the status timer, without waiting three seconds for it.
void tick(TMain_Form& form) {
  // Invokes the timer's signal by name; the direct connection runs its slots before the call
  // returns, so the label can be checked on the next line. It fires whether or not the timer is
  // active.
  ASSERT_TRUE(QMetaObject::invokeMethod(&child<QTimer>(form, "Status_Timer"), "timeout",
                                        Qt::DirectConnection));
}

// Answers the next message box as soon as it is shown, recording what it said.
class DialogCatcher {
 public:
  // Must be created before the action that opens the box: a modal box holds up the caller in its
  // own event loop, and this timer, running in that loop, is what answers it.
  DialogCatcher() {
    poll_.setInterval(10);
    QObject::connect(&poll_, &QTimer::timeout, [this] { poll(); });
    poll_.start();
  }
  bool seen = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;

 private:
  // Runs every 10 ms, so the limit of 3000 polls comes to about 30 seconds. The first message box
  // found ends the polling, so one catcher answers one box.
  void poll() {
    // A dialog that never comes must not leave the timer running for ever.
    if (++polls_ > 3000) poll_.stop();
    // Gives null both when no modal widget is open and when the open one is not a message box;
    // either way the next poll tries again.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    // The contents are copied before the click, since the click closes the box and its owner may
    // destroy it.
    seen = true;
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    poll_.stop();
    // The box must have an OK button; button() returns null for one it does not have.
    box->button(QMessageBox::Ok)->click();
  }
  QTimer poll_;
  int polls_ = 0;
};

// GoogleTest builds a new fixture for each test, so each has its own directory, clock and port.
// The files are written before the test body makes a form, because an automatic start reads them
// as the window is first shown.
class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freeLoopbackPort();
    writeConfig(port_);
    writeUsers({"ann", "bob", "cat"});
  }

  void writeConfig(int port) const {
    // A short CanReadTimeout keeps every stop quick; no certificate is needed to listen.
    dir_.write("config/webserver.json",
               "// written by the window test\n"
               "{\n"
               "  \"BindAddress\": \"127.0.0.1\",\n"
               "  \"BindPort\": " +
                   std::to_string(port) +
                   ",\n"
                   "  \"CanReadTimeout\": 50,\n"
                   "  \"StaticFileURIs\": []\n"
                   "}\n");
  }

  // A configuration that serves TLS with a certificate made for the test and writes the debug
  // log, for requests from a real client.
  void writeServingConfig(int receiveTimeoutMs) const {
    const TIssuedCertificate certificate = makeSelfSignedCertificate({"localhost"}, {"127.0.0.1"});
    dir_.write("server.crt", certificate.certificatePem);
    dir_.write("server.key", certificate.keyPem);
    // Replaces the configuration from SetUp but keeps `port_`. DebugMode is on because
    // debugLineAppears() reads debug.txt.
    dir_.write(
        "config/webserver.json",
        "{\"BindAddress\": \"127.0.0.1\", \"BindPort\": " + std::to_string(port_) +
            ", \"CanReadTimeout\": 50, \"ReceiveTimeout\": " + std::to_string(receiveTimeoutMs) +
            ", \"DebugMode\": true, \"CACertificateFile\": \"server.crt\", "
            "\"CertificateFile\": \"server.crt\", \"PrivateKeyFile\": \"server.key\", "
            "\"StaticFileURIs\": []}\n");
  }

  // Whether debug.txt has a line that begins with `prefix`, polling for a while.
  [[nodiscard]] bool debugLineAppears(const std::string& prefix) const {
    // 2000 rounds with a 10 ms sleep give up after some 20 seconds; a line that is already there
    // returns at once.
    for (int i = 0; i < 2000; ++i) {
      // A line break is put before both the text and the prefix, so the prefix matches at the
      // start of a line only, and the first line of the file, which has no break before it, is
      // found too.
      if (dir_.exists("debug.txt") &&
          ("\r\n" + dir_.read("debug.txt")).find("\r\n" + prefix) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Derives all fields from the login: "bob" gets UID "uid-bob", password "pw-bob" and display
  // name "bob". The tests rely on this pattern when they log in or address a recipient.
  void writeUsers(const std::vector<std::string>& logins) const {
    std::string json = "{\"Users\": [";
    for (std::size_t i = 0; i < logins.size(); ++i) {
      const std::string& l = logins[i];
      // The comma goes before each entry but the first, which keeps the list valid JSON for any
      // number of logins.
      json += std::string(i ? "," : "") + "\n{\"UID\": \"uid-" + l + "\", \"Login\": \"" + l +
              "\", \"Password\": \"pw-" + l + "\", \"DisplayName\": \"" + l + "\"}";
    }
    dir_.write("config/users.json", json + "\n]}\n");
  }

  // Showing the form is part of the setup: the chat application is made at the first show, and
  // "auto" starts the server there, so the configuration must be on disk before this call.
  std::unique_ptr<TMain_Form> shownForm(const QStringList& arguments = {}) {
    auto form = std::make_unique<TMain_Form>(dir_.base(), clock_, arguments);
    form->show();
    return form;
  }

  TempDir dir_;
  // Time moves only when a test advances it, so online counts do not depend on how fast the test
  // runs. The form shares the clock, and both see the same time.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  int port_ = 0;
};

TEST_F(MainFormTest, LooksAsDesignedAndCannotBeResized) {
  TMain_Form form(dir_.base(), clock_, {});
  EXPECT_EQ(form.windowTitle(), "Тилара");
  EXPECT_EQ(form.size(), QSize(320, 265));
  EXPECT_EQ(form.minimumSize(), QSize(320, 265));
  EXPECT_EQ(form.maximumSize(), QSize(320, 265));
  EXPECT_EQ(form.chatApp(), nullptr) << "the chat application is made at the first show";

  // An empty `horizontal` stands for a button, whose alignment is not compared; the labels are
  // checked against theirs.
  struct Case {
    const char* name;
    QRect geometry;
    QString text;
    Qt::Alignment horizontal;
    bool bold;
  } cases[] = {
      {"Start_Button", {72, 80, 177, 42}, "Запустить Web-сервер чата", {}, false},
      {"Stop_Button", {73, 176, 176, 42}, "Остановить Web-сервер чата", {}, false},
      {"Label3", {15, 6, 284, 15}, "Программа Тилара", Qt::AlignHCenter, true},
      {"Label4", {14, 27, 290, 15}, "Версия 2.0 от 03 августа 2020 г.", Qt::AlignHCenter, false},
      {"Label5", {8, 51, 296, 15}, "", Qt::AlignHCenter, false},
      {"Label2",
       {12, 136, 296, 32},
       "Для обращения к серверу наберите в браузере клиентского устройства "
       "https://<IP-адрес сервера>",
       Qt::AlignLeft,
       false},
      {"Label1", {12, 221, 292, 15}, "Состояние сервера:", Qt::AlignHCenter, true},
      {"State_Label", {16, 240, 283, 15}, "остановлен", Qt::AlignHCenter, false},
  };
  form.show();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& widget = child<QWidget>(form, c.name);
    EXPECT_EQ(widget.geometry(), c.geometry) << "no component sizes itself to its text";
    EXPECT_EQ(widget.font().bold(), c.bold);
    EXPECT_TRUE(showsWholeCaption(widget)) << "with " << widget.font().toString().toStdString();
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
      EXPECT_EQ(label->text(), c.text);
      // The mask drops the vertical part of the alignment, which this test leaves open.
      EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, c.horizontal);
      // "<IP-адрес сервера>" must show as written, not be taken for markup.
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
      EXPECT_EQ(label->wordWrap(), std::string(c.name) == "Label2");
    } else {
      const auto* button = qobject_cast<const QPushButton*>(&widget);
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->text(), c.text);
    }
  }

  const auto& title = child<QLabel>(form, "Label3");
  EXPECT_EQ(title.palette().color(QPalette::WindowText), QColor(Qt::black));
  const QString family = title.font().family();
  // Accepts another family only where "Segoe UI" is not installed, and then only the system's
  // general font, so the test holds on machines with different fonts.
  EXPECT_TRUE(family == "Segoe UI" ||
              (!QFontDatabase::hasFamily("Segoe UI") &&
               family == QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()))
      << family.toStdString();

  const auto& timer = child<QTimer>(form, "Status_Timer");
  EXPECT_EQ(timer.interval(), 3000);

  // Minimum and maximum size are equal, so Qt clamps the request and the size stays as it was.
  form.resize(640, 480);
  EXPECT_EQ(form.size(), QSize(320, 265));
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Allows for rounding when the two centres are halved to whole pixels: an offset of (1, 1) has
  // length 2 and passes, (2, 1) has length 3 and fails.
  EXPECT_LE((form.frameGeometry().center() - screen.center()).manhattanLength(), 2)
      << form.frameGeometry().x() << "," << form.frameGeometry().y() << " "
      << form.frameGeometry().width() << "x" << form.frameGeometry().height() << " in "
      << screen.width() << "x" << screen.height();
}

TEST_F(MainFormTest, StartShowsStatusOnEachTickAndStopReturnsToStopped) {
  auto form = shownForm();
  ASSERT_NE(form->chatApp(), nullptr);
  EXPECT_EQ(stateOf(*form), kStopped);
  EXPECT_TRUE(portFree(port_));

  click(*form, "Start_Button");
  EXPECT_EQ(stateOf(*form), kStarting);
  EXPECT_FALSE(portFree(port_)) << "the listener is bound";

  // A result of zero or more means the login was accepted. It also makes bob count as online, so
  // the tick shows 1 of the 3 users that SetUp wrote.
  ASSERT_GE(form->chatApp()->checkLogin("bob", "pw-bob"), 0);
  tick(*form);
  EXPECT_EQ(child<QLabel>(*form, "State_Label").text(), "Всего пользователей: 3, онлайн 1");
  EXPECT_TRUE(showsWholeCaption(child<QLabel>(*form, "State_Label")));
  // Eleven seconds without a request from bob are enough for the next tick to count him as
  // offline, while the total stays 3.
  clock_->advanceSeconds(11);
  tick(*form);
  EXPECT_EQ(child<QLabel>(*form, "State_Label").text(), "Всего пользователей: 3, онлайн 0");

  click(*form, "Stop_Button");
  EXPECT_EQ(stateOf(*form), kStopped);
  EXPECT_TRUE(portFree(port_)) << "the listener is gone";
  click(*form, "Stop_Button");  // disabled: nothing happens
  EXPECT_EQ(stateOf(*form), kStopped);
}

TEST_F(MainFormTest, EachStartReadsTheFilesAgain) {
  auto form = shownForm();
  click(*form, "Start_Button");
  ASSERT_EQ(stateOf(*form), kStarting);
  click(*form, "Stop_Button");
  ASSERT_EQ(stateOf(*form), kStopped);

  const int newPort = freeLoopbackPort();
  // The first server has released its port, so the kernel could hand out the same number again;
  // the checks on the old and new port below need two different ones.
  ASSERT_NE(newPort, port_);
  writeConfig(newPort);
  writeUsers({"dan", "eve"});
  click(*form, "Start_Button");
  EXPECT_EQ(stateOf(*form), kStarting);
  EXPECT_FALSE(portFree(newPort)) << "the new listener uses the configuration read now";
  EXPECT_TRUE(portFree(port_));
  tick(*form);
  EXPECT_EQ(child<QLabel>(*form, "State_Label").text(), "Всего пользователей: 2, онлайн 0");
  // The new login works and the old one is refused, which shows that the users are replaced at a
  // start, not merged with those read before.
  EXPECT_GE(form->chatApp()->checkLogin("eve", "pw-eve"), 0);
  EXPECT_LT(form->chatApp()->checkLogin("ann", "pw-ann"), 0);
}

TEST_F(MainFormTest, OnlyAutoAsTheExactFirstArgumentStartsAtTheFirstShow) {
  struct Case {
    QStringList arguments;
    bool starts;
  } cases[] = {
      {{"auto"}, true},  {{"auto", "x"}, true},  {{}, false},        {{"AUTO"}, false},
      {{"Auto"}, false}, {{"x", "auto"}, false}, {{" auto"}, false}, {{"auto "}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.join(",").toStdString());
    {
      // The inner block ends the form's life before the port is probed below, so that check sees
      // the effect of the destructor.
      auto form = shownForm(c.arguments);
      EXPECT_EQ(stateOf(*form), c.starts ? kStarting : kStopped);
      EXPECT_EQ(portFree(port_), !c.starts);
      if (c.starts) {
        // Only the first show starts the server and makes the chat application.
        const TChatApp* app = form->chatApp();
        // The server is stopped first; otherwise a second show that started it again could not be
        // told from one that did nothing.
        click(*form, "Stop_Button");
        form->hide();
        form->show();
        EXPECT_EQ(stateOf(*form), kStopped);
        EXPECT_EQ(form->chatApp(), app);
        // Started again so that the destructor has a running server to stop.
        click(*form, "Start_Button");
      }
    }
    EXPECT_TRUE(portFree(port_)) << "destroying the window stops its server";
  }
}

TEST_F(MainFormTest, FailedStartShowsTheErrorAndWaitsForStop) {
  const std::string port = std::to_string(port_);
  struct Case {
    const char* what;
    const char* file;  // replaced by `content`, or removed when content is null
    const char* content;
    bool occupyPort;
    std::string inMessage;  // the error text names what failed
  } cases[] = {
      {"configuration missing", "config/webserver.json", nullptr, false, "webserver.json"},
      {"configuration not JSON", "config/webserver.json", "{\n  \"BindPort\": \n", false,
       "webserver.json"},
      {"users missing", "config/users.json", nullptr, false, "users.json"},
      {"port in use", nullptr, nullptr, true, port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The window is shown while the files are still whole, so the damage done below is met by the
    // click on Start and not by the first show.
    auto form = shownForm();
    std::string saved;
    if (c.file != nullptr) {
      saved = dir_.read(c.file);
      if (c.content != nullptr) {
        dir_.write(c.file, c.content);
      } else {
        std::filesystem::remove(dir_.path(c.file));
      }
    }
    auto occupant = std::make_unique<Socket>();
    if (c.occupyPort) {
      // Listening on the port makes the server's own bind fail, which is the failure this case
      // wants.
      ASSERT_TRUE(occupant->bindLoopback(port_) && occupant->listen());
    }

    {
      // The catcher lives in its own block, so its timer is gone before the next one is made.
      // click() returns after the box has been answered, so `seen` can be checked right away.
      DialogCatcher dialog;
      click(*form, "Start_Button");
      ASSERT_TRUE(dialog.seen);
      EXPECT_EQ(dialog.icon, QMessageBox::Critical);
      EXPECT_EQ(dialog.title, "Тилара");
      EXPECT_TRUE(dialog.text.contains(QString::fromStdString(c.inMessage)))
          << dialog.text.toStdString();
    }
    EXPECT_EQ(stateOf(*form), kFailedStart);
    {
      // If a box did open here, the catcher would close it, and the test would fail on `seen`
      // instead of hanging in the dialog.
      DialogCatcher dialog;
      click(*form, "Start_Button");  // disabled: no second attempt
      EXPECT_FALSE(dialog.seen);
      EXPECT_EQ(stateOf(*form), kFailedStart);
    }

    click(*form, "Stop_Button");
    EXPECT_EQ(stateOf(*form), kStopped);
    // The cause is removed after Stop and before the next Start: the file gets its old content
    // back, or the occupant gives up the port. This also leaves the fixture intact for the next
    // case.
    if (c.file != nullptr) dir_.write(c.file, saved);
    occupant.reset();
    click(*form, "Start_Button");
    EXPECT_EQ(stateOf(*form), kStarting) << "a repaired start works";
  }
}

TEST_F(MainFormTest, FailedAutoStartShowsTheErrorAsTheWindowOpens) {
  std::filesystem::remove(dir_.path("config/webserver.json"));
  // Made before the form, since the box opens inside show() and nothing after that call would run
  // until it is answered.
  DialogCatcher dialog;
  auto form = shownForm({"auto"});
  EXPECT_TRUE(dialog.seen);
  EXPECT_TRUE(dialog.text.contains("webserver.json")) << dialog.text.toStdString();
  EXPECT_EQ(stateOf(*form), kFailedStart);
  click(*form, "Stop_Button");
  EXPECT_EQ(stateOf(*form), kStopped);
}

TEST_F(MainFormTest, ClosingTheWindowStopsTheServer) {
  auto form = shownForm({"auto"});
  ASSERT_EQ(stateOf(*form), kStarting);
  EXPECT_TRUE(form->close());
  EXPECT_FALSE(form->serverRunning());
  EXPECT_TRUE(portFree(port_));
  EXPECT_NE(form->chatApp(), nullptr) << "the chat application outlives the server";
}

// Stop, and closing the window, end a synchronous transmit that waits for a recipient who never
// polls: its sender is answered at once, as the wait's bound would answer it.
TEST_F(MainFormTest, StopAndCloseAnswerAWaitingSynchronousTransmit) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closing the window" : "the Stop button");
    // Both rounds write the same configuration and use the same directory, so the second one
    // starts with the message stored by the first.
    writeServingConfig(3000);
    auto form = shownForm({"auto"});
    ASSERT_EQ(stateOf(*form), kStarting);
    // An empty session means that the login failed. Bob logs in as well but sends nothing
    // afterwards, so the message to him stays undelivered and its sender keeps waiting.
    const std::string ann = test::loginSession(port_, "ann", "pw-ann");
    ASSERT_FALSE(ann.empty());
    ASSERT_FALSE(test::loginSession(port_, "bob", "pw-bob").empty());
    test::HttpReply sent;
    // The request blocks until it is answered, so it needs its own thread. It writes `sent`, which
    // may be read only after join().
    std::thread sender([&] {
      // Below the wait's own bound of about 101 s: a wait that the stop misses fails here.
      sent = test::chatRequest(
          port_,
          test::formPost("/chat", "type=synctransmit&target=uid-bob&msgType=0&msgData=w", ann),
          60000);
    });
    // The server's threads work on the same state, so the count is taken under the chat lock.
    const auto stored = [&] {
      return form->chatApp()->withLock(
          [](const TChatApp::TState& state) { return state.Messages.Items.size(); });
    };
    // The previous round's message is kept across the restart.
    const std::size_t before = closing ? 1 : 0;
    // Waits until the transmit has been stored, so that the stop meets a request in progress. The
    // first round goes from 0 messages to 1, the second from 1 to 2.
    for (int i = 0; i < 2000 && stored() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(stored(), before + 1);

    if (closing) {
      EXPECT_TRUE(form->close());
    } else {
      click(*form, "Stop_Button");
    }
    sender.join();
    EXPECT_TRUE(test::isJsonCode(sent, 0)) << sent.statusLine << "\n" << sent.body;
    EXPECT_FALSE(form->serverRunning());
    EXPECT_TRUE(form->shutdownServer()) << "the transmit's connection has ended";
  }
}

// The window closes at once; the program waits for connections once, after its window is gone.
TEST_F(MainFormTest, ClosingTheWindowDoesNotWaitForConnections) {
  writeServingConfig(60000);  // a silent client holds its connection for a minute
  auto form = shownForm({"auto"});
  ASSERT_EQ(stateOf(*form), kStarting);
  std::atomic<bool> clientLeft{false};
  std::thread silent([&] {
    // Like a browser's pre-connect: connects, sends nothing, and leaves after four seconds.
    (void)test::rawRequest(port_, "", 4000);
    clientLeft = true;
  });
  // Waits until the server has taken up the connection; closing before that would prove nothing
  // about one being held open.
  ASSERT_TRUE(debugLineAppears("Thread execute started"));

  EXPECT_TRUE(form->close());
  // The client stays for four seconds, so the flag can still be false only if close() returned
  // before it left.
  EXPECT_FALSE(clientLeft) << "the close waited for the connection";
  EXPECT_FALSE(form->serverRunning());
  EXPECT_FALSE(test::rawRequest(port_, "", 1000).connected) << "nothing listens any more";
  // Once the client thread has ended, its connection is closed from that side, which the wait in
  // shutdownServer() needs in order to succeed.
  silent.join();
  EXPECT_TRUE(form->shutdownServer()) << "the one wait sees the connection end";
  EXPECT_TRUE(form->shutdownServer()) << "and there is no second one";
}

// The window program as a user runs it.
QProcessEnvironment environmentWithout(const QStringList& names) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString& name : names) env.remove(name);
  return env;
}

TEST(WindowProgramTest, WithoutADisplayPointsToTheHeadlessServer) {
  QProcess program;
  // QT_QPA_PLATFORM goes too: the child would inherit an offscreen setting from the test run and
  // could then open its window without a display.
  program.setProcessEnvironment(
      environmentWithout({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}));
  program.start(TILARA_WINDOW_PROGRAM, {});
  ASSERT_TRUE(program.waitForFinished(60'000)) << "hang guard";
  // NormalExit rules out a crash; the exit code, checked next, tells that the program refused to
  // run.
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_NE(program.exitCode(), 0);
  EXPECT_TRUE(program.readAllStandardError().contains("tilara-server"));
}

TEST_F(MainFormTest, ACopyOfTheProgramRunsWithTheFilesBesideIt) {
  const auto copy = dir_.path("tilara");
  std::filesystem::copy_file(TILARA_WINDOW_PROGRAM, copy);
  const TempDir elsewhere;  // the working directory plays no part
  const QString shot = QString::fromStdString(elsewhere.path("window.png").string());

  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  program.setProcessEnvironment(env);
  program.setWorkingDirectory(QString::fromStdString(elsewhere.base()));
  // With these arguments the program starts its server, saves a picture of the window to `shot`
  // and ends by itself, so no one has to close it.
  program.start(QString::fromStdString(copy.string()), {"auto", "--screenshot", shot});
  ASSERT_TRUE(program.waitForFinished(60'000)) << "hang guard";
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();

  // The start loaded the files beside the copy, which made its database folder there.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path("database")));
  EXPECT_FALSE(elsewhere.exists("database"));
  // An image that is missing or cannot be read loads as a null image of size 0 by 0, so the size
  // check also proves that the screenshot was written.
  const QImage image(shot);
  EXPECT_EQ(image.size(), QSize(320, 265));
  EXPECT_TRUE(portFree(port_)) << "the program stopped its server when it ended";
}

}  // namespace
}  // namespace tilara

// The tests need their own main because widgets require a QApplication, which must exist before
// the first test and outlive the last.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Comes after InitGoogleTest, which removes its own options from argv, so Qt sees only what is
  // left.
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
