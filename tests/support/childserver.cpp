/*
 * Lays out a folder in which the server program can run, then watches the process from outside.
 * The constructor only prepares files and picks a port; a test calls `start` next and usually
 * waitUntilServing before its own requests. Waiting is done by polling running(), which also reaps
 * the process, so `wait` and the destructor both rely on it.
 */
#include "support/childserver.h"

#include <filesystem>
#include <sstream>
#include <thread>

#include "certgen/certgen.h"
#include "support/testsocket.h"
#include "support/tlsclient.h"

namespace tilara::test {

namespace fs = std::filesystem;

namespace {

// The program's copy in the folder (CreateProcess finds no program without its extension).
#ifdef _WIN32
constexpr const char* kProgram = "app/tilara-server.exe";
#else
constexpr const char* kProgram = "app/tilara-server";
#endif

// The file paths are relative to the app folder. The extra braces around the page entry make
// "StaticFileURIs" an array holding one object.
nlohmann::json defaultConfig(int port) {
  nlohmann::json config = {{"DebugMode", false},
                           {"BindAddress", "127.0.0.1"},
                           {"BindPort", port},
                           {"CanReadTimeout", 100},
                           {"ReceiveTimeout", 3000},
                           {"CACertificateFile", "server.crt"},
                           {"CertificateFile", "server.crt"},
                           {"PrivateKeyFile", "server.key"},
                           {"StaticFileURIs",
                            {{{"URI", "/login"},
                              {"FilePath", "web/login.html"},
                              {"ContentType", "text/html; charset=utf-8"},
                              {"RequireAuthorized", false}}}}};
  return config;
}

}  // namespace

ChildServer::ChildServer(const std::string& programFile, const nlohmann::json& config,
                         const std::vector<std::string>& logins)
    : port_(freeLoopbackPort()) {
  fs::create_directories(dir.path("app"));
  fs::copy_file(programFile, dir.path(kProgram));
  nlohmann::json merged = defaultConfig(port_);
  // `update` replaces whole top-level members: a "StaticFileURIs" in `config` drops the default
  // "/login" entry that waitUntilServing asks for, and a "BindPort" leaves port_ unchanged. It
  // throws on a null argument, hence the check.
  if (!config.is_null()) merged.update(config);
  dir.write("app/config/webserver.json", merged.dump(2));
  // An explicit array, so that no logins gives [] rather than null.
  nlohmann::json users = nlohmann::json::array();
  for (const auto& login : logins) {
    users.push_back({{"UID", "u-" + login},
                     {"Login", login},
                     {"Password", passwordOf(login)},
                     {"DisplayName", login}});
  }
  dir.write("app/config/users.json", nlohmann::json{{"Users", users}}.dump(2));
  dir.write("app/web/login.html", "<html>login</html>");
  const TIssuedCertificate certificate = makeSelfSignedCertificate({"localhost"}, {"127.0.0.1"});
  dir.write("app/server.crt", certificate.certificatePem);
  dir.write("app/server.key", certificate.keyPem);
}

// The wait reaps the killed process while `dir` still exists, since members are destroyed after
// this body.
ChildServer::~ChildServer() {
  if (running()) {
    kill();
    (void)wait(std::chrono::seconds(30));
  }
}

// The deadline is checked only between attempts, so one begun just before it can overrun by about
// its own 5-second bound. A process that has ended stops the loop early.
bool ChildServer::waitUntilServing(int boundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (std::chrono::steady_clock::now() < deadline && running()) {
    TlsClientOptions options;
    options.boundMs = 5000;
    const TlsReply reply = tlsRequest(port_, "GET /login HTTP/1.1\r\n\r\n", options);
    if (reply.received.rfind("HTTP/1.0 200\r\n", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ChildServer::wait(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Checked before the deadline, so even a zero bound reports a process that has already ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exitCode_;
}

int ChildServer::debugLinesStartingWith(const std::string& prefix) const {
  // No log file counts as no lines, as when the debug log is off.
  if (!dir.exists("app/debug.txt")) return 0;
  std::istringstream lines(dir.read("app/debug.txt"));
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

std::string ChildServer::errorOutput() const {
  return dir.exists("stderr.txt") ? dir.read("stderr.txt") : std::string();
}

}  // namespace tilara::test
