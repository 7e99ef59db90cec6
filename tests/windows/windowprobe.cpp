// Looks at and drives the running window of tilara.exe from another program, as a user would:
//   windowprobe state        prints "start=<0|1> stop=<0|1> <status line>" (the buttons' enabled
//                            flags and the status text, UTF-8)
//   windowprobe click NAME   clicks the button with the form's component name NAME
//   windowprobe close        closes the window as its close box does
// Exits 2 when no window of the program is open, 1 on a wrong command line.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "app/win32window.h"
#include "platform/wintext.h"

namespace {

std::string textOf(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(::GetWindowTextW(hwnd, text.data(), int(text.size()))));
  return tilara::win::narrow(text);
}

int usage() {
  std::fputs("usage: windowprobe state | click BUTTON | close\n", stderr);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using tilara::TWin32Window;
  if (argc < 2) return usage();
  const std::wstring command = argv[1];
  const HWND window = ::FindWindowW(TWin32Window::kClassName, nullptr);
  if (window == nullptr) {
    std::fputs("no window of tilara.exe is open\n", stderr);
    return 2;
  }
  const auto control = [window](const std::string& name) {
    return ::GetDlgItem(window, TWin32Window::controlId(name));
  };
  if (command == L"state" && argc == 2) {
    const std::string line =
        "start=" + std::to_string(::IsWindowEnabled(control("Start_Button")) ? 1 : 0) +
        " stop=" + std::to_string(::IsWindowEnabled(control("Stop_Button")) ? 1 : 0) + " " +
        textOf(control("State_Label")) + "\n";
    // The bytes as they are: the reader on the other side expects UTF-8.
    static_cast<void>(_setmode(_fileno(stdout), _O_BINARY));
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  if (command == L"click" && argc == 3) {
    const std::string name = tilara::win::narrow(argv[2]);
    const int id = TWin32Window::controlId(name);
    const HWND button = control(name);
    if (id == 0 || button == nullptr) return usage();
    // What a click on an enabled button sends its parent; a disabled one ignores the mouse.
    if (!::IsWindowEnabled(button)) {
      std::fputs("the button is disabled\n", stderr);
      return 3;
    }
    ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(button));
    return 0;
  }
  if (command == L"close" && argc == 2) {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    return 0;
  }
  return usage();
}
