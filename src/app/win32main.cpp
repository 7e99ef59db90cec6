// The window program on Windows: one native window that starts and stops the chat server beside
// the executable.
#ifdef _WIN32
// clang-format off
#include <windows.h>
// clang-format on
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "app/win32window.h"
#include "app/windowserver.h"
#include "net/socketcalls.h"
#include "platform/platform.h"
#include "platform/wintext.h"

namespace {

void fail(const std::string& text) {
  ::MessageBoxW(nullptr, tilara::win::widen(text).c_str(), L"Тилара", MB_OK | MB_ICONERROR);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int showCommand) {
  // Connections that outlive a stop may still free TLS objects while the program ends.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  int code = 0;
  try {
    // Winsock for as long as the server may run.
    const tilara::TSocketLibrary sockets;
    auto window = std::make_unique<tilara::TWin32Window>(
        tilara::executableDir(), std::make_shared<tilara::SystemClock>(),
        tilara::programArguments(0, nullptr), tilara::makeWindowServer);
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
