// The real tilara-server as a child process: a copy of the program alone in a TempDir with a
// configuration on 127.0.0.1, a certificate made for the test and users with plain-text passwords;
// started (optionally as another user), signalled and reaped; and what /proc says about it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace tilara::test {

// What /proc/<pid> says about a running process.
struct ProcessStats {
  int threads = 0;
  long vmRssKb = 0;
  long vmHwmKb = 0;       // the highest resident set so far
  double cpuSeconds = 0;  // user and system time of all its threads
  int openFiles = 0;
  int highestFd = -1;  // a descriptor limit bounds the numbers, not the count
};
// Zeroes when the process is gone.
[[nodiscard]] ProcessStats processStats(pid_t pid);

// A port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] int freeLoopbackPort();

class ChildServer {
 public:
  // Lays out the folder `dir`/app/: the program, config/webserver.json (`config` members replace
  // the defaults: 127.0.0.1 on a free port, debug log off, CanReadTimeout 100, ReceiveTimeout
  // 3000, the certificate, a "/login" page), config/users.json with one user per login (UID
  // "u-" + login, password passwordOf(login)), server.crt and server.key.
  ChildServer(const std::string& programFile, const nlohmann::json& config,
              const std::vector<std::string>& logins);
  // Kills a server that still runs.
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  [[nodiscard]] static std::string passwordOf(const std::string& login) { return "pw-" + login; }

  struct StartOptions {
    int runAsUid = -1;  // >= 0 (needs root): under that user and group id, owning the folder
    std::vector<std::pair<int, rlim_t>> limits;  // resource limits set before the program runs
  };
  // Starts the program from its folder with the working directory "/", standard output and
  // error to files in `dir`, and no descriptor of this process but those. Throws when the
  // program cannot be started.
  void start(const StartOptions& options);
  void start() { start(StartOptions{}); }
  // True once the server answers a request for "/login"; false when it ended or `boundMs` passed.
  [[nodiscard]] bool waitUntilServing(int boundMs = 30000);
  void signal(int sig) const;
  // The exit code (128 + the signal number for a signal), or -1 when it has not ended in `bound`.
  int wait(std::chrono::milliseconds bound);
  // False once the process has ended (it is reaped then).
  [[nodiscard]] bool running();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int port() const { return port_; }
  // How many lines of app/debug.txt begin with `prefix`.
  [[nodiscard]] int debugLinesStartingWith(const std::string& prefix) const;
  [[nodiscard]] std::string errorOutput() const;

  TempDir dir;

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  bool ended_ = true;
  int exitCode_ = -1;
};

}  // namespace tilara::test
