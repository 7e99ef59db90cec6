// The headless program as an administrator uses it: a copy of the executable alone in a folder,
// `init`, a start from another working directory, a login over TLS, SIGTERM, and failed starts.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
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

#include "certgen/certgen.h"
#include "platform/folderlock.h"
#include "settings/jsonfile.h"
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

// Runs `command` through the shell; its standard output, and the exit code in `code`.
std::string shell(const std::string& command, int* code = nullptr) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  if (code != nullptr) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

// Decodes the QR code drawn in `text` with zbarimg: the lines made only of the half-block
// characters and blanks are read back into modules (a blank is two dark ones), scaled up and
// written as a PBM image with a white margin. Returns what zbarimg read, or empty text.
std::string decodeTerminalQRCode(const std::string& text, const TempDir& dir) {
  std::vector<std::vector<bool>> dark;  // rows of modules
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<bool> top, bottom;
    bool drawing = line.find("\u2588") != std::string::npos;
    for (std::size_t i = 0; drawing && i < line.size();) {
      if (line.compare(i, 3, "\u2588") == 0) {
        top.push_back(false), bottom.push_back(false), i += 3;
      } else if (line.compare(i, 3, "\u2580") == 0) {
        top.push_back(false), bottom.push_back(true), i += 3;
      } else if (line.compare(i, 3, "\u2584") == 0) {
        top.push_back(true), bottom.push_back(false), i += 3;
      } else if (line[i] == ' ') {
        top.push_back(true), bottom.push_back(true), i += 1;
      } else {
        drawing = false;
      }
    }
    if (!drawing) continue;
    dark.push_back(top);
    dark.push_back(bottom);
  }
  if (dark.empty()) return {};
  constexpr int kScale = 6;
  constexpr int kMargin = 24;
  const int width = static_cast<int>(dark.front().size()) * kScale + 2 * kMargin;
  const int height = static_cast<int>(dark.size()) * kScale + 2 * kMargin;
  std::string pbm = "P1\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int row = (y - kMargin) / kScale;
      const int col = (x - kMargin) / kScale;
      const bool inside = y >= kMargin && x >= kMargin && row < static_cast<int>(dark.size()) &&
                          col < static_cast<int>(dark[static_cast<std::size_t>(row)].size());
      pbm +=
          inside && dark[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] ? '1' : '0';
      pbm += x + 1 == width ? '\n' : ' ';
    }
  }
  dir.write("qr.pbm", pbm);
  std::string decoded = shell("zbarimg --quiet --raw " + dir.path("qr.pbm").string());
  while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  return decoded;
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

  // Logs in over TLS; the session identifier of the cookie, or empty text.
  static std::string login(int port, const std::string& name, const std::string& password) {
    const std::string body = "login=" + name + "&password=" + password;
    const TlsReply reply =
        tlsRequest(port,
                   "POST /login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    std::smatch m;
    if (!std::regex_search(reply.received, m, std::regex("Set-Cookie: session=([0-9a-f]{32});")))
      return {};
    return m[1].str();
  }

  // Member `key` of the user with `login` in config/users.json, or empty text.
  std::string memberOf(const std::string& login, const std::string& key) const {
    const auto document = nlohmann::json::parse(jsonLinesOf(dir.read("app/config/users.json")));
    for (const auto& user : document["Users"]) {
      if (user["Login"] == login) return user[key];
    }
    return {};
  }

  // Open session records of database/sessions by UID.
  std::map<std::string, int> openSessions() const {
    std::map<std::string, int> open;
    const std::string bytes = dir.read("app/database/sessions");
    for (std::size_t at = 0; at + 67 <= bytes.size(); at += 67) {
      if (bytes[at + 66] != 0)
        ++open[bytes.substr(at + 34, static_cast<unsigned char>(bytes[at + 33]))];
    }
    return open;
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
             "trace=openat,open,creat,chmod,fchmod,fchmodat,close",
             // LeakSanitizer cannot run under ptrace and would fail the traced program's exit.
             "-E", "ASAN_OPTIONS=detect_leaks=0"});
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

