#include "support/childserver.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "certgen/certgen.h"
#include "support/tlsclient.h"

extern char** environ;

namespace tilara::test {

namespace fs = std::filesystem;

namespace {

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

// The value of a "Name:   value kB" line of /proc/<pid>/status.
long statusField(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::stol(status.substr(at + name.size() + 2));
}

}  // namespace

ProcessStats processStats(pid_t pid) {
  ProcessStats stats;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream statusFile(proc + "/status");
  if (!statusFile) return stats;
  std::ostringstream status;
  status << "\n" << statusFile.rdbuf();
  stats.threads = static_cast<int>(statusField(status.str(), "Threads"));
  stats.vmRssKb = statusField(status.str(), "VmRSS");
  stats.vmHwmKb = statusField(status.str(), "VmHWM");

  // Fields 14 and 15 of /proc/<pid>/stat, counted after the command name's closing parenthesis.
  std::ifstream statFile(proc + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field) fields >> skip;
    long long user = 0;
    long long system = 0;
    fields >> user >> system;
    stats.cpuSeconds =
        static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  std::error_code ec;
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++stats.openFiles;
    stats.highestFd = std::max(stats.highestFd, std::stoi(it->path().filename().string()));
  }
  return stats;
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(address.sin_port);
}

ChildServer::ChildServer(const std::string& programFile, const nlohmann::json& config,
                         const std::vector<std::string>& logins)
    : port_(freeLoopbackPort()) {
  fs::create_directories(dir.path("app"));
  fs::copy_file(programFile, dir.path("app/tilara-server"));
  nlohmann::json merged = defaultConfig(port_);
  if (!config.is_null()) merged.update(config);
  dir.write("app/config/webserver.json", merged.dump(2));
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

ChildServer::~ChildServer() {
  if (running()) {
    signal(SIGKILL);
    (void)wait(std::chrono::seconds(30));
  }
}

void ChildServer::start(const StartOptions& options) {
  if (running()) throw std::logic_error("the server runs already");
  const int uid = options.runAsUid;
  if (uid >= 0) {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      (void)::chown(entry.path().c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid));
    }
    if (::chown(dir.path().c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) != 0) {
      throw std::system_error(errno, std::generic_category(), "chown");
    }
  }
  // Everything the child needs is prepared here: between fork and exec only system calls run.
  const std::string program = dir.path("app/tilara-server").string();
  const std::string out = dir.path("stdout.txt").string();
  const std::string err = dir.path("stderr.txt").string();
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int nullFd = ::open("/dev/null", O_RDONLY);
    if (outFd < 0 || errFd < 0 || nullFd < 0 || ::dup2(nullFd, 0) < 0 || ::dup2(outFd, 1) < 0 ||
        ::dup2(errFd, 2) < 0 || ::chdir("/") != 0 || ::close_range(3, ~0U, 0) != 0) {
      ::_exit(126);
    }
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{value, value};
      if (::setrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) ::_exit(126);
    }
    if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(uid)) != 0 ||
                     ::setuid(static_cast<uid_t>(uid)) != 0)) {
      ::_exit(126);
    }
    ::execve(program.c_str(), argv, environ);
    ::_exit(127);
  }
  pid_ = child;
  ended_ = false;
  exitCode_ = -1;
}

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

void ChildServer::signal(int sig) const {
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

int ChildServer::wait(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exitCode_;
}

bool ChildServer::running() {
  if (ended_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  ended_ = true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

int ChildServer::debugLinesStartingWith(const std::string& prefix) const {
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
