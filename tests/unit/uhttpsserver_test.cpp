// The reply's Date header form and the listener's OPENSSL_CONF rule.
#include "server/uhttpsserver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace tilara {
namespace {

TEST(DateHeaderTest, LocalTimeWithItsOffset) {
  struct Case {
    TDateTime local;
    int offsetMinutes;
    const char* expected;
  };
  const Case cases[] = {
      {encodeDateTime(2021, 1, 5, 9, 7, 3), 180, "Tue, 5 Jan 2021 09:07:03 +0300"},
      {encodeDateTime(2020, 12, 31, 23, 59, 59), 0, "Thu, 31 Dec 2020 23:59:59 +0000"},
      {encodeDateTime(2024, 2, 29, 0, 0, 0), -330, "Thu, 29 Feb 2024 00:00:00 -0530"},
      {encodeDateTime(2023, 7, 16, 12, 30, 5), -60, "Sun, 16 Jul 2023 12:30:05 -0100"},
      {encodeDateTime(2025, 11, 22, 18, 4, 9), 345, "Sat, 22 Nov 2025 18:04:09 +0545"},
      {encodeDateTime(2026, 12, 16, 10, 0, 0), 840, "Wed, 16 Dec 2026 10:00:00 +1400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(dateHeaderValue(c.local, c.offsetMinutes), c.expected);
  }
}

std::optional<std::string> env(const char* name) {
  const char* value = ::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(OpenSSLConfTest, SetOnlyWhenAbsentOrEmpty) {
  struct Case {
    const char* name;
    const char* preset;     // value of OPENSSL_CONF before, null: unset
    const char* lowerCase;  // value of openssl_conf before, null: unset
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"absent", nullptr, nullptr, "/cfg/openssl.cnf"},
      {"empty", "", nullptr, "/cfg/openssl.cnf"},
      {"already set", "/etc/other.cnf", nullptr, "/etc/other.cnf"},
      // The name is matched without regard to case.
      {"set in another letter case", nullptr, "/etc/lower.cnf", std::nullopt},
      {"empty in another letter case", nullptr, "", "/cfg/openssl.cnf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("OPENSSL_CONF");
    ::unsetenv("openssl_conf");
    if (c.preset) ::setenv("OPENSSL_CONF", c.preset, 1);
    if (c.lowerCase) ::setenv("openssl_conf", c.lowerCase, 1);
    prepareOpenSSLConf("/cfg/openssl.cnf");
    EXPECT_EQ(env("OPENSSL_CONF"), c.after);
    // A second listener with another value changes nothing once it is set.
    prepareOpenSSLConf("/cfg/second.cnf");
    EXPECT_EQ(env("OPENSSL_CONF"), c.after);
  }
  ::unsetenv("openssl_conf");
}

}  // namespace
}  // namespace tilara
