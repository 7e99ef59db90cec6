// OS-specific services: executable folder, local clock, secure random bytes (Linux/POSIX).
#ifndef _WIN32
#include "platform/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace tilara {

std::string executableDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink writes no terminator and cuts a long path without an error, so a result that fills
  // all 4096 bytes may be incomplete and is refused; 4095 bytes is the longest path accepted.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) {
    throw std::runtime_error("cannot determine the executable's folder");
  }
  buf.resize(static_cast<std::size_t>(n));
  auto slash = buf.rfind('/');
  // The slash stays on, since joinPath only concatenates: "/opt/app/server" gives "/opt/app/".
  return slash == std::string::npos ? std::string("./") : buf.substr(0, slash + 1);
}

void secureRandomBytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may deliver fewer bytes than asked, so the loop moves on by what arrived until
  // nothing is left. A signal that interrupts the call only repeats it; a size of 0 makes no call
  // at all.
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

namespace {

// Local wall-clock seconds (with fraction) and the offset in effect now.
struct LocalNow {
  double seconds;
  long gmtoff;
};

LocalNow localNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  // The offset comes from the same instant as the seconds, so the two agree even around a
  // daylight-saving change. At an offset of 3600, UTC second 0 becomes local second 3600.
  return {static_cast<double>(ts.tv_sec + tm.tm_gmtoff) + ts.tv_nsec / 1e9, tm.tm_gmtoff};
}

}  // namespace

TDateTime SystemClock::nowLocal() const {
  // Local seconds become days: 43200 is half a day and gives 25569.5, noon on 1970-01-01.
  return kUnixEpochDateTime + localNow().seconds / 86400.0;
}

int SystemClock::utcOffsetMinutes() const {
  return static_cast<int>(localNow().gmtoff / 60);
}

std::vector<std::string> localAddresses() {
  std::vector<std::string> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  // Frees the list on every way out, also when adding to the result throws.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // An interface may be listed without an address.
    if (ifa->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;  // needs a zone; useless in a URL
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    // An address found on several interfaces is kept once, at its first place.
    if (std::find(result.begin(), result.end(), text) == result.end()) result.emplace_back(text);
  }
  return result;
}

std::string hostName() {
  char name[256] = {};
  // The last byte is held back and stays zero, so even a truncated name is terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

namespace {
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockTerminationSignals() {
  const sigset_t set = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// Needs blockTerminationSignals to have run first: an unblocked signal would take its default
// action and end the process instead of staying pending for sigwait.
int waitForTerminationSignal() {
  const sigset_t set = terminationSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  return sig;
}

int waitForTerminationSignal(std::chrono::seconds bound) {
  const sigset_t set = terminationSignals();
  const timespec timeout{static_cast<time_t>(bound.count()), 0};
  for (;;) {
    const int sig = ::sigtimedwait(&set, nullptr, &timeout);
    if (sig > 0) return sig;
    // EAGAIN means the time ran out; an interruption by another signal's handler goes round again.
    if (errno == EAGAIN) return 0;
  }
}

std::tm localCalendarTime(std::int64_t secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::vector<std::string> programArguments(int argc, char** argv) {
  // With an argc of 0, argv + 1 would lie past the end of the range, hence the test.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

void setEnvironmentVariable(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

long long raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // The new value counts only once the system accepted it; otherwise the old soft limit is
    // reported.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long long>(limit.rlim_cur);
}

int openFileCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // With descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3.
  return count - 1;  // the directory's own descriptor
}

}  // namespace tilara

#endif  // _WIN32