// The service control manager is Windows's; here every form of the command names the systemd
// unit instead and fails.
TEST_F(CliTest, ServiceCommandsPointAtTheSystemdUnit) {
  for (const auto& words : {std::vector<std::string>{"service", "install"},
                            std::vector<std::string>{"service", "remove"},
                            std::vector<std::string>{"service", "run"}}) {
    Program service(dir, words);
    EXPECT_EQ(service.wait(), 2) << words[1];
    EXPECT_NE(service.err().find("systemctl enable --now tilara"), std::string::npos)
        << service.err();
  }
}

// Commands that only edit config/users.json: the rest of the file keeps its bytes, the file stays
// 0600, a duplicate is refused untouched, and the next start serves the change.
TEST_F(CliTest, UserCommandsEditOnlyTheirEntryAndTakeEffectAtTheNextStart) {
  init();
  std::string text = dir.read("app/config/users.json");
  text.insert(text.find("  \"Users\""), "// Отдел продаж\r\n\n");
  dir.write("app/config/users.json", text);

  Program add(dir, {"user", "add", "vera", "--name", "Вера Павловна"}, "pw-vera\n");
  ASSERT_EQ(add.wait(), 0) << add.err();
  EXPECT_NE(add.out().find("при следующем запуске"), std::string::npos) << add.out();
  const std::string added = dir.read("app/config/users.json");
  // Everything up to the end of the last old entry, and its closing lines, are the old bytes.
  const std::size_t lastEntryEnd = text.rfind('}', text.rfind(']'));
  EXPECT_EQ(added.substr(0, lastEntryEnd + 1), text.substr(0, lastEntryEnd + 1));
  EXPECT_EQ(added.substr(added.size() - (text.size() - lastEntryEnd - 1)),
            text.substr(lastEntryEnd + 1));
  EXPECT_EQ(permsOf(dir.path("app/config/users.json")),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(verifyPassword(memberOf("vera", "Password"), "pw-vera"));
  EXPECT_EQ(memberOf("vera", "DisplayName"), "Вера Павловна");
  EXPECT_EQ(memberOf("vera", "UID").size(), 32u);

  Program again(dir, {"user", "add", "vera"}, "other\n");
  EXPECT_EQ(again.wait(), 1);
  EXPECT_NE(again.err().find("уже занят"), std::string::npos) << again.err();
  EXPECT_EQ(dir.read("app/config/users.json"), added);

  // An empty answer makes a password, shown once.
  Program generated(dir, {"user", "add", "gleb"}, "\n");
  ASSERT_EQ(generated.wait(), 0) << generated.err();
  std::smatch shown;
  const std::string out = generated.out();
  ASSERT_TRUE(std::regex_search(out, shown, std::regex("Пароль: ([a-z0-9]{12})\n"))) << out;
  EXPECT_TRUE(verifyPassword(memberOf("gleb", "Password"), shown[1].str()));
  EXPECT_EQ(memberOf("gleb", "DisplayName"), "gleb");

  Program rename(dir, {"user", "rename", "anna", "--name", "Анна Сергеевна"});
  ASSERT_EQ(rename.wait(), 0) << rename.err();
  Program passwd(dir, {"user", "passwd", "boris"}, "pw-boris-2\n");
  ASSERT_EQ(passwd.wait(), 0) << passwd.err();
  Program list(dir, {"user", "list"});
  ASSERT_EQ(list.wait(), 0) << list.err();
  for (const char* expected :
       {"anna\tАнна Сергеевна", "boris\tБорис", "vera\tВера Павловна", "gleb\tgleb"}) {
    EXPECT_NE(list.out().find(expected), std::string::npos) << list.out();
  }
  const std::string edited = dir.read("app/config/users.json");
  EXPECT_NE(edited.find("// Отдел продаж\r\n\n  \"Users\""), std::string::npos) << edited;

  struct Refused {
    std::vector<std::string> args;
    int code;
    const char* message;
  } refused[] = {
      {{"user", "passwd", "nobody"}, 1, "нет учётной записи"},
      {{"user", "add", " spaced"}, 1, "пробелом"},
      {{"user", "rename", "anna"}, 2, "--name"},
      {{"user", "remove"}, 2, "логин"},
      {{"user", "explode", "anna"}, 2, "неизвестное действие"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.args[1]);
    Program p(dir, r.args, "pw\n");
    EXPECT_EQ(p.wait(), r.code);
    EXPECT_NE(p.err().find(r.message), std::string::npos) << p.err();
  }
  EXPECT_EQ(dir.read("app/config/users.json"), edited);

  const int port = useLoopback();
  Program server(dir, {});
  ASSERT_TRUE(waitForServer(port).handshakeOk) << server.err();
  EXPECT_FALSE(login(port, "vera", "pw-vera").empty());
  EXPECT_FALSE(login(port, "boris", "pw-boris-2").empty());
  EXPECT_TRUE(login(port, "vera", "other").empty());
  // While the server runs, a change says that it waits for a restart.
  Program late(dir, {"user", "rename", "vera", "--name", "Вера"});
  ASSERT_EQ(late.wait(), 0) << late.err();
  EXPECT_NE(late.out().find("после его перезапуска"), std::string::npos) << late.out();
}

TEST_F(CliTest, UserCommandsRefuseADamagedListAndLeaveItUntouched) {
  init();
  const std::string damaged = "// list\n{\"Users\": [\n  {\"UID\": \"a\", \"Login\": \"a\"},\n";
  dir.write("app/config/users.json", damaged);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"user", "add", "vera"},
                                             {"user", "passwd", "a"},
                                             {"user", "rename", "a", "--name", "A"},
                                             {"user", "remove", "a"},
                                             {"user", "list"}}) {
    SCOPED_TRACE(args[1]);
    Program p(dir, args, "pw\n");
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.err().find("не разобран"), std::string::npos) << p.err();
    EXPECT_EQ(dir.read("app/config/users.json"), damaged);
  }
  dir.write("app/config/users.json", "{\"Users\": [{\"UID\": \"a\", \"Login\": [\"a\"]}]}\n");
  Program p(dir, {"user", "add", "vera"}, "pw\n");
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find("неподходящее значение"), std::string::npos) << p.err();
}

