// The window program on Windows: one native window that starts and stops the chat server beside
// the executable.
#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/win32window.h"
#include "app/windowserver.h"
#include "platform/platform.h"
#include "platform/wintext.h"

namespace {

// The command line without the program name, as UTF-8.
std::vector<std::string> arguments() {
  std::vector<std::string> result;
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (list == nullptr) return result;
  for (int i = 1; i < count; ++i) result.push_back(tilara::win::narrow(list[i]));
  ::LocalFree(list);
  return result;
}

void fail(const std::string& text) {
  ::MessageBoxW(nullptr, tilara::win::widen(text).c_str(), L"Тилара", MB_OK | MB_ICONERROR);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand) {
  // Connections that outlive a stop may still free TLS objects while the program ends.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  int code = 0;
  try {
    auto window = std::make_unique<tilara::TWin32Window>(tilara::executableDir(),
                                                         std::make_shared<tilara::SystemClock>(),
                                                         arguments(), tilara::makeWindowServer);
    window->show(showCommand);
    code = tilara::TWin32Window::runMessageLoop();
    if (!window->controller().shutdownServer()) {
      // Connections still run and use the chat state: end without the destructors and exit
      // handlers that would free it under them.
      std::fflush(nullptr);
      std::_Exit(code);
    }
  } catch (const std::exception& e) {
    fail(e.what());
    return 1;
  }
  return code;
}
#endif  // _WIN32
