/*
 * Draws the form as one native window and passes its events to the shared controller, which
 * answers through showState and showError. show() creates the window; while that call runs,
 * windowProc ties the HWND to the object and WM_CREATE builds the controls from kFormControls. The
 * controller's first-show work waits for a posted message, so it starts only when the message loop
 * turns. Control ids follow from the position in kFormControls, which lets creation, lookup and
 * click handling agree without a stored table. Destroying the window clears hwnd_, and the object
 * may outlive it.
 */
#ifdef _WIN32
#include "app/win32window.h"

#include <utility>

#include "platform/wintext.h"

namespace tilara {
namespace {

// WM_APP opens the range that Windows leaves to applications, so this number cannot clash with a
// system message.
constexpr UINT kFirstShowMessage = WM_APP + 1;
constexpr int kFirstControlId = 100;

void setText(HWND hwnd, const std::string& text) {
  ::SetWindowTextW(hwnd, win::widen(text).c_str());
}

// Whether `control` shows its whole caption, measured with its font: a button's on one line
// within its edges, a label's on one line or, where it wraps, in the lines its height holds.
bool captionFits(HWND control, const TFormControl& form) {
  const bool button = form.kind == TFormControl::Kind::Button;
  RECT area{};
  ::GetClientRect(control, &area);
  // The button's edge lies inside its client area. With a system edge of 2 pixels, 4 come off each
  // side, so 8 off the width.
  if (button) {
    ::InflateRect(&area, -2 * ::GetSystemMetrics(SM_CXEDGE), -2 * ::GetSystemMetrics(SM_CYEDGE));
  }
  const std::wstring caption = win::widen(form.caption);
  // DT_CALCRECT draws nothing: it wraps at this width and writes back the size needed. A single
  // line widens the rectangle instead, which is how a caption that is too long shows up in the
  // comparison below.
  RECT needed{0, 0, area.right - area.left, 0};
  const HDC dc = ::GetDC(control);
  // A fresh DC holds the system font, not the control's. The previous font goes back before the
  // release, because setFormFont later deletes the one selected here.
  const HGDIOBJ previous =
      ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)));
  ::DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &needed,
              DT_CALCRECT | DT_NOPREFIX | (form.wordWrap ? DT_WORDBREAK : DT_SINGLELINE));
  ::SelectObject(dc, previous);
  ::ReleaseDC(control, dc);
  return needed.right - needed.left <= area.right - area.left &&
         needed.bottom - needed.top <= area.bottom - area.top;
}

}  // namespace

// The id is the entry's index plus 100: Start_Button is 100 and State_Label, the eighth, 107.
// createControls counts the same way, so both must keep the same start and order.
int TWin32Window::controlId(const std::string& name) {
  int id = kFirstControlId;
  for (const auto& c : kFormControls) {
    if (c.name == name) return id;
    ++id;
  }
  return 0;
}

// The controller receives this object as its view during construction, but only keeps the
// reference; it calls nothing on it yet.
TWin32Window::TWin32Window(std::string baseDir, std::shared_ptr<const Clock> clock,
                           std::vector<std::string> arguments, TWindowServerFactory makeServer)
    : controller_(std::move(baseDir), std::move(clock), std::move(arguments), *this,
                  std::move(makeServer)) {}

TWin32Window::~TWin32Window() {
  // Comes first, while the window still exists, since stopping a server shows a new state. If the
  // program has already called it, it returns at once.
  static_cast<void>(controller_.shutdownServer());
  // The window goes before the fonts that its controls use. After a normal close hwnd_ is already
  // null and only the fonts are left.
  if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  if (font_ != nullptr) ::DeleteObject(font_);
  if (boldFont_ != nullptr) ::DeleteObject(boldFont_);
}

// MulDiv rounds to the nearest pixel: at 120 DPI a height of 15 gives 18.75 and so 19.
int TWin32Window::scaled(int pixels) const {
  return ::MulDiv(pixels, dpi_, 96);
}

