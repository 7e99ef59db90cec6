// tilara-server: the chat server without a window. Runs the server from the folder of its
// executable, or prepares that folder (init), or hashes a password for config/users.json.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "chat/chatapp_class.h"
#include "cli/init.h"
#include "platform/platform.h"
#include "server/servercontrol.h"
#include "settings/passwords.h"

namespace tilara {
namespace {

constexpr const char* kHelp = R"(Тилара — сервер чата и видеозвонков для локальной сети.

Использование:
  tilara-server                  запустить сервер; работает до Ctrl+C (SIGINT) или SIGTERM
  tilara-server init             подготовить папку программы для первого запуска
  tilara-server hash-password    прочитать пароль со стандартного ввода и вывести его хэш
  tilara-server --help           показать эту справку

Все файлы лежат рядом с исполняемым файлом, где бы ни была текущая папка:
  config/webserver.json   настройки сервера (порт, адрес, сертификат, страницы)
  config/users.json       учётные записи; поле Password — пароль или хэш argon2id
  database/sessions       открытые сеансы (пишется сервером)
  database/messages       сообщения, загружаемые при запуске (только чтение)
  debug.txt               журнал отладки, когда в настройках DebugMode = true
  web/                    страницы браузерного приложения

init создаёт только отсутствующие файлы и ничего не перезаписывает: настройки (порт 8443),
страницы браузерного приложения, config/users.json с двумя демонстрационными учётными
записями (случайные пароли выводятся один раз, в файле хранятся только их хэши) и
самоподписанный сертификат ECDSA P-256 (server.crt, server.key, ca.crt) для имени этого
компьютера, localhost и его адресов.

hash-password выводит строку "$argon2id$..." для поля Password в config/users.json.
)";

// Reads one line from standard input without echoing it when it is a terminal.
std::string readPassword() {
  const bool tty = ::isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (tty) {
    std::cerr << "Пароль: " << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << "\n";
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int hashPasswordCommand() {
  const std::string password = readPassword();
  if (password.empty()) {
    std::cerr << "tilara-server: пустой пароль не принимается\n";
    return 1;
  }
  std::cout << hashPassword(password) << "\n";
  return 0;
}

void printAddresses(const TWebServerConfig& config) {
  const std::string port = config.BindPort == 443 ? "" : ":" + std::to_string(config.BindPort);
  std::cout << "Тилара: сервер запущен. Откройте в браузере:\n";
  if (config.BindAddress == "0.0.0.0" || config.BindAddress == "::") {
    for (const auto& address : localAddresses()) {
      const bool v6 = address.find(':') != std::string::npos;
      if (v6 && config.BindAddress != "::") continue;
      std::cout << "  https://" << (v6 ? "[" + address + "]" : address) << port << "/\n";
    }
  } else {
    std::cout << "  https://" << config.BindAddress << port << "/\n";
  }
  std::cout << "Остановить: Ctrl+C" << std::endl;
}

int serve() {
  blockTerminationSignals();
  TChatApp app(executableDir(), std::make_shared<SystemClock>());
  TServerControl control(app);
  try {
    control.start();
  } catch (const std::exception& e) {
    std::cerr << "tilara-server: не удалось запустить сервер: " << e.what() << "\n";
    return 1;
  }
  printAddresses(app.configCopy());
  waitForTerminationSignal();
  std::cout << "Тилара: остановка сервера..." << std::endl;
  control.stop();
  // Let requests in flight finish their replies and store writes; a synchronous transmit may
  // wait much longer, and is cut off.
  if (!control.waitForConnections(std::chrono::seconds(5))) {
    std::cout << "Тилара: незавершённые запросы прерваны." << std::endl;
  }
  return 0;
}

int run(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (argc > 2) {
    std::cerr << "tilara-server: лишние аргументы; см. tilara-server --help\n";
    return 2;
  }
  if (command.empty()) return serve();
  if (command == "init") {
    initFolder(executableDir(), std::cout);
    return 0;
  }
  if (command == "hash-password") return hashPasswordCommand();
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kHelp;
    return 0;
  }
  std::cerr << "tilara-server: неизвестная команда \"" << command
            << "\"; см. tilara-server --help\n";
  return 2;
}

}  // namespace
}  // namespace tilara

int main(int argc, char** argv) {
  try {
    return tilara::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "tilara-server: " << e.what() << "\n";
    return 1;
  }
}
