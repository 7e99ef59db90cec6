// The clock arithmetic and identifiers that are the same on every operating system.
#include <cmath>
#include <mutex>

#include "platform/platform.h"

namespace tilara {

namespace {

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

}  // namespace tilara
