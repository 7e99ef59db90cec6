// OS-specific services: executable folder, local clock, secure random bytes (Linux/POSIX).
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
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) {
    throw std::runtime_error("cannot determine the executable's folder");
  }
  buf.resize(static_cast<std::size_t>(n));
  auto slash = buf.rfind('/');
  return slash == std::string::npos ? std::string("./") : buf.substr(0, slash + 1);
}

void secureRandomBytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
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
  return {static_cast<double>(ts.tv_sec + tm.tm_gmtoff) + ts.tv_nsec / 1e9, tm.tm_gmtoff};
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian), and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

constexpr std::int64_t kMsPerDay = 86'400'000;

}  // namespace

TDateTime SystemClock::nowLocal() const {
  return kUnixEpochDateTime + localNow().seconds / 86400.0;
}

int SystemClock::utcOffsetMinutes() const {
  return static_cast<int>(localNow().gmtoff / 60);
}

TDateTime ManualClock::nowLocal() const {
  std::lock_guard lock(mutex_);
  return now_;
}
int ManualClock::utcOffsetMinutes() const {
  std::lock_guard lock(mutex_);
  return offset_;
}
void ManualClock::set(TDateTime now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}
void ManualClock::advanceSeconds(double seconds) {
  std::lock_guard lock(mutex_);
  now_ += seconds / 86400.0;
}
void ManualClock::setUtcOffsetMinutes(int minutes) {
  std::lock_guard lock(mutex_);
  offset_ = minutes;
}

std::int64_t toTimestamp(TDateTime localDateTime) {
  // Round to the millisecond first, so that a value made from whole seconds never truncates to
  // the second before through floating-point error; then truncate toward zero.
  const std::int64_t ms = std::llround((localDateTime - kUnixEpochDateTime) * double(kMsPerDay));
  return ms / 1000;
}

TDateParts decodeDateTime(TDateTime value) {
  std::int64_t ms = std::llround(value * double(kMsPerDay));
  std::int64_t days = ms / kMsPerDay;
  std::int64_t rem = ms % kMsPerDay;
  if (rem < 0) {
    rem += kMsPerDay;
    --days;
  }
  TDateParts p{};
  civilFromDays(days - static_cast<std::int64_t>(kUnixEpochDateTime), p.year, p.month, p.day);
  const std::int64_t secs = rem / 1000;
  p.hour = static_cast<int>(secs / 3600);
  p.minute = static_cast<int>(secs / 60 % 60);
  p.second = static_cast<int>(secs % 60);
  // 1899-12-30 was a Saturday.
  p.weekday = static_cast<int>(((days % 7) + 7 + 6) % 7);
  return p;
}

TDateTime encodeDateTime(int year, int month, int day, int hour, int minute, int second) {
  const std::int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<double>(days) + kUnixEpochDateTime +
         (hour * 3600 + minute * 60 + second) / 86400.0;
}

std::string randomHexID() {
  static constexpr char HexDigits[] = "0123456789abcdef";
  unsigned char bytes[16];
  secureRandomBytes(bytes, sizeof bytes);
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {  // each byte yields two independent, uniform hex digits
    id.push_back(HexDigits[b >> 4]);
    id.push_back(HexDigits[b & 15]);
  }
  return id;
}

std::vector<std::string> localAddresses() {
  std::vector<std::string> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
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
    if (std::find(result.begin(), result.end(), text) == result.end()) result.emplace_back(text);
  }
  return result;
}

std::string hostName() {
  char name[256] = {};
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
    if (errno == EAGAIN) return 0;
  }
}

long long raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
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
  return count - 1;  // the directory's own descriptor
}

}  // namespace tilara