void TWin32Window::show(int showCommand) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &TWin32Window::windowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  // A system colour passed as a class brush is its index plus one, so that index 0 is not taken
  // for a null brush.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = kClassName;
  ::RegisterClassExW(&windowClass);  // fails harmlessly when a second window registers it again

  // The form's pixels are at 96 DPI; the screen's setting scales them, as Qt does on its own.
  const HDC screen = ::GetDC(nullptr);
  dpi_ = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  if (dpi_ <= 0) dpi_ = 96;

  // Fixed size: a caption with close and minimise, no sizing border, no maximise.
  constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  // The form's size is that of the client area. Adding the frame makes left and top negative, so
  // the outer size has to be taken as a difference.
  RECT frame{0, 0, scaled(kFormClientWidth), scaled(kFormClientHeight)};
  ::AdjustWindowRectEx(&frame, kStyle, FALSE, 0);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int left = work.left + (work.right - work.left - width) / 2;
  const int top = work.top + (work.bottom - work.top - height) / 2;

  hwnd_ = ::CreateWindowExW(0, kClassName, win::widen(windowtext::kTitle).c_str(), kStyle, left,
                            top, width, height, nullptr, nullptr, instance, this);
  if (hwnd_ == nullptr) throw std::runtime_error("cannot create the window");
  ::ShowWindow(hwnd_, showCommand);
  ::UpdateWindow(hwnd_);
  ::PostMessageW(hwnd_, kFirstShowMessage, 0, 0);
}

