/*
 * Checks the platform layer through its public calls: date encoding and timestamps, the manual and
 * system clocks, the executable's directory, random bytes and the hash index. Date cases encode
 * calendar fields and read them back, while clock cases compare local time with the C library's
 * UTC time. Index cases insert positions under chosen hashes and compare lookups with a plain map
 * kept alongside. The time zone test changes the environment of the whole process and unsets TZ at
 * its end.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/hashindex.h"

namespace tilara {
namespace {

// Weekdays count Monday as 1, so 2020-08-03 gives 1 and Saturday 1899-12-30 gives 6. That last row
// also covers a date before 1970.
TEST(DateTimeTest, EncodeDecodeRoundTripsCalendarFields) {
  struct Case {
    int y, mo, d, h, mi, s, weekday;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 4}, {2020, 8, 3, 14, 5, 9, 1},    {2021, 1, 5, 9, 7, 3, 2},
      {2021, 3, 1, 9, 5, 3, 1}, {2000, 2, 29, 23, 59, 59, 2}, {1899, 12, 30, 0, 0, 0, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.y * 10000 + c.mo * 100 + c.d);
    const auto p = decodeDateTime(encodeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s));
    EXPECT_EQ(p.year, c.y);
    EXPECT_EQ(p.month, c.mo);
    EXPECT_EQ(p.day, c.d);
    EXPECT_EQ(p.hour, c.h);
    EXPECT_EQ(p.minute, c.mi);
    EXPECT_EQ(p.second, c.s);
    EXPECT_EQ(p.weekday, c.weekday);
  }
}

TEST(DateTimeTest, TimestampCountsLocalSecondsSince1970AndNeverLosesASecond) {
  EXPECT_EQ(toTimestamp(encodeDateTime(1970, 1, 1)), 0);
  EXPECT_EQ(toTimestamp(encodeDateTime(2021, 1, 5, 9, 7, 3)), 1609837623);
  // Every whole second of a day survives the trip through the fractional day count.
  const TDateTime day = encodeDateTime(2024, 6, 1);
  for (int s = 0; s < 86400; ++s) {
    // Most fractions s / 86400.0 have no exact binary form, so the sum can fall just below the
    // intended second. A bare truncation would then give s - 1, which this loop would catch.
    ASSERT_EQ(toTimestamp(day + s / 86400.0), toTimestamp(day) + s) << s;
  }
  // Truncation toward zero within a second.
  EXPECT_EQ(toTimestamp(encodeDateTime(1970, 1, 1) + 1.6 / 86400.0), 1);
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(encodeDateTime(2021, 1, 1, 12), 180);
  const auto t0 = currentTimestamp(clock);
  EXPECT_EQ(currentTimestamp(clock), t0);
  clock.advanceSeconds(11);
  EXPECT_EQ(currentTimestamp(clock), t0 + 11);
  EXPECT_EQ(clock.utcOffsetMinutes(), 180);
}

// Windows takes the zone from its own settings, not from TZ.
#ifndef _WIN32
TEST(ClockTest, SystemClockFollowsTimeZone) {
  ::setenv("TZ", "Europe/Moscow", 1);
  ::tzset();
  SystemClock clock;
  EXPECT_EQ(clock.utcOffsetMinutes(), 180);
  const auto local = currentTimestamp(clock);
  const auto utc = static_cast<std::int64_t>(::time(nullptr));
  // The two clocks are read one after the other, so a second may tick over in between; the
  // tolerance of 2 absorbs that.
  EXPECT_NEAR(static_cast<double>(local - utc), 3 * 3600.0, 2.0);
  ::unsetenv("TZ");
  ::tzset();
}
#endif  // _WIN32

TEST(ClockTest, SystemClockIsUtcPlusItsOwnOffset) {
  SystemClock clock;
  const auto utc = static_cast<std::int64_t>(::time(nullptr));
  const auto local = currentTimestamp(clock);
  EXPECT_NEAR(static_cast<double>(local - utc), clock.utcOffsetMinutes() * 60.0, 2.0);
  // UTC+14 is the largest offset in civil use.
  EXPECT_LE(std::abs(clock.utcOffsetMinutes()), 14 * 60);
}

TEST(PlatformTest, ExecutableDirEndsInSeparatorAndRandomBytesDiffer) {
  const auto dir = executableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(dir.find('\\'), std::string::npos);  // one separator everywhere, also on Windows
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string bytes(16, '\0');
    secureRandomBytes(bytes.data(), bytes.size());
    seen.insert(bytes);
  }
  // The set drops repeats, so two equal draws would leave fewer than 16 entries.
  EXPECT_EQ(seen.size(), 16u);
}

// Positions of a hash as the index reports them, sorted.
std::vector<std::size_t> positionsOf(const THashIndex& index, std::size_t hash) {
  // Sorting makes the result independent of the order in which forEach visits entries.
  std::vector<std::size_t> found;
  index.forEach(hash, [&](std::size_t at) { found.push_back(at); });
  std::sort(found.begin(), found.end());
  return found;
}

// Whatever the hashes (equal ones, ones that start at the same slot, ones that run into each
// other's probes) and however often the table grows, every position comes back for its own hash
// and for no other.
TEST(HashIndexTest, FindsEveryPositionOfAHashThroughGrowthAndCollisions) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below must capture nothing and return exactly
    // std::size_t.
    std::size_t (*hashOf)(std::size_t position);
  };
  // With "three per hash", positions 0, 1 and 2 share hash 0; with "same low bits", the lowest 20
  // bits are 5 for every position.
  const Case cases[] = {
      {"spread", [](std::size_t p) -> std::size_t { return p * 0x9E3779B97F4A7C15ULL; }},
      {"all equal", [](std::size_t) { return std::size_t{7}; }},
      {"three per hash", [](std::size_t p) { return p / 3; }},
      {"same low bits", [](std::size_t p) { return (p << 20) | 5; }},
      {"neighbours", [](std::size_t p) { return p; }},
      {"zero and its multiples", [](std::size_t p) { return (p % 4) << 12; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    THashIndex index;
    EXPECT_TRUE(positionsOf(index, 0).empty());
    std::map<std::size_t, std::vector<std::size_t>> expected;
    for (std::size_t p = 0; p < 300; ++p) {
      index.insert(c.hashOf(p), p);
      expected[c.hashOf(p)].push_back(p);
    }
    EXPECT_EQ(index.size(), 300u);
    for (const auto& [hash, positions] : expected) EXPECT_EQ(positionsOf(index, hash), positions);
    EXPECT_TRUE(positionsOf(index, 0xDEADBEEF).empty());
    index.clear();
    EXPECT_EQ(index.size(), 0u);
    for (const auto& [hash, positions] : expected) EXPECT_TRUE(positionsOf(index, hash).empty());
    // Inserting after clear() shows that the emptied index can be used again and brings back no
    // old positions.
    index.insert(c.hashOf(1), 1);
    EXPECT_EQ(positionsOf(index, c.hashOf(1)), std::vector<std::size_t>{1});
  }
}

}  // namespace
}  // namespace tilara
