// The window on Windows: the same form, texts and behaviour as the Qt window (mform), drawn with
// plain Win32 controls, around the shared TWindowController.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "app/windowcontroller.h"

namespace tilara {

class TWin32Window final : private TWindowView {
 public:
  // As TWindowController's; `makeServer` gives the server the buttons start and stop.
  TWin32Window(std::string baseDir, std::shared_ptr<const Clock> clock,
               std::vector<std::string> arguments, TWindowServerFactory makeServer);
  ~TWin32Window() override;
  TWin32Window(const TWin32Window&) = delete;
  TWin32Window& operator=(const TWin32Window&) = delete;

  // Creates the window at the centre of the screen and shows it; the first-show handling
  // (the chat application, "auto") runs from the message loop right after.
  void show(int showCommand = SW_SHOWNORMAL);
  // Runs the message loop until the window is closed; returns the exit code.
  static int runMessageLoop();

  // The window and one of its controls, by the form's component name; null before show().
  [[nodiscard]] HWND handle() const { return hwnd_; }
  [[nodiscard]] HWND control(const std::string& name) const;
  [[nodiscard]] TWindowController& controller() { return controller_; }

  // The id of the status timer, for a WM_TIMER that a test sends.
  static constexpr UINT_PTR kStatusTimerId = 1;
  // The window class, and a control's id by the form's component name (0 for none): what
  // another program needs to find the window and its controls.
  static constexpr const wchar_t* kClassName = L"TilaraMainForm";
  [[nodiscard]] static int controlId(const std::string& name);

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
  void createControls();
  // The form's two fonts (regular and bold) at `points`, set on every control.
  void setFormFont(double points);
  [[nodiscard]] bool captionsFit() const;
  void fitCaptions();
  void showState(const TWindowState& state) override;
  void showError(const std::string& text) override;
  [[nodiscard]] int scaled(int pixels) const;

  HWND hwnd_ = nullptr;
  int dpi_ = 96;
  HFONT font_ = nullptr;
  HFONT boldFont_ = nullptr;
  bool timerOn_ = false;
  TWindowController controller_;  // last: its destructor may still show a state
};

}  // namespace tilara

#endif  // _WIN32