int TWin32Window::runMessageLoop() {
  MSG message{};
  // GetMessageW gives 0 for WM_QUIT and -1 on an error; the comparison ends the loop on both,
  // where a plain truth test would go on after an error.
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

// An unknown name becomes id 0, which no child has, so the result is null for it too.
HWND TWin32Window::control(const std::string& name) const {
  return hwnd_ == nullptr ? nullptr : ::GetDlgItem(hwnd_, controlId(name));
}

void TWin32Window::createControls() {
  int id = kFirstControlId;
  for (const auto& c : kFormControls) {
    const bool button = c.kind == TFormControl::Kind::Button;
    DWORD style = WS_CHILD | WS_VISIBLE;
    if (button) {
      style |= WS_TABSTOP | BS_PUSHBUTTON | BS_MULTILINE;
    } else {
      style |= SS_NOPREFIX | (c.centred ? SS_CENTER : SS_LEFT);
      // The alignments are values of one field, not separate bits: SS_CENTER (1) together with
      // SS_LEFTNOWORDWRAP (12) would make 13, which is SS_OWNERDRAW.
      if (!c.wordWrap && !c.centred) style |= SS_LEFTNOWORDWRAP;
    }
    ::CreateWindowExW(0, button ? L"BUTTON" : L"STATIC", win::widen(c.caption).c_str(), style,
                      scaled(c.left), scaled(c.top), scaled(c.width), scaled(c.height), hwnd_,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                      ::GetModuleHandleW(nullptr), nullptr);
    ++id;
  }
  // Measuring looks up each control by name, so all of them must exist by now.
  fitCaptions();
  ::EnableWindow(control("Stop_Button"), FALSE);
}

void TWin32Window::setFormFont(double points) {
  // The negative height asks for the character height without the internal leading. Adding 0.5
  // rounds: at 96 DPI, 9 pt gives 12 pixels and 8.5 pt gives 11.33, so 11.
  const auto makeFont = [this, points](int weight) {
    // Segoe UI, the form's font; Windows substitutes where it is missing.
    return ::CreateFontW(-static_cast<int>(points * dpi_ / 72 + 0.5), 0, 0, 0, weight, FALSE, FALSE,
                         FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                         CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
  };
  // The old fonts are kept until every control has its new one; deleting them sooner would leave
  // controls with dead handles. On the first call both are null.
  const HFONT oldFont = std::exchange(font_, makeFont(FW_NORMAL));
  const HFONT oldBold = std::exchange(boldFont_, makeFont(FW_BOLD));
  for (const auto& c : kFormControls) {
    ::SendMessageW(control(c.name), WM_SETFONT,
                   reinterpret_cast<WPARAM>(c.bold ? boldFont_ : font_), TRUE);
  }
  if (oldFont != nullptr) ::DeleteObject(oldFont);
  if (oldBold != nullptr) ::DeleteObject(oldBold);
}

// Measures the captions in kFormControls, not the text shown now, so a later status text has no
// influence on the type size.
bool TWin32Window::captionsFit() const {
  for (const auto& c : kFormControls) {
    if (!captionFits(control(c.name), c)) return false;
  }
  return true;
}

void TWin32Window::fitCaptions() {
  // The pixel layout was made for Segoe UI; a wider stand-in (wine's, or an older Windows
  // without it) would clip the captions, so the whole form's type shrinks until they all fit.
  double points = kFormPointSize;
  setFormFont(points);
  // The next size is tested before it is taken: 9, 8.5 and so on down to 6, which stays even if a
  // caption still does not fit.
  while (!captionsFit() && points - 0.5 >= kSmallestPointSize) {
    points -= 0.5;
    setFormFont(points);
  }
}

void TWin32Window::showState(const TWindowState& state) {
  // A state may still arrive after the window is destroyed, for instance from the controller's
  // shutdown.
  if (hwnd_ == nullptr) return;
  ::EnableWindow(control("Start_Button"), state.startEnabled);
  ::EnableWindow(control("Stop_Button"), state.stopEnabled);
  setText(control("State_Label"), state.stateText);
  // Each tick leads back here through statusTick, and SetTimer on a running id restarts its
  // interval, so the timer is touched only when the flag changes.
  if (state.timerActive != timerOn_) {
    if (state.timerActive) {
      ::SetTimer(hwnd_, kStatusTimerId, kStatusIntervalMs, nullptr);
    } else {
      ::KillTimer(hwnd_, kStatusTimerId);
    }
    timerOn_ = state.timerActive;
  }
}

void TWin32Window::showError(const std::string& text) {
  ::MessageBoxW(hwnd_, win::widen(text).c_str(), win::widen(windowtext::kTitle).c_str(),
                MB_OK | MB_ICONERROR);
}

LRESULT CALLBACK TWin32Window::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* window =
        static_cast<TWin32Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    // Set here because WM_CREATE arrives before CreateWindowExW returns, and createControls needs
    // the handle as parent.
    window->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
  }
  auto* window = reinterpret_cast<TWin32Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Covers messages before WM_NCCREATE and those after WM_DESTROY has cleared the pointer, such as
  // WM_NCDESTROY; hwnd_ is null then, so the parameter is used.
  if (window == nullptr) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  return window->handle(message, wParam, lParam);
}

LRESULT TWin32Window::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      createControls();
      return 0;
    case kFirstShowMessage:
      controller_.onShow();
      return 0;
    case WM_COMMAND:
      // The high word holds the notification, the low word the control's id.
      if (HIWORD(wParam) == BN_CLICKED) {
        if (LOWORD(wParam) == controlId("Start_Button")) controller_.startClicked();
        if (LOWORD(wParam) == controlId("Stop_Button")) controller_.stopClicked();
        return 0;
      }
      break;
    case WM_TIMER:
      if (wParam == kStatusTimerId) controller_.statusTick();
      return 0;
    case WM_CTLCOLORSTATIC: {
      // Labels on the window's own background, black text.
      const HDC dc = reinterpret_cast<HDC>(wParam);
      ::SetTextColor(dc, RGB(0, 0, 0));
      ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
      // The returned brush paints the label's background. It belongs to the system and must not be
      // deleted.
      return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CLOSE:
      // A running server stops as Stop does; the program waits for its connections after the
      // message loop, so the window closes at once.
      controller_.windowClosing();
      ::DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      ::KillTimer(hwnd_, kStatusTimerId);
      timerOn_ = false;
      ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      // From here showState does nothing, control() gives null and the destructor skips
      // DestroyWindow.
      hwnd_ = nullptr;
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd_, message, wParam, lParam);
}

}  // namespace tilara
#endif  // _WIN32
