/*
 * Checks the text helpers that HTTP code relies on: fixed-length dates, percent decoding,
 * searching from a position, replacing with a count, and upper-casing. Apart from the system clock
 * test, each test walks a table of inputs and expected results. The row is put in a trace and
 * checked with non-fatal expectations, so a failure names its row and the later rows still run.
 * Dates normally get their zone offset from a manual clock; one test changes the process time zone
 * instead.
 */
#include "http/textutils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace tilara {
namespace {

using namespace std::literals;

// The offset is subtracted before anything is formatted, so the weekday, month and year follow the
// shifted date: 20:30 on 31 December 2021 at -300 minutes becomes 01:30 on Saturday, 1 January
// 2022.
TEST(HttpDateTest, FormatsFixedLengthDateMovedToUTCByTheCurrentOffset) {
  struct Case {
    const char* what;
    TDateTime value;
    // When false, the offset is ignored: the first row passes 180 and the hour stays 14.
    bool toUTC;
    int offsetMinutes;
    const char* expected;
  } cases[] = {
      {"flag clear keeps the value", encodeDateTime(2020, 8, 3, 14, 5, 9), false, 180,
       "Mon, 03 Aug 2020 14:05:09 GMT"},
      {"UTC+3, same day", encodeDateTime(2020, 8, 3, 17, 5, 9), true, 180,
       "Mon, 03 Aug 2020 14:05:09 GMT"},
      {"UTC+3, back to the day before with its weekday", encodeDateTime(2020, 8, 4, 1, 0, 0), true,
       180, "Mon, 03 Aug 2020 22:00:00 GMT"},
      {"two-digit day and time fields", encodeDateTime(2021, 3, 1, 9, 5, 3), false, 0,
       "Mon, 01 Mar 2021 09:05:03 GMT"},
      {"west of UTC, forward into the next year", encodeDateTime(2021, 12, 31, 20, 30, 0), true,
       -300, "Sat, 01 Jan 2022 01:30:00 GMT"},
      {"half-hour offset across midnight", encodeDateTime(2021, 1, 1, 5, 29, 59), true, 330,
       "Thu, 31 Dec 2020 23:59:59 GMT"},
      {"Sunday", encodeDateTime(2020, 8, 9, 0, 0, 0), false, 0, "Sun, 09 Aug 2020 00:00:00 GMT"},
      {"last second of a day", encodeDateTime(2024, 2, 29, 23, 59, 59), false, 0,
       "Thu, 29 Feb 2024 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock's own time matches no row, so a result built from it instead of from the value
    // would fail.
    const ManualClock clock(encodeDateTime(2000, 1, 1), c.offsetMinutes);
    EXPECT_EQ(httpDate(c.value, c.toUTC, clock), c.expected);
  }
}

#ifndef _WIN32  // Windows takes its zone from its settings, not from TZ
// tzset has to follow setenv, before the clock is asked for its offset. The 330 minutes then turn
// 19:35:09 into 14:05:09.
TEST(HttpDateTest, SystemClockSuppliesTheZoneOffset) {
  ::setenv("TZ", "Asia/Kolkata", 1);  // UTC+5:30 all year, no daylight-saving time
  ::tzset();
  const SystemClock clock;
  // Non-fatal on purpose: an ASSERT would return on a mismatch and leave TZ set for later tests.
  EXPECT_EQ(httpDate(encodeDateTime(2020, 8, 3, 19, 35, 9), true, clock),
            "Mon, 03 Aug 2020 14:05:09 GMT");
  ::unsetenv("TZ");
  ::tzset();
}
#endif

// UTF-8 is checked on the decoded bytes, so a character may be spread over several escapes. A
// single hex digit is accepted only at the end of the input: "%4" gives byte 4. An escaped NUL is
// kept, while a raw one ends the input.
TEST(UrlDecodeTest, DecodesEscapesAndPlusAndRepairsUTF8) {
  struct Case {
    std::string_view input;
    // Owned, because the "\0x"s row builds a temporary string that a view would outlive.
    std::string expected;
  } cases[] = {
      {"", ""},
      {"%41%42", "AB"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%E2%82%Ac", "\xE2\x82\xAC"},
      {"a+b", "a b"},
      {"%2B", "+"},
      {"100%25", "100%"},
      {"%4", "\x04"},
      {"ab%4", "ab\x04"},
      {"%00x", "\0x"s},
      {"%C3%A9", "\xC3\xA9"},
      {"\xC3\xA9 raw", "\xC3\xA9 raw"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%F4%8F%BF%BF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      {"%EF%BF%BF", "\xEF\xBF\xBF"},
      // The input ends at its first NUL, even before a bad escape.
      {"a\0%zz"sv, "a"},
      // Invalid UTF-8 becomes '?', one per broken sequence.
      {"%FF", "?"},
      {"\xFF", "?"},
      {"%C3", "?"},
      {"x%C3", "x?"},
      {"%80", "?"},
      {"%80%80a", "??a"},
      {"%C0%80", "?"},
      {"%C1%BF", "?"},
      {"%E0%80%80", "?"},
      {"%F0%80%80%80", "?"},
      {"%ED%A0%80", "?"},
      {"%ED%BF%BF", "?"},
      {"%F4%90%80%80", "?"},
      {"%F7%BF%BF%BF", "?"},
      {"%F8%88%80%80%80", "?????"},
      {"%E2%82A", "?A"},
      {"%E2%E2%82%AC", "?\xE2\x82\xAC"},
      {"%F0%9F%98", "?"},
      {"%C3%A9%C3", "\xC3\xA9?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(urlDecode(c.input), c.expected);
  }
}

// "%4g" fails although a final "%4" decodes, and the signed rows rule out a number parser that
// accepts "-1". The last row is cut at its NUL, which leaves a bare percent sign.
TEST(UrlDecodeTest, BadPercentEscapeRaisesConversionError) {
  const std::string_view cases[] = {
      "100%", "%", "%G1", "%-1", "%4g", "%+1", "%%41", "a=1&b=%", "a%\0b"sv,
  };
  for (std::string_view input : cases) {
    SCOPED_TRACE(std::string(input));
    // Caught by hand so that the message can be checked as well as the type.
    try {
      (void)urlDecode(input);
      ADD_FAILURE() << "no error raised";
    } catch (const EConvertError& e) {
      EXPECT_NE(std::string(e.what()).find("percent escape"), std::string::npos) << e.what();
    }
  }
}

// Positions count from 1 and 0 means not found. A start below 1 finds nothing rather than being
// raised to 1. Empty text matches at the start itself, up to one past the end: 4 in "abc", but not
// 5.
TEST(PosFromTest, FindsFirstOccurrenceAtOrAfterStart) {
  struct Case {
    std::string_view sub, text;
    int start, expected;
  } cases[] = {
      {"ab", "xabab", 3, 4}, {"ab", "xabab", 5, 0},  {"ab", "xabab", 1, 2},  {"ab", "xabab", 4, 4},
      {"ab", "xabab", 6, 0}, {"ab", "xabab", 99, 0}, {"c", "abc", 3, 3},     {"abcd", "abc", 1, 0},
      {"x", "", 1, 0},       {"", "abc", 2, 2},      {"", "abc", 4, 4},      {"", "abc", 5, 0},
      {"", "", 1, 1},        {"ab", "xabab", 0, 0},  {"ab", "xabab", -3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sub) + " in " + std::string(c.text) + " from " +
                 std::to_string(c.start));
    EXPECT_EQ(posFrom(c.sub, c.text, c.start), c.expected);
  }
}

// The search resumes after the inserted text, so "a" to "aa" ends after two replacements in "aXa".
// Matches don't overlap: "aaa" loses its first pair and keeps the last "a". An empty search text
// changes nothing.
TEST(ReplaceAllTest, ReplacesLeftToRightWithoutSearchingInsertedText) {
  struct Case {
    std::string_view text, from, to;
    std::string expected;
    int count;
  } cases[] = {
      {"a\"b\"c", "\"", "\\\"", "a\\\"b\\\"c", 2},
      {"aaa", "aa", "b", "ba", 1},
      {"aaaa", "aa", "b", "bb", 2},
      {"abc", "x", "y", "abc", 0},
      {"abc", "", "y", "abc", 0},
      {"", "a", "b", "", 0},
      {"aXa", "a", "aa", "aaXaa", 2},
      {"abab", "ab", "", "", 2},
      {"ab", "ab", "xyz", "xyz", 1},
      {"\\\"", "\\", "\\\\", "\\\\\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.from) + " -> " + std::string(c.to));
    // No valid count is -1, so the rows expecting 0 also prove that the count is written when
    // nothing matches.
    int count = -1;
    EXPECT_EQ(replaceAll(c.text, c.from, c.to, count), c.expected);
    EXPECT_EQ(count, c.count);
  }
}

// The second row holds the characters just outside a-z and A-Z, to catch range checks that are off
// by one. Bytes above 127 stay as they are, whether valid UTF-8 or not.
TEST(UpperCaseAZTest, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view input, expected;
  } cases[] = {
      {"content-type", "CONTENT-TYPE"},
      {"Az09{`@[", "AZ09{`@["},
      {"\xC3\xA9t\xE9", "\xC3\xA9T\xE9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(upperCaseAZ(c.input), c.expected);
  }
}

}  // namespace
}  // namespace tilara
