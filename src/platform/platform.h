// The only operating-system-specific code: the executable's folder, the local clock with its
// UTC offset, and the secure random source.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tilara {

// The folder that holds the running executable, with its trailing separator.
// Throws std::runtime_error when the OS cannot tell.
std::string executableDir();

// Appends `name` to `dir` (which ends in a separator, or is empty).
inline std::string joinPath(const std::string& dir, const std::string& name) {
  return dir + name;
}

// Fills `out` with bytes from the OS's cryptographically secure source. Throws on failure.
void secureRandomBytes(void* out, std::size_t size);

// The local date-time value: days since 1899-12-30, the time of day as the fraction.
using TDateTime = double;

// Days between 1899-12-30 and 1970-01-01.
inline constexpr double kUnixEpochDateTime = 25569.0;

// Source of the local date and time and of the current local offset from UTC.
// Every time the server reads goes through one of these, so tests can set it.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current local date and time.
  [[nodiscard]] virtual TDateTime nowLocal() const = 0;
  // Local time minus UTC, in minutes, as in effect now (east of UTC is positive).
  [[nodiscard]] virtual int utcOffsetMinutes() const = 0;
};

// The computer's clock and time zone (honours TZ).
class SystemClock final : public Clock {
 public:
  [[nodiscard]] TDateTime nowLocal() const override;
  [[nodiscard]] int utcOffsetMinutes() const override;
};

// A clock that stands still until a test moves it. Safe to use from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TDateTime now = 44197.5 /* 2021-01-01 12:00 */, int offsetMinutes = 0)
      : now_(now), offset_(offsetMinutes) {}
  [[nodiscard]] TDateTime nowLocal() const override;
  [[nodiscard]] int utcOffsetMinutes() const override;
  void set(TDateTime now);
  void advanceSeconds(double seconds);
  void setUtcOffsetMinutes(int minutes);

 private:
  mutable std::mutex mutex_;
  TDateTime now_;
  int offset_;
};

// Whole seconds of local wall-clock time since 1970-01-01 00:00, truncated toward zero.
[[nodiscard]] std::int64_t toTimestamp(TDateTime localDateTime);
[[nodiscard]] inline std::int64_t currentTimestamp(const Clock& clock) {
  return toTimestamp(clock.nowLocal());
}

// The local calendar time of `secondsSinceEpoch` (UTC seconds since 1970), in the computer's
// time zone.
[[nodiscard]] std::tm localCalendarTime(std::int64_t secondsSinceEpoch);

// Calendar fields of a date-time value.
struct TDateParts {
  int year, month, day;      // month 1..12, day 1..31
  int hour, minute, second;  // 24-hour clock
  int weekday;               // 0 = Sunday .. 6 = Saturday
};
[[nodiscard]] TDateParts decodeDateTime(TDateTime value);
[[nodiscard]] TDateTime encodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                                       int second = 0);

// A new identifier: 32 characters of "0123456789abcdef", each drawn with equal chance from the
// secure random source.
[[nodiscard]] std::string randomHexID();

// The host's own addresses (IPv4 and global IPv6, loopback included), as numeric text.
[[nodiscard]] std::vector<std::string> localAddresses();
// The host's name, or empty text.
[[nodiscard]] std::string hostName();

// The program's arguments after its name, as UTF-8: `argv` on Linux, the wide command line on
// Windows (whose `argv` holds the ANSI code page's text).
[[nodiscard]] std::vector<std::string> programArguments(int argc, char** argv);

// The process's environment, one "NAME=value" entry each.
[[nodiscard]] std::vector<std::string> environmentEntries();
// Sets the environment variable `name` to `value` for this process and the libraries in it.
void setEnvironmentVariable(const std::string& name, const std::string& value);

// Raises the soft limit on open files to the hard one. Returns the soft limit in force afterwards
// (unchanged when the system refuses), or -1 when there is none.
long long raiseOpenFileLimit();
// How many files the process has open now, or -1 when the system cannot tell.
[[nodiscard]] int openFileCount();

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts afterwards, and
// ignores SIGPIPE (a peer that closes early must not end the process). Call before any thread.
void blockTerminationSignals();
// Waits until SIGINT or SIGTERM arrives; returns its number.
int waitForTerminationSignal();
// The same, but returns 0 when `bound` passes first.
int waitForTerminationSignal(std::chrono::seconds bound);

}  // namespace tilara
