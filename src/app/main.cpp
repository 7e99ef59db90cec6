// The window program: one window that starts and stops the chat server beside the executable.
#include <openssl/crypto.h>
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "app/mform.h"
#include "platform/platform.h"

namespace {

// Without a display Qt aborts with a message about platform plugins that does not help an
// administrator; say what to run instead.
bool displayMissing() {
#if defined(_WIN32) || defined(__APPLE__)
  return false;
#else
  const auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
  };
  return unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM");
#endif
}

// Developer option "--screenshot FILE": once the window shows its first status (at once when
// the server is not running), grab it into FILE and end the program. Scheduled before the window
// is shown, so it also ends a failed start's error dialog instead of waiting for a user.
void scheduleScreenshot(tilara::TMain_Form& form, const QString& file,
                        std::optional<int>& outcome) {
  const auto grab = [&form, file, &outcome] {
    if (QWidget* dialog = QApplication::activeModalWidget()) dialog->close();
    const bool saved = form.grab().save(file, "PNG");
    if (!saved) std::fprintf(stderr, "tilara: cannot write %s\n", qPrintable(file));
    outcome = saved ? 0 : 1;
    form.close();
    QCoreApplication::exit(*outcome);
  };
  QTimer::singleShot(0, &form, [&form, grab] {
    auto* timer = form.findChild<QTimer*>("Status_Timer");
    if (form.serverRunning() && timer != nullptr) {
      QObject::connect(timer, &QTimer::timeout, &form, grab,
                       Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    } else {
      grab();
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Loops whose connections outlive a stop may still free TLS objects while the program ends;
  // OpenSSL's own clean-up at exit would free its locks under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (displayMissing()) {
    std::fputs(
        "tilara: no display is available (DISPLAY and WAYLAND_DISPLAY are not set).\n"
        "Run the headless server instead: tilara-server\n",
        stderr);
    return 2;
  }
  // Qt 6 scales every window for the screen's DPI on its own.
  QApplication app(argc, argv);
  QApplication::setApplicationName("Тилара");
  QApplication::setApplicationDisplayName("Тилара");

  QStringList arguments = QApplication::arguments().mid(1);
  QString screenshotFile;
  if (const qsizetype at = arguments.indexOf("--screenshot");
      at >= 0 && at + 1 < arguments.size()) {
    screenshotFile = arguments.at(at + 1);
    arguments.remove(at, 2);
  }

  std::string baseDir;
  try {
    baseDir = tilara::executableDir();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tilara: %s\n", e.what());
    return 1;
  }
  tilara::TMain_Form form(baseDir, std::make_shared<tilara::SystemClock>(), arguments);
  std::optional<int> screenshotOutcome;
  if (!screenshotFile.isEmpty()) scheduleScreenshot(form, screenshotFile, screenshotOutcome);
  form.show();
  // A screenshot may already be taken while a failed start's dialog held the first show.
  const int code = screenshotOutcome ? *screenshotOutcome : QApplication::exec();
  const int result = screenshotOutcome.value_or(code);
  if (!form.shutdownServer()) {
    // Connections still run on their loops and use the chat state and the process's libraries: the
    // program ends here, without the destructors and exit handlers that would free them.
    std::fflush(nullptr);
    std::_Exit(result);
  }
  return result;
}
