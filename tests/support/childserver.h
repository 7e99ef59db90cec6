// The real tilara-server as a child process: a copy of the program alone in a TempDir with a
// configuration on 127.0.0.1, a certificate made for the test and users with plain-text passwords;
// started (on Linux optionally as another user and under resource limits), stopped cleanly or
// killed, and reaped; on Linux also what /proc says about it.
#pragma once

#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace tilara::test {

#ifndef _WIN32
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
#endif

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
#ifndef _WIN32
    int runAsUid = -1;  // >= 0 (needs root): under that user and group id, owning the folder
    std::vector<std::pair<int, rlim_t>> limits;  // resource limits set before the program runs
#endif
  };
  // The exit code of a killed server: 128 + SIGKILL on Linux, the code given to
  // TerminateProcess on Windows.
  static constexpr int kKilledExitCode = 137;

  // Starts the program from its folder with the working directory the root of its drive,
  // standard output and error to files in `dir`, and no descriptor or handle of this process
  // but those. Throws when the program cannot be started.
  void start(const StartOptions& options);
  void start() {
    start(StartOptions{});
  }
  // True once the server answers a request for "/login"; false when it ended or `boundMs` passed.
  [[nodiscard]] bool waitUntilServing(int boundMs = 30000);
  // The clean stop a user asks for: SIGTERM on Linux, Ctrl+Break on Windows.
  void requestStop() const;
  // Ends the process at once: SIGKILL, TerminateProcess.
  void kill() const;
#ifndef _WIN32
  void signal(int sig) const;
#endif
  // The exit code (128 + the signal number for a signal), or -1 when it has not ended in `bound`.
  int wait(std::chrono::milliseconds bound);
  // False once the process has ended (it is reaped then).
  [[nodiscard]] bool running();

  [[nodiscard]] pid_t pid() const {
    return pid_;
  }
  [[nodiscard]] int port() const {
    return port_;
  }
  // How many lines of app/debug.txt begin with `prefix`.
  [[nodiscard]] int debugLinesStartingWith(const std::string& prefix) const;
  [[nodiscard]] std::string errorOutput() const;

  TempDir dir;

 private:
  int port_ = 0;
  pid_t pid_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // the process's handle, closed once it has ended
#endif
  bool ended_ = true;
  int exitCode_ = -1;
};

}  // namespace tilara::test
