// Starting, stopping and reaping the server on Linux, and what /proc says about a process.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/childserver.h"

// execve hands this on below, so the server runs with the test process's environment.
extern char** environ;

namespace tilara::test {

namespace fs = std::filesystem;

namespace {

// The value of a "Name:   value kB" line of /proc/<pid>/status.
long statusField(const std::string& status, const std::string& name) {
  // The newline in front and the colon behind make the name match a whole field at the start of a
  // line. processStats puts a newline before the text so that the first line can match too.
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  // Skips the newline, the name and the colon, 9 characters for "Threads". stol then passes over
  // the blanks and stops before " kB".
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
  // The command name may itself hold spaces and parentheses, so only the last ')' surely ends it.
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    // The text starts at field 3, so eleven reads drop fields 3 to 13 and leave user and system
    // time next.
    for (int field = 3; field < 14; ++field) fields >> skip;
    long long user = 0;
    long long system = 0;
    fields >> user >> system;
    // Both times are in clock ticks: at 100 ticks a second, 150 user and 50 system give 2.0
    // seconds.
    stats.cpuSeconds =
        static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // The process may end during the listing, or its folder may be closed to this user. The error
  // code then ends the loop without a throw, and the counts so far stand.
  std::error_code ec;
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++stats.openFiles;
    stats.highestFd = std::max(stats.highestFd, std::stoi(it->path().filename().string()));
  }
  return stats;
}

void ChildServer::start(const StartOptions& options) {
  if (running()) throw std::logic_error("the server runs already");
  const int uid = options.runAsUid;
  if (uid >= 0) {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      (void)::chown(entry.path().c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid));
    }
    // The iterator above yields what is inside the folder but not the folder itself.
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
    // dup2 comes before close_range: the copies on 0 to 2 survive, while the three originals and
    // whatever else the test had open from 3 up are closed.
    if (outFd < 0 || errFd < 0 || nullFd < 0 || ::dup2(nullFd, 0) < 0 || ::dup2(outFd, 1) < 0 ||
        ::dup2(errFd, 2) < 0 || ::chdir("/") != 0 || ::close_range(3, ~0U, 0) != 0) {
      ::_exit(126);
    }
    // Limits are set before the user changes, because raising a hard limit needs privilege.
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{value, value};
      if (::setrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) ::_exit(126);
    }
    // The order matters: once setuid has given up root, setgroups and setgid would be refused. The
    // child leaves with _exit, which neither runs the test's exit handlers nor flushes its copied
    // stdio buffers.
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

void ChildServer::signal(int sig) const {
  // After the child is reaped its pid may belong to another process, and kill with 0 or -1 would
  // reach whole groups of processes.
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

void ChildServer::requestStop() const {
  signal(SIGTERM);
}

void ChildServer::kill() const {
  signal(SIGKILL);
}

// This call also reaps the child, so an ended server stays a zombie until someone asks. The result
// is kept, because a pid can be waited for only once.
bool ChildServer::running() {
  if (ended_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  ended_ = true;
  // A signal is reported the way a shell does it: SIGKILL gives 128 + 9 = 137.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

}  // namespace tilara::test
