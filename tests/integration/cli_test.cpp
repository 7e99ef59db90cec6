// The headless program as an administrator uses it: a copy of the executable alone in a folder,
// `init`, a start from another working directory, a login over TLS, SIGTERM, and failed starts.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/passwords.h"
#include "support/tempdir.h"
#include "support/tlsclient.h"

extern char** environ;

namespace tilara::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process of the copied program, with stdin from a file and stdout/stderr to files.
class Program {
 public:
  // `wrapper`, when not empty, is a command that runs the program (its first word is a path).
  Program(const TempDir& dir, std::vector<std::string> args, const std::string& input = "",
          std::vector<std::string> wrapper = {})
      : dir_(dir) {
    dir.write("stdin.txt", input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, dir.path("stdin.txt").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, dir.path("stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir.path("stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, "/");  // never the program's own folder
    std::string server = dir.path("app/tilara-server").string();
    std::vector<char*> argv;
    for (auto& w : wrapper) argv.push_back(w.data());
    argv.push_back(server.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit code, or -1 when the program has not ended within `bound`.
  int wait(std::chrono::milliseconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  [[nodiscard]] std::string out() const { return dir_.read("stdout.txt"); }
  [[nodiscard]] std::string err() const { return dir_.read("stderr.txt"); }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path("app"));
    fs::copy_file(TILARA_SERVER_BINARY, dir.path("app/tilara-server"));
  }

  // Runs `init` and returns the demo passwords it printed, by login.
  std::map<std::string, std::string> init() {
    Program p(dir, {"init"});
    EXPECT_EQ(p.wait(), 0) << p.err();
    std::map<std::string, std::string> passwords;
    const std::string out = p.out();
    const std::regex line(R"(\s(anna|boris) / ([a-z0-9]{12})\n)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
      passwords[(*it)[1]] = (*it)[2];
    }
    return passwords;
  }

  // Points the configuration at 127.0.0.1 and a free port.
  int useLoopback() {
    const int port = freePort();
    std::string config = dir.read("app/config/webserver.json");
    config = std::regex_replace(config, std::regex(R"("BindAddress": "[^"]*")"),
                                R"("BindAddress": "127.0.0.1")");
    config = std::regex_replace(config, std::regex(R"("BindPort": \d+)"),
                                "\"BindPort\": " + std::to_string(port));
    dir.write("app/config/webserver.json", config);
    return port;
  }

  static TlsReply waitForServer(int port) {
    TlsReply reply;
    for (int i = 0; i < 200 && !reply.handshakeOk; ++i) {
      reply = tlsRequest(port, "GET / HTTP/1.1\r\n\r\n");
      if (!reply.handshakeOk) std::this_thread::sleep_for(50ms);
    }
    return reply;
  }

  TempDir dir;
};

fs::perms permsOf(const fs::path& p) {
  return fs::status(p).permissions() & fs::perms::mask;
}

TEST_F(CliTest, InitLaysOutAWorkingFolderOnceAndNeverOverwrites) {
  const auto passwords = init();
  ASSERT_EQ(passwords.size(), 2u);
  for (const char* file : {"config/webserver.json", "config/users.json", "server.crt", "server.key",
                           "ca.crt", "web/login.html", "web/main.html"}) {
    EXPECT_TRUE(dir.exists(std::string("app/") + file)) << file;
  }
  EXPECT_EQ(permsOf(dir.path("app/server.key")), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(permsOf(dir.path("app/config/users.json")),
            fs::perms::owner_read | fs::perms::owner_write);

  // The user list holds only hashes, and each matches the password printed once.
  const std::string usersText = dir.read("app/config/users.json");
  for (const auto& [login, password] : passwords) {
    EXPECT_EQ(usersText.find(password), std::string::npos);
    const auto json = nlohmann::json::parse(usersText.substr(usersText.find('{')));
    bool matched = false;
    for (const auto& user : json["Users"]) {
      if (user["Login"] == login) {
        EXPECT_EQ(user["Password"].get<std::string>().rfind("$argon2id$", 0), 0u);
        matched = verifyPassword(user["Password"].get<std::string>(), password);
      }
    }
    EXPECT_TRUE(matched) << login;
  }

  const std::string key = dir.read("app/server.key");
  dir.write("app/web/login.html", "my own page");
  Program again(dir, {"init"});
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(dir.read("app/config/users.json"), usersText);
  EXPECT_EQ(dir.read("app/server.key"), key);
  EXPECT_EQ(dir.read("app/web/login.html"), "my own page");
  EXPECT_NE(again.out().find("ничего не изменено"), std::string::npos) << again.out();
}

// The system calls that made `path`, from an `strace -f` log: each opening that creates it and
// every mode change, by name or by the descriptor that opening returned.
std::vector<std::string> creationCallsOf(const std::string& trace, const std::string& path) {
  std::vector<std::string> calls;
  std::map<std::string, std::string> openFds;  // "pid fd" of an opening of `path`
  const std::regex opening(R"(^(\d+)\s+openat\(.*\) = (\d+))");
  const std::regex byFd(R"(^(\d+)\s+(fchmod|close)\((\d+))");
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const bool names = line.find('"' + path + '"') != std::string::npos;
    std::smatch m;
    if (names && std::regex_search(line, m, opening)) {
      if (line.find("O_CREAT") != std::string::npos) calls.push_back(line);
      openFds[std::string(m[1]) + " " + std::string(m[2])] = path;
    } else if (names) {
      calls.push_back(line);  // chmod or fchmodat by name
    } else if (std::regex_search(line, m, byFd)) {
      const std::string key = std::string(m[1]) + " " + std::string(m[3]);
      if (!openFds.contains(key)) continue;
      if (m[2] == "close") {
        openFds.erase(key);
      } else {
        calls.push_back(line);
      }
    }
  }
  return calls;
}

TEST_F(CliTest, InitCreatesEverySecretFileOwnerOnlyFromItsFirstMoment) {
  // A umask of 0 would leave a file made with a wide mode and narrowed later world-readable in
  // between; strace shows every call that creates or changes the mode of each file.
  const mode_t previous = ::umask(0);
  Program p(dir, {"init"}, "",
            {"/usr/bin/strace", "-f", "-qq", "-o", dir.path("trace.txt").string(), "-e",
             "trace=openat,open,creat,chmod,fchmod,fchmodat,close"});
  ::umask(previous);
  ASSERT_EQ(p.wait(), 0) << p.err();
  const std::string trace = dir.read("trace.txt");
  for (const char* secret : {"server.key", "config/users.json"}) {
    SCOPED_TRACE(secret);
    const std::string path = dir.path(std::string("app/") + secret).string();
    EXPECT_EQ(permsOf(path), fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<std::string> calls = creationCallsOf(trace, path);
    ASSERT_FALSE(calls.empty()) << trace;
    EXPECT_NE(calls.front().find("O_EXCL"), std::string::npos) << calls.front();
    for (const auto& call : calls) {
      EXPECT_NE(call.find("0600"), std::string::npos) << call;
      // Never widened or narrowed by name afterwards.
      EXPECT_EQ(call.find("chmod(\""), std::string::npos) << call;
      EXPECT_EQ(call.find("fchmodat("), std::string::npos) << call;
    }
  }
  // A public file made the same way shows that the trace sees the creations at all.
  const auto certificate = creationCallsOf(trace, dir.path("app/server.crt").string());
  ASSERT_FALSE(certificate.empty());
  EXPECT_NE(certificate.front().find("0644"), std::string::npos) << certificate.front();
}

TEST_F(CliTest, ServesFromItsOwnFolderWhateverTheWorkingDirectoryAndStopsOnSigterm) {
  const auto passwords = init();
  const int port = useLoopback();
  Program server(dir, {});
  const TlsReply page = waitForServer(port);
  ASSERT_TRUE(page.handshakeOk) << server.err();
  EXPECT_EQ(page.received.rfind("HTTP/1.0 200\r\n", 0), 0u);
  EXPECT_NE(page.received.find("<form"), std::string::npos);

  const std::string body = "login=anna&password=" + passwords.at("anna");
  const TlsReply login =
      tlsRequest(port,
                 "POST /login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::smatch cookie = [&] {
    std::smatch m;
    std::regex_search(login.received, m, std::regex("Set-Cookie: session=([0-9a-f]{32});"));
    return m;
  }();
  ASSERT_FALSE(cookie.empty()) << login.received;
  const TlsReply contacts =
      tlsRequest(port, "GET /contacts HTTP/1.1\r\nCookie: session=" + cookie[1].str() + "\r\n\r\n");
  EXPECT_NE(contacts.received.find(R"("current": {"UID": "anna", "displayName": "Анна"})"),
            std::string::npos)
      << contacts.received;
  // The session lives beside the program, not in the working directory.
  EXPECT_EQ(fs::file_size(dir.path("app/database/sessions")), 67u);

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
  EXPECT_FALSE(tlsRequest(port, "GET / HTTP/1.1\r\n\r\n").connected);
}

TEST_F(CliTest, AStartThatCannotLoadOrBindFailsWithAMessage) {
  init();
  const int port = useLoopback();
  {
    // The port is taken.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    Program server(dir, {});
    EXPECT_NE(server.wait(), 0);
    EXPECT_NE(server.err().find(std::to_string(port)), std::string::npos) << server.err();
    ::close(fd);
  }
  dir.write("app/config/webserver.json", "{\n");
  Program broken(dir, {});
  EXPECT_NE(broken.wait(), 0);
  EXPECT_NE(broken.err().find("webserver.json"), std::string::npos) << broken.err();
}

TEST_F(CliTest, HashPasswordPrintsAnArgon2idStringForStandardInput) {
  Program hash(dir, {"hash-password"}, "correct horse\n");
  ASSERT_EQ(hash.wait(), 0) << hash.err();
  std::string line = hash.out();
  ASSERT_FALSE(line.empty());
  line.pop_back();
  EXPECT_EQ(line.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(verifyPassword(line, "correct horse"));
  EXPECT_FALSE(verifyPassword(line, "correct horse\n"));

  Program empty(dir, {"hash-password"}, "\n");
  EXPECT_NE(empty.wait(), 0);

  Program unknown(dir, {"serve-please"});
  EXPECT_EQ(unknown.wait(), 2);
  Program help(dir, {"--help"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(help.out().find("hash-password"), std::string::npos);
}

}  // namespace
}  // namespace tilara::test
