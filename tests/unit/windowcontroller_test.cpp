// The window logic that both windows share, driven with a recording view and a stand-in server:
// the state table, "auto", a failed start, closing, and the wait for connections at the end.
#include "app/windowcontroller.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat/chatapp_class.h"
#include "platform/platform.h"
#include "support/fakewindowserver.h"
#include "support/tempdir.h"

namespace tilara {

// Drives a TWindowController through shows, clicks, ticks and closing, and checks the states and
// errors it hands to its view. A Fixture joins the controller to a RecordingView and to a factory
// that builds a FakeWindowServer around the controller's TChatApp. The shared WindowServerLog
// works both ways: a test sets failures or connectionsEnd in it first, then reads starts, stops
// and waits from it. onShow has to come before a click can start anything.
void PrintTo(const TWindowState& s, std::ostream* os) {
  *os << "{start " << s.startEnabled << ", stop " << s.stopEnabled << ", \"" << s.stateText
      << "\", timer " << s.timerActive << "}";
}

namespace {

// The values run startEnabled, stopEnabled, stateText, timerActive: here Start can be clicked,
// Stop cannot, and no status timer runs.
const TWindowState kStopped{true, false, "остановлен", false};
const TWindowState kLoading{false, true, "остановлен", false};  // buttons switched, not started
const TWindowState kStarting{false, true, "Запуск", true};

// Keeps states and errors in call order, so a test can also check the steps that a later state has
// already replaced.
class RecordingView : public TWindowView {
 public:
  void showState(const TWindowState& state) override { states.push_back(state); }
  void showError(const std::string& text) override { errors.push_back(text); }
  std::vector<TWindowState> states;
  std::vector<std::string> errors;
};

struct Fixture {
  explicit Fixture(std::vector<std::string> arguments = {})
      : log(std::make_shared<test::WindowServerLog>()),
        controller(dir.base(), std::make_shared<ManualClock>(), std::move(arguments), view,
                   [log = log](TChatApp& app) {
                     return std::make_unique<test::FakeWindowServer>(app, log);
                   }) {}
  // Members are built in this order, whatever the initialiser list says. The controller's
  // constructor uses dir, view and log, so it has to stay last; that also makes it the first to be
  // destroyed.
  test::TempDir dir;
  RecordingView view;
  std::shared_ptr<test::WindowServerLog> log;
  TWindowController controller;
};

TEST(WindowControllerTest, NothingExistsBeforeTheFirstShow) {
  Fixture f;
  EXPECT_EQ(f.controller.chatApp(), nullptr);
  EXPECT_EQ(f.controller.state(), kStopped);
  f.controller.startClicked();  // no window yet: nothing to start
  EXPECT_EQ(f.log->starts, 0);
  f.controller.onShow();
  ASSERT_NE(f.controller.chatApp(), nullptr);
  EXPECT_EQ(f.log->app, f.controller.chatApp());
  const TChatApp* app = f.controller.chatApp();
  f.controller.onShow();  // a second show makes nothing new
  EXPECT_EQ(f.controller.chatApp(), app);
  EXPECT_EQ(f.log->starts, 0);
}

// The match is by case, length and position: "AUTO", "auto " and a later "auto" start nothing,
// while further arguments after a first "auto" do no harm.
TEST(WindowControllerTest, OnlyAnExactFirstAutoStartsAtTheFirstShow) {
  const struct {
    std::vector<std::string> arguments;
    bool starts;
  } cases[] = {
      {{"auto"}, true},  {{"auto", "x"}, true},  {{}, false},
      {{"AUTO"}, false}, {{"x", "auto"}, false}, {{"auto "}, false},
  };
  for (const auto& c : cases) {
    // front() needs an element, so the empty list gets a label of its own.
    SCOPED_TRACE(c.arguments.empty() ? std::string("(none)") : c.arguments.front());
    Fixture f(c.arguments);
    f.controller.onShow();
    EXPECT_EQ(f.controller.serverRunning(), c.starts);
    EXPECT_EQ(f.controller.state(), c.starts ? kStarting : kStopped);
  }
}

TEST(WindowControllerTest, StartTickStopFollowTheStateTable) {
  Fixture f;
  f.controller.onShow();
  f.controller.startClicked();
  // One click gives two states: the buttons switch before the server starts, the label and timer
  // follow once it has.
  EXPECT_EQ(f.view.states, (std::vector<TWindowState>{kLoading, kStarting}));
  f.controller.startClicked();  // the disabled button: no second start
  EXPECT_EQ(f.log->starts, 1);

  f.controller.statusTick();
  EXPECT_EQ(f.controller.state(),
            (TWindowState{false, true, "Всего пользователей: 0, онлайн 0", true}));

  f.view.states.clear();
  f.controller.stopClicked();
  EXPECT_EQ(f.log->stops, 1);
  EXPECT_FALSE(f.controller.serverRunning());
  EXPECT_EQ(f.view.states, std::vector<TWindowState>{kStopped});
  f.controller.statusTick();   // a tick that was already queued changes nothing
  f.controller.stopClicked();  // the disabled button
  EXPECT_EQ(f.controller.state(), kStopped);
  EXPECT_EQ(f.log->stops, 1);

  f.controller.startClicked();  // each start is a new start
  EXPECT_EQ(f.log->starts, 2);
  EXPECT_EQ(f.controller.state(), kStarting);
  EXPECT_TRUE(f.view.errors.empty());
}

TEST(WindowControllerTest, AFailedStartShowsTheErrorAndOnlyStopLeadsOn) {
  Fixture f;
  // One text fails one start. The first click uses it up, so the start after Stop reaches
  // kStarting.
  f.log->failures = {"cannot read config/webserver.json"};
  f.controller.onShow();
  f.controller.startClicked();
  EXPECT_EQ(f.view.errors, std::vector<std::string>{"cannot read config/webserver.json"});
  EXPECT_FALSE(f.controller.serverRunning());
  EXPECT_EQ(f.controller.state(), kLoading) << "the label keeps its text and the timer stays off";
  f.controller.startClicked();
  EXPECT_EQ(f.log->starts, 1) << "Start stays disabled";
  // Stop has to work although no server runs, since kLoading leaves Start disabled.
  f.controller.stopClicked();
  EXPECT_EQ(f.controller.state(), kStopped);
  f.controller.startClicked();
  EXPECT_EQ(f.controller.state(), kStarting);
}

TEST(WindowControllerTest, AutoWithAFailingLoadShowsTheErrorAtTheFirstShow) {
  Fixture f({"auto"});
  f.log->failures = {"invalid JSON"};
  f.controller.onShow();
  EXPECT_EQ(f.view.errors, std::vector<std::string>{"invalid JSON"});
  EXPECT_EQ(f.controller.state(), kLoading);
}

// The result of shutdownServer tells whether the connections ended. With connectionsEnd false the
// first call returns false and the controller gives up its TChatApp without deleting it, so the
// test deletes it through the log's pointer; the second call returns true with waits still at 1.
TEST(WindowControllerTest, ClosingStopsTheServerAndTheEndWaitsOnceForConnections) {
  for (const bool connectionsEnd : {true, false}) {
    SCOPED_TRACE(connectionsEnd ? "connections end" : "a connection hangs");
    Fixture f({"auto"});
    f.log->connectionsEnd = connectionsEnd;
    f.controller.onShow();
    f.controller.windowClosing();
    EXPECT_FALSE(f.controller.serverRunning());
    EXPECT_EQ(f.controller.state(), kStopped);
    EXPECT_EQ(f.log->waits, 0) << "the closing window does not wait";
    EXPECT_EQ(f.controller.shutdownServer(), connectionsEnd);
    EXPECT_EQ(f.log->waits, 1);
    // The chat state outlives connections that still use it.
    EXPECT_EQ(f.controller.chatApp() != nullptr, connectionsEnd);
    EXPECT_TRUE(f.controller.shutdownServer()) << "there is no second wait";
    EXPECT_EQ(f.log->waits, 1);
    // What the program would leave to the system as it ends.
    const std::unique_ptr<TChatApp> left(connectionsEnd ? nullptr : f.log->app);
  }
}

TEST(WindowControllerTest, TheFormFitsItsFixedClientArea) {
  std::set<std::string> names;
  for (const auto& c : kFormControls) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(names.insert(c.name).second) << "names are unique";
    EXPECT_GE(c.left, 0);
    EXPECT_GE(c.top, 0);
    // A control may touch the edge: left + width equal to the client width still fits.
    EXPECT_LE(c.left + c.width, kFormClientWidth);
    EXPECT_LE(c.top + c.height, kFormClientHeight);
  }
  // A control added to kFormControls or taken out of it changes this number.
  EXPECT_EQ(names.size(), 8u);
}

}  // namespace
}  // namespace tilara