// Closing sessions: refused while a server holds the folder (it would write its own copy back),
// done once it has stopped; the next start no longer knows the closed sessions.
TEST_F(CliTest, CommandsThatCloseSessionsWaitForTheServerToStop) {
  const auto passwords = init();
  const int port = useLoopback();
  std::string anna, boris;
  {
    Program server(dir, {});
    ASSERT_TRUE(waitForServer(port).handshakeOk) << server.err();
    anna = login(port, "anna", passwords.at("anna"));
    boris = login(port, "boris", passwords.at("boris"));
    ASSERT_FALSE(anna.empty());
    ASSERT_FALSE(boris.empty());
    const std::string users = dir.read("app/config/users.json");
    const std::string sessions = dir.read("app/database/sessions");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"user", "remove", "boris"}, {"user", "passwd", "anna", "--sign-out"}}) {
      SCOPED_TRACE(args[1]);
      Program p(dir, args, "new-password\n");
      EXPECT_EQ(p.wait(), 1);
      EXPECT_NE(p.err().find("сервер запущен"), std::string::npos) << p.err();
      EXPECT_EQ(dir.read("app/config/users.json"), users);
      EXPECT_EQ(dir.read("app/database/sessions"), sessions);
    }
    // A second server on the same folder is refused too.
    Program second(dir, {});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.err().find("server.lock"), std::string::npos) << second.err();
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait(), 0) << server.err();
  }
  EXPECT_EQ((openSessions()), (std::map<std::string, int>{{"anna", 1}, {"boris", 1}}));

  Program remove(dir, {"user", "remove", "boris"});
  ASSERT_EQ(remove.wait(), 0) << remove.err();
  EXPECT_NE(remove.out().find("закрыто открытых сеансов: 1"), std::string::npos) << remove.out();
  EXPECT_TRUE(memberOf("boris", "UID").empty());
  EXPECT_EQ((openSessions()), (std::map<std::string, int>{{"anna", 1}}));
  EXPECT_EQ(permsOf(dir.path("app/database/sessions")),
            fs::perms::owner_read | fs::perms::owner_write);

  // A password change alone keeps the sessions; with --sign-out it closes them.
  Program keep(dir, {"user", "passwd", "anna"}, "pw-1\n");
  ASSERT_EQ(keep.wait(), 0) << keep.err();
  EXPECT_EQ((openSessions()), (std::map<std::string, int>{{"anna", 1}}));
  Program signOut(dir, {"user", "passwd", "anna", "--sign-out"}, "pw-2\n");
  ASSERT_EQ(signOut.wait(), 0) << signOut.err();
  EXPECT_TRUE(openSessions().empty());
  EXPECT_TRUE(verifyPassword(memberOf("anna", "Password"), "pw-2"));

  Program server(dir, {});
  ASSERT_TRUE(waitForServer(port).handshakeOk) << server.err();
  const TlsReply contacts =
      tlsRequest(port, "GET /contacts HTTP/1.1\r\nCookie: session=" + anna + "\r\n\r\n");
  EXPECT_NE(contacts.received.find("\"code\": 1"), std::string::npos) << contacts.received;
  EXPECT_FALSE(login(port, "anna", "pw-2").empty());
  EXPECT_TRUE(login(port, "boris", passwords.at("boris")).empty());
}

