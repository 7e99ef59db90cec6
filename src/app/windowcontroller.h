// What the Qt window and the native Windows window share: the form's layout and texts, the
// state that the window shows, and the start and stop sequence with its chat application. Each
// window is only its widgets: it forwards its events here and renders the state it is given.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tilara {

class Clock;
class TChatApp;

// The form's texts.
namespace windowtext {
inline constexpr const char* kTitle = "Тилара";
inline constexpr const char* kStartButton = "Запустить Web-сервер чата";
inline constexpr const char* kStopButton = "Остановить Web-сервер чата";
inline constexpr const char* kStopped = "остановлен";
inline constexpr const char* kStarting = "Запуск";
}  // namespace windowtext

// One component of the fixed 320 × 265 form, in client-area pixels at 96 DPI.
struct TFormControl {
  enum class Kind { Button, Label };
  const char* name;
  Kind kind;
  int left, top, width, height;
  const char* caption;
  bool centred;
  bool bold;
  bool wordWrap;
};

inline constexpr int kFormClientWidth = 320;
inline constexpr int kFormClientHeight = 265;
// The form's type, Segoe UI at 9 pt; where the system's stand-in is wider, the whole form's type
// shrinks in half points, down to 6 pt at the least, until every caption fits its control.
inline constexpr double kFormPointSize = 9.0;
inline constexpr double kSmallestPointSize = 6.0;
inline constexpr int kStatusIntervalMs = 3000;
// How long the program waits, once its window is closed, for connections that are still being
// served. A client that sends nothing holds its connection far longer; the program does not hang
// on it.
inline constexpr std::chrono::milliseconds kConnectionsExitWait{5000};

inline constexpr TFormControl kFormControls[] = {
    {"Start_Button", TFormControl::Kind::Button, 72, 80, 177, 42, windowtext::kStartButton, true,
     false, false},
    {"Stop_Button", TFormControl::Kind::Button, 73, 176, 176, 42, windowtext::kStopButton, true,
     false, false},
    {"Label3", TFormControl::Kind::Label, 15, 6, 284, 15, "Программа Тилара", true, true, false},
    {"Label4", TFormControl::Kind::Label, 14, 27, 290, 15, "Версия 2.0 от 03 августа 2020 г.", true,
     false, false},
    {"Label5", TFormControl::Kind::Label, 8, 51, 296, 15, "", true, false, false},
    {"Label2", TFormControl::Kind::Label, 12, 136, 296, 32,
     "Для обращения к серверу наберите в браузере клиентского устройства "
     "https://<IP-адрес сервера>",
     false, false, true},
    {"Label1", TFormControl::Kind::Label, 12, 221, 292, 15, "Состояние сервера:", true, true,
     false},
    {"State_Label", TFormControl::Kind::Label, 16, 240, 283, 15, windowtext::kStopped, true, false,
     false},
};

// What the window shows and runs.
struct TWindowState {
  bool startEnabled = true;
  bool stopEnabled = false;
  std::string stateText = windowtext::kStopped;
  bool timerActive = false;  // the three-second status timer
  bool operator==(const TWindowState&) const = default;
};

// The widgets, as the controller sees them.
class TWindowView {
 public:
  virtual ~TWindowView() = default;
  // Shows `state`: the buttons' enabled flags, the status line, the timer on or off.
  virtual void showState(const TWindowState& state) = 0;
  // The toolkit's error dialog with `text`; returns when the user has closed it.
  virtual void showError(const std::string& text) = 0;
};

// The server as the window drives it (the server's start/stop path in the programs).
class TWindowServer {
 public:
  virtual ~TWindowServer() = default;
  // Loads the chat state and starts listening; throws with a text for the user on failure.
  virtual void start() = 0;
  // Stops listening; returns once the listener has ended. Connections in progress go on.
  virtual void stop() = 0;
  [[nodiscard]] virtual bool running() const = 0;
  // Waits until the connections that this server served have ended; false when `bound` passes.
  [[nodiscard]] virtual bool waitForConnections(std::chrono::milliseconds bound) const = 0;
};

// Makes the server for the chat application, which outlives it.
using TWindowServerFactory = std::function<std::unique_ptr<TWindowServer>(TChatApp&)>;

// The window's handlers, free of any GUI toolkit.
class TWindowController {
 public:
  // `baseDir` is the folder of the server's files, `clock` the source of every time,
  // `arguments` the command line without the program name. Nothing is loaded until onShow.
  TWindowController(std::string baseDir, std::shared_ptr<const Clock> clock,
                    std::vector<std::string> arguments, TWindowView& view,
                    TWindowServerFactory makeServer);
  ~TWindowController();  // shutdownServer(), unless it ran already
  TWindowController(const TWindowController&) = delete;
  TWindowController& operator=(const TWindowController&) = delete;

  // The first show of the window (later calls do nothing): creates the chat application, and
  // starts the server when the first argument is exactly "auto".
  void onShow();
  void startClicked();
  void stopClicked();
  // The status timer's tick: the chat application's status text.
  void statusTick();
  // The window is being closed: a running server stops as Stop would. The window then closes
  // at once; the program calls shutdownServer after its message loop.
  void windowClosing();

  // Stops a running server and waits once, bounded, for the connections it served to end. False
  // when some still run: the chat application is then kept for them (chatApp() is null), and the
  // program must end without destructors or exit handlers. Later calls return true at once.
  [[nodiscard]] bool shutdownServer();

  // The chat application, or null before the first show.
  [[nodiscard]] TChatApp* chatApp() const { return chatApp_.get(); }
  [[nodiscard]] bool serverRunning() const { return server_ && server_->running(); }
  [[nodiscard]] const TWindowState& state() const { return state_; }

 private:
  void show();

  const std::string baseDir_;
  const std::shared_ptr<const Clock> clock_;
  const std::vector<std::string> arguments_;
  TWindowView& view_;
  TWindowServerFactory makeServer_;
  TWindowState state_;
  bool shown_ = false;
  bool shutDown_ = false;
  std::unique_ptr<TChatApp> chatApp_;
  std::unique_ptr<TWindowServer> server_;
};

}  // namespace tilara
