// tilara-server: the chat server without a window. Runs the server from the folder of its
// executable, or prepares that folder (init), or hashes a password for config/users.json.
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "chat/chatapp_class.h"
#include "cli/certificates.h"
#include "cli/init.h"
#ifdef TILARA_QR_CODES
#include "cli/qrterminal.h"
#endif
#include "cli/service.h"
#include "cli/terminal.h"
#include "cli/usercommands.h"
#include "net/socketcalls.h"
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
  tilara-server user add ЛОГИН [--name "Имя"]   добавить учётную запись
  tilara-server user passwd ЛОГИН [--sign-out]  сменить пароль (--sign-out: закрыть сеансы)
  tilara-server user rename ЛОГИН --name "Имя"  сменить отображаемое имя
  tilara-server user remove ЛОГИН               удалить учётную запись и закрыть её сеансы
  tilara-server user list                       показать учётные записи
  tilara-server cert renew                      выпустить новый сертификат сервера
  tilara-server service install | remove         (Windows) установить или удалить службу
                                                Tilara, запускающую сервер при загрузке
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
записями (случайные пароли выводятся один раз, в файле хранятся только их хэши), локальный
центр сертификации (ca.crt и его ключ config/ca.key) и выданный им сертификат ECDSA P-256
(server.crt, server.key) для имени этого компьютера, localhost и его адресов. Установите ca.crt
на устройства (ссылка есть на странице входа), и браузеры не будут предупреждать.

cert renew выпускает новый сертификат сервера (на 825 дней) для нынешних имён и адресов,
подписанный локальным центром; запущенный сервер берёт его без перезапуска. Сервер
предупреждает за 30 дней до конца срока. Сертификат, выданный не локальным центром,
команда не трогает.

user меняет config/users.json, сохраняя комментарии и остальные записи как есть. Пароль
читается дважды с терминала (или одной строкой из канала); пустой ответ — создать случайный
пароль, он будет показан один раз. В файле хранится только хэш argon2id. Изменения вступают в
силу при следующем запуске сервера. Команды, закрывающие сеансы (remove, passwd --sign-out),
отказываются работать, пока из этой папки запущен сервер.

hash-password выводит строку "$argon2id$..." для поля Password в config/users.json.
)";

int hashPasswordCommand() {
  const std::string password = readSecretLine("Пароль: ");
  if (password.empty()) {
    std::cerr << "tilara-server: пустой пароль не принимается\n";
    return 1;
  }
  std::cout << hashPassword(password) << "\n";
  return 0;
}

bool isLoopback(const std::string& address) {
  return address.starts_with("127.") || address == "::1";
}

// `boundPort`: the port the listener holds, which the system chose when BindPort is 0.
void printAddresses(const TWebServerConfig& config, int boundPort) {
  const std::string port = boundPort == 443 ? "" : ":" + std::to_string(boundPort);
  std::vector<std::string> addresses;
  if (config.BindAddress == "0.0.0.0" || config.BindAddress == "::") {
    for (const auto& address : localAddresses()) {
      const bool v6 = address.find(':') != std::string::npos;
      if (!v6 || config.BindAddress == "::") addresses.push_back(address);
    }
  } else {
    addresses.push_back(config.BindAddress);
  }
  std::cout << "Тилара: сервер запущен. Откройте в браузере:\n";
  for (const auto& address : addresses) {
    const bool v6 = address.find(':') != std::string::npos;
    std::cout << "  https://" << (v6 ? "[" + address + "]" : address) << port << "/\n";
  }
  // A phone needs an address of the LAN; loopback only when there is nothing else.
  const auto lan = std::find_if(addresses.begin(), addresses.end(),
                                [](const std::string& a) { return !isLoopback(a); });
  if (!addresses.empty()) {
    const std::string& address = lan != addresses.end() ? *lan : addresses.front();
    const bool v6 = address.find(':') != std::string::npos;
    const std::string url = "https://" + (v6 ? "[" + address + "]" : address) + port + "/";
#ifdef TILARA_QR_CODES
    std::cout << "С телефона: наведите камеру на код (" << url << "):\n"
              << qrCodeLines(url, stdoutIsTerminal());
#else
    std::cout << "С телефона: откройте " << url << "\n";
#endif
  }
  std::cout << "Остановить: Ctrl+C" << std::endl;
}

// Checked at the start and then once a day: a server may run for months.
void warnOfCertificateExpiry(const TWebServerConfig& config) {
  if (const auto warning = certificateExpiryWarning(config, std::time(nullptr))) {
    std::cerr << "tilara-server: " << *warning << std::endl;
  }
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
  const TWebServerConfig config = app.configCopy();
  printAddresses(config, control.boundPort());
  warnOfCertificateExpiry(config);
  while (waitForTerminationSignal(std::chrono::hours(24)) == 0) warnOfCertificateExpiry(config);
  std::cout << "Тилара: остановка сервера..." << std::endl;
  // Synchronous transmits answer now; requests in flight finish their replies and store writes.
  control.stop();
  if (!control.waitForConnections(std::chrono::seconds(5))) {
    // A client that sends nothing keeps its thread for up to ReceiveTimeout, and that thread still
    // uses the chat state and the process's libraries: the program ends here without the
    // destructors and exit handlers that would free them under it.
    std::cout << "Тилара: незавершённые запросы прерваны." << std::endl;
    std::_Exit(0);
  }
  return 0;
}

int run(const std::vector<std::string>& arguments) {
  const std::string command = arguments.empty() ? "" : arguments.front();
  const std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1),
                                      arguments.end());
  if (command == "cert") return certCommand(executableDir(), rest, std::cout, std::cerr);
  if (command == "user") return userCommand(executableDir(), rest, std::cout, std::cerr);
  if (command == "service") return serviceCommand(rest, serve, std::cout, std::cerr);
  if (!rest.empty()) {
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
  // Loops whose connections outlive a stop may still free TLS objects while the program ends;
  // OpenSSL's own clean-up at exit would free its locks under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  tilara::prepareConsole();
  try {
    // Sockets for as long as the program runs.
    const tilara::TSocketLibrary sockets;
    return tilara::run(tilara::programArguments(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "tilara-server: " << e.what() << "\n";
    return 1;
  }
}