// On a terminal the password is asked twice and not echoed; answers that differ change nothing.
TEST_F(CliTest, UserAddAsksTwiceOnATerminal) {
  init();
  const auto run = [&](const std::string& typed) {
    int master = -1;
    int slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addopen(&actions, 1, dir.path("stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string program = dir.path("app/tilara-server").string();
    const char* argv[] = {program.c_str(), "user", "add", "dora", nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr,
                            const_cast<char* const*>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    // The terminal echoes what it is sent unless the program switched echo off; the prompts and
    // anything echoed come back on the master side.
    std::string screen;
    const auto readScreen = [&](const std::string& until) {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      char buf[512];
      while (screen.find(until) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          const ssize_t n = ::read(master, buf, sizeof buf);
          if (n <= 0) break;
          screen.append(buf, static_cast<std::size_t>(n));
        }
      }
    };
    const std::size_t newline = typed.find('\n');
    readScreen("Новый пароль");
    EXPECT_EQ(::write(master, typed.data(), newline + 1), static_cast<ssize_t>(newline + 1));
    readScreen("Повторите");
    EXPECT_EQ(::write(master, typed.data() + newline + 1, typed.size() - newline - 1),
              static_cast<ssize_t>(typed.size() - newline - 1));
    int status = 0;
    ::waitpid(pid, &status, 0);
    readScreen("\x01");  // to the end: the program has closed the terminal
    ::close(master);
    EXPECT_EQ(screen.find("secret"), std::string::npos) << screen;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string before = dir.read("app/config/users.json");
  EXPECT_EQ(run("secret-1\nsecret-2\n"), 1);
  EXPECT_EQ(dir.read("app/config/users.json"), before);
  EXPECT_EQ(run("secret-3\nsecret-3\n"), 0);
  EXPECT_TRUE(verifyPassword(memberOf("dora", "Password"), "secret-3"));
}

// init makes a local authority; a client that trusts only it verifies the server by name and by
// address; cert renew swaps the certificate under the running server; the start prints a QR code
// of the address; an administrator's own certificate is left alone, with a warning near its end.
TEST_F(CliTest, LocalAuthorityIsTrustedRenewedAndLeavesOtherCertificatesAlone) {
  init();
  EXPECT_EQ(permsOf(dir.path("app/config/ca.key")), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(permsOf(dir.path("app/server.key")), fs::perms::owner_read | fs::perms::owner_write);
  const std::string app = dir.path("app").string();
  int code = -1;
  EXPECT_NE(
      shell("openssl verify -CAfile " + app + "/ca.crt " + app + "/server.crt", &code).find("OK"),
      std::string::npos);
  EXPECT_EQ(code, 0);

  const int port = useLoopback();
  const std::string portText = std::to_string(port);
  Program server(dir, {});
  ASSERT_TRUE(waitForServer(port).handshakeOk) << server.err();

  // The start printed the address and a QR code of it (read now: every program of this test
  // writes the same output files).
  const std::string url = "https://127.0.0.1:" + portText + "/";
  EXPECT_NE(server.out().find("  " + url + "\n"), std::string::npos) << server.out();
  EXPECT_EQ(decodeTerminalQRCode(server.out(), dir), url) << server.out();
  EXPECT_EQ(server.err().find("сертификат"), std::string::npos) << server.err();

  // curl with the local authority as its only trust anchor, by name and by address.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const std::string status =
        shell("curl -sS --max-time 20 --cacert " + app +
                  "/ca.crt --capath /nonexistent --resolve localhost:" + portText +
                  ":127.0.0.1 -o /dev/null -w '%{http_code}' https://" + host + ":" + portText +
                  "/login 2>&1",
              &code);
    EXPECT_EQ(code, 0) << status;
    EXPECT_EQ(status, "200");
  }
  // Without it, the same request fails verification.
  shell("curl -sS --max-time 20 -o /dev/null https://127.0.0.1:" + portText + "/login 2>&1", &code);
  EXPECT_EQ(code, 60);

  const auto servedSerial = [&] {
    return shell("openssl s_client -connect 127.0.0.1:" + portText + " -servername localhost " +
                 "-verify_hostname localhost -verify_return_error -CAfile " + app +
                 "/ca.crt </dev/null 2>/dev/null | openssl x509 -noout -serial");
  };
  const auto fileSerial = [&] {
    return shell("openssl x509 -noout -serial -in " + app + "/server.crt");
  };
  const std::string oldSerial = fileSerial();
  ASSERT_EQ(oldSerial.rfind("serial=", 0), 0u) << oldSerial;
  EXPECT_EQ(servedSerial(), oldSerial);

  Program renew(dir, {"cert", "renew"});
  ASSERT_EQ(renew.wait(), 0) << renew.err();
  EXPECT_NE(renew.out().find("без перезапуска"), std::string::npos) << renew.out();
  const std::string newSerial = fileSerial();
  EXPECT_NE(newSerial, oldSerial);
  EXPECT_EQ(servedSerial(), newSerial);
  EXPECT_EQ(permsOf(dir.path("app/server.key")), fs::perms::owner_read | fs::perms::owner_write);

  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(), 0) << server.err();

  // An administrator's own certificate, ten days from its end: renew refuses it untouched, and
  // the server serves it and warns.
  TCertificateOptions shortLived;
  shortLived.validDays = 10;
  const TIssuedCertificate own =
      makeSelfSignedCertificate({"localhost"}, {"127.0.0.1"}, shortLived);
  dir.write("app/server.crt", own.certificatePem);
  dir.write("app/server.key", own.keyPem);
  Program refused(dir, {"cert", "renew"});
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_NE(refused.err().find("не локальным центром"), std::string::npos) << refused.err();
  EXPECT_EQ(dir.read("app/server.crt"), own.certificatePem);
  EXPECT_EQ(dir.read("app/server.key"), own.keyPem);

  Program warned(dir, {});
  const TlsReply reply = waitForServer(port);
  ASSERT_TRUE(reply.handshakeOk) << warned.err();
  EXPECT_EQ(reply.peerCommonName, "localhost");
  for (int i = 0; i < 100 && warned.err().find("действует только до") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(warned.err().find("действует только до"), std::string::npos) << warned.err();
  EXPECT_NE(warned.err().find("Замените"), std::string::npos) << warned.err();
}
}  // namespace
}  // namespace tilara::test
