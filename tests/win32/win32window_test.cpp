// The native Windows window, created for real (under wine with a virtual X server here) around a
// stand-in server: its form, its texts, the buttons, "auto", the error dialog and closing.
#include "app/win32window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/chatapp_class.h"
#include "platform/platform.h"
#include "platform/wintext.h"
#include "support/fakewindowserver.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

// Opens a real TWin32Window over a FakeWindowServer and examines it through Win32 calls, as
// another program would see it. A Harness makes and shows the window, and its pump handles the
// messages left in the queue. Tests then click by control name or send a message to the window,
// and compare captions, enabled flags and the counts in the shared WindowServerLog. textOf leaves
// room for the terminating zero and then cuts the string to the length really copied.
std::string textOf(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(hwnd, text.data(), int(text.size()))));
  return win::narrow(text);
}

// Runs what is queued for this thread's windows.
void pump() {
  MSG message{};
  // The null window takes in all windows of this thread, and PeekMessageW returns at once when the
  // queue is empty, so a test never blocks here.
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    // A WM_QUIT is removed and dropped: the loop goes on to the messages behind it, and none stays
    // queued to end a later message loop in this thread.
    if (message.message == WM_QUIT) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

struct Harness {
  explicit Harness(std::vector<std::string> arguments = {}, std::vector<std::string> failures = {})
      : log(std::make_shared<test::WindowServerLog>()) {
    // Set before show, because with "auto" the start already happens there.
    log->failures = std::move(failures);
    window = std::make_unique<TWin32Window>(
        dir.base(), std::make_shared<ManualClock>(), std::move(arguments),
        [log = log](TChatApp& app) { return std::make_unique<test::FakeWindowServer>(app, log); });
    window->show(SW_SHOWNORMAL);
    pump();
  }
  // SendMessageW returns only after the button has handled the click, so the effects can be
  // checked straight away. If the click opens a modal dialog, the call lasts until that closes.
  void click(const char* button) {
    ::SendMessageW(window->control(button), BM_CLICK, 0, 0);
    pump();
  }
  [[nodiscard]] std::string label() const { return textOf(window->control("State_Label")); }
  [[nodiscard]] bool enabled(const char* control) const {
    return ::IsWindowEnabled(window->control(control)) != 0;
  }

  // The window is declared last, so it is destroyed while dir and log still exist.
  test::TempDir dir;
  std::shared_ptr<test::WindowServerLog> log;
  std::unique_ptr<TWin32Window> window;
};

TEST(Win32WindowTest, TheFormHasTheSharedLayoutTextsAndAFixedSize) {
  Harness h;
  const HWND hwnd = h.window->handle();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(textOf(hwnd), "Тилара");
  const LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
  EXPECT_EQ(style & WS_THICKFRAME, 0) << "no sizing border";
  EXPECT_EQ(style & WS_MAXIMIZEBOX, 0) << "no maximise";

  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  // The form is laid out in pixels at 96 dpi. At 120 dpi a width of 100 becomes 100 * 120 / 96 =
  // 125; MulDiv rounds to the nearest pixel, so the window has to round the same way.
  const auto scaled = [dpi](int pixels) { return ::MulDiv(pixels, dpi, 96); };
  RECT client{};
  ::GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right, scaled(kFormClientWidth));
  EXPECT_EQ(client.bottom, scaled(kFormClientHeight));

  for (const auto& c : kFormControls) {
    SCOPED_TRACE(c.name);
    const HWND control = h.window->control(c.name);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(textOf(control), c.caption);
    // GetWindowRect answers in screen coordinates; mapping both corners into the client area makes
    // them comparable with the form's left and top.
    RECT r{};
    ::GetWindowRect(control, &r);
    ::MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, scaled(c.left));
    EXPECT_EQ(r.top, scaled(c.top));
    EXPECT_EQ(r.right - r.left, scaled(c.width));
    EXPECT_EQ(r.bottom - r.top, scaled(c.height));
  }
  EXPECT_TRUE(h.enabled("Start_Button"));
  EXPECT_FALSE(h.enabled("Stop_Button"));
  EXPECT_NE(h.window->controller().chatApp(), nullptr) << "made at the first show";
  EXPECT_EQ(h.log->starts, 0);
}

// Each caption shows whole in its control, in the type the control draws with: a button's on one
// line inside its edges, a wrapping label's in the lines its height holds, any other label's on
// one line; and the type, however it shrank to fit, is not smaller than the form allows.
TEST(Win32WindowTest, EveryCaptionShowsWhole) {
  Harness h;
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  for (const auto& c : kFormControls) {
    SCOPED_TRACE(c.name);
    const HWND control = h.window->control(c.name);
    ASSERT_NE(control, nullptr);
    const auto font = reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    LOGFONTW described{};
    ASSERT_NE(::GetObjectW(font, sizeof described, &described), 0);
    // lfHeight is negative when it gives the character height, hence abs. At 96 dpi a height of
    // -11 is 11 * 72 / 96 = 8.25 points; the half point allows for rounding to whole pixels.
    EXPECT_GE(std::abs(described.lfHeight) * 72.0 / dpi, kSmallestPointSize - 0.5);

    RECT inside{};
    ::GetClientRect(control, &inside);
    if (c.kind == TFormControl::Kind::Button) {
      ::InflateRect(&inside, -2 * ::GetSystemMetrics(SM_CXEDGE),
                    -2 * ::GetSystemMetrics(SM_CYEDGE));
    }
    const int width = inside.right - inside.left;
    const int height = inside.bottom - inside.top;
    const std::wstring caption = win::widen(c.caption);
    const HDC dc = ::GetDC(control);
    // A fresh DC holds the system font, so without this the caption would be measured in the wrong
    // type. The old font goes back before the DC is released.
    const HGDIOBJ previous = ::SelectObject(dc, font);
    if (c.wordWrap) {
      // DT_CALCRECT draws nothing but resizes this rectangle: bottom becomes the height of the
      // wrapped lines, and right grows past width if a single word does not fit.
      RECT wrapped{0, 0, width, 0};
      ::DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &wrapped,
                  DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
      EXPECT_LE(wrapped.right, width) << "a word wider than the label";
      EXPECT_LE(wrapped.bottom, height) << "more lines than the label holds";
    } else {
      SIZE line{};
      ::GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &line);
      EXPECT_LE(line.cx, width);
      EXPECT_LE(line.cy, height);
    }
    ::SelectObject(dc, previous);
    ::ReleaseDC(control, dc);
  }
}

TEST(Win32WindowTest, TheButtonsStartAndStopAndTheTimerShowsTheStatus) {
  Harness h;
  h.click("Start_Button");
  EXPECT_EQ(h.log->starts, 1);
  EXPECT_FALSE(h.enabled("Start_Button"));
  EXPECT_TRUE(h.enabled("Stop_Button"));
  EXPECT_EQ(h.label(), "Запуск");

  h.click("Start_Button");  // disabled
  EXPECT_EQ(h.log->starts, 1);
  ::SendMessageW(h.window->handle(), WM_TIMER, TWin32Window::kStatusTimerId, 0);
  // The tick was sent by hand, so the test need not wait for the timer's interval.
  EXPECT_EQ(h.label(), "Всего пользователей: 0, онлайн 0");

  h.click("Stop_Button");
  EXPECT_EQ(h.log->stops, 1);
  EXPECT_EQ(h.label(), "остановлен");
  EXPECT_TRUE(h.enabled("Start_Button"));
  EXPECT_FALSE(h.enabled("Stop_Button"));
}

TEST(Win32WindowTest, AutoStartsAtTheFirstShow) {
  Harness h({"auto"});
  EXPECT_EQ(h.log->starts, 1);
  EXPECT_EQ(h.label(), "Запуск");
  EXPECT_TRUE(h.window->controller().serverRunning());
}

TEST(Win32WindowTest, AFailedStartShowsTheErrorDialog) {
  Harness h({}, {"cannot read config/webserver.json"});
  // The dialog is modal: a helper thread reads it and closes it, as a user would.
  std::atomic<bool> seen{false};
  // Written by the helper thread and read here only after join, so they need no lock.
  std::string title, text;
  std::thread user([&] {
    // The deadline lets the thread end, and join return, even if no dialog appears.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      // #32770 is the window class Windows gives its dialog boxes.
      if (HWND dialog = ::FindWindowW(L"#32770", nullptr)) {
        title = textOf(dialog);
        ::EnumChildWindows(
            dialog,
            [](HWND child, LPARAM found) -> BOOL {
              wchar_t kind[32] = {};
              ::GetClassNameW(child, kind, 32);
              const std::string caption = textOf(child);
              // A message box's icon is a Static too, but without text, so the empty caption is
              // passed over.
              if (std::wstring(kind) == L"Static" && !caption.empty()) {
                *reinterpret_cast<std::string*>(found) = caption;
              }
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&text));
        seen = true;
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  h.click("Start_Button");  // returns once the dialog is closed
  user.join();
  ASSERT_TRUE(seen) << "no error dialog";
  EXPECT_EQ(title, "Тилара");
  EXPECT_EQ(text, "cannot read config/webserver.json");
  EXPECT_EQ(h.label(), "остановлен");
  EXPECT_FALSE(h.enabled("Start_Button"));
  EXPECT_TRUE(h.enabled("Stop_Button"));
  h.click("Stop_Button");
  EXPECT_TRUE(h.enabled("Start_Button"));
}

TEST(Win32WindowTest, ClosingTheWindowStopsTheServer) {
  Harness h({"auto"});
  ASSERT_TRUE(h.window->controller().serverRunning());
  ::SendMessageW(h.window->handle(), WM_CLOSE, 0, 0);
  pump();
  // The native window is gone, but the TWin32Window and its controller live on, so the wait for
  // connections can still follow.
  EXPECT_EQ(h.window->handle(), nullptr);
  EXPECT_EQ(h.log->stops, 1);
  EXPECT_FALSE(h.window->controller().serverRunning());
  EXPECT_TRUE(h.window->controller().shutdownServer());
  EXPECT_EQ(h.log->waits, 1);
}

}  // namespace
}  // namespace tilara
