// The brake on password guessing, on a clock the test moves: free failures, a doubling wait up to
// the cap, parallel attempts spaced or refused, success and forgetting, and the memory bound.
#include "chat/loginthrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tilara {
namespace {

using namespace std::chrono_literals;
using TimePoint = TLoginThrottle::TimePoint;

const TimePoint kStart = TimePoint() + 1000h;

TEST(LoginThrottleTest, DelayIsFreeThenDoublesUpToTheCap) {
  const TLoginThrottle throttle;
  const struct {
    int failures;
    TLoginThrottle::Duration delay;
  } cases[] = {{0, 0s}, {1, 0s}, {2, 0s}, {3, 1s}, {4, 2s}, {5, 4s}, {6, 4s}, {1000, 4s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(throttle.delayAfter(c.failures), c.delay);
  }
}

// One guesser that tries again the moment it may: the waits it gets, attempt by attempt.
TEST(LoginThrottleTest, OneGuesserWaitsLongerAfterEachFailureUpToTheCap) {
  TLoginThrottle throttle;
  TimePoint now = kStart;
  const TLoginThrottle::Duration expected[] = {0s, 0s, 0s, 1s, 2s, 4s, 4s, 4s};
  for (const auto wait : expected) {
    const auto turn = throttle.reserve("192.0.2.7", "anna", now);
    ASSERT_TRUE(turn.has_value());
    EXPECT_EQ(*turn - now, wait);
    now = *turn + 200ms;  // the verification
    throttle.failed("192.0.2.7", "anna", now);
  }
  // Ten minutes of guessing at the cap: at most one guess per 4.2 s.
  int guesses = 0;
  for (const TimePoint end = now + 10min; now < end; ++guesses) {
    const auto turn = throttle.reserve("192.0.2.7", "anna", now);
    ASSERT_TRUE(turn.has_value());
    now = *turn + 200ms;
    throttle.failed("192.0.2.7", "anna", now);
  }
  EXPECT_LE(guesses, 600 / 4);
}

TEST(LoginThrottleTest, EitherKeyAloneSlowsTheAttempt) {
  const struct {
    const char* address;
    const char* login;
    TLoginThrottle::Duration wait;
  } cases[] = {
      {"192.0.2.1", "someone", 2s},   // the address failed four times
      {"192.0.2.50", "boris", 4s},    // the login failed five times
      {"192.0.2.1", "boris", 4s},     // both: the longer of the two
      {"192.0.2.50", "someone", 0s},  // neither
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.login);
    TLoginThrottle throttle;
    for (int i = 0; i < 4; ++i) throttle.failed("192.0.2.1", "anna-" + std::to_string(i), kStart);
    for (int i = 0; i < 5; ++i) throttle.failed("192.0.2.10" + std::to_string(i), "boris", kStart);
    const auto turn = throttle.reserve(c.address, c.login, kStart);
    ASSERT_TRUE(turn.has_value());
    EXPECT_EQ(*turn - kStart, c.wait);
  }
}

TEST(LoginThrottleTest, ParallelAttemptsAreSpacedAndThoseBeyondTheCapRefused) {
  TLoginThrottle throttle;
  for (int i = 0; i < 3; ++i) throttle.failed("192.0.2.7", "anna", kStart);
  // Sixteen guessers at once: each gets a turn one second after the one before, until the turn
  // would lie beyond the cap; the rest are refused without a verification.
  int admitted = 0;
  TimePoint last = kStart;
  for (int i = 0; i < 16; ++i) {
    const auto turn = throttle.reserve("192.0.2.7", "anna", kStart);
    if (!turn) continue;
    ++admitted;
    EXPECT_GE(*turn, last);
    last = *turn;
  }
  EXPECT_EQ(admitted, 2);  // at 1 s, then 2 s later; the next, at 5 s, would pass the cap
  EXPECT_EQ(last - kStart, 3s);
}

TEST(LoginThrottleTest, GuessersElsewhereSlowALoginButCannotLockItsOwnerOut) {
  TLoginThrottle throttle;
  for (int i = 0; i < 6; ++i) throttle.failed("192.0.2." + std::to_string(i), "anna", kStart);
  // Sixteen addresses at once: each waits the login's delay, none is refused.
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(throttle.reserve("198.51.100." + std::to_string(i), "anna", kStart), kStart + 4s);
  }
  // The owner, from an address without failures, likewise.
  EXPECT_EQ(throttle.reserve("203.0.113.5", "anna", kStart + 1s), kStart + 4s);
}

TEST(LoginThrottleTest, SuccessFreesTheLoginButNotTheAddress) {
  TLoginThrottle throttle;
  for (int i = 0; i < 4; ++i) throttle.failed("192.0.2.7", "anna", kStart);
  const TimePoint later = kStart + 10s;
  ASSERT_EQ(throttle.reserve("192.0.2.7", "anna", later), later);
  throttle.succeeded("192.0.2.7", "anna");
  // The login is free again from anywhere; the guessing address still has its four failures.
  EXPECT_EQ(throttle.reserve("192.0.2.99", "anna", later), later);
  throttle.failed("192.0.2.7", "anna", later);
  EXPECT_EQ(throttle.reserve("192.0.2.7", "nobody", later), later + 4s);
}

TEST(LoginThrottleTest, FailuresAreForgottenAfterAQuietSpell) {
  const struct {
    std::chrono::minutes quiet;
    TLoginThrottle::Duration nextWait;
  } cases[] = {{14min, 4s}, {16min, 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quiet.count());
    TLoginThrottle throttle;
    for (int i = 0; i < 10; ++i) throttle.failed("192.0.2.7", "anna", kStart);
    const TimePoint back = kStart + c.quiet;
    ASSERT_EQ(throttle.reserve("192.0.2.7", "anna", back), back);  // the last wait is long over
    throttle.failed("192.0.2.7", "anna", back);
    EXPECT_EQ(throttle.reserve("192.0.2.7", "anna", back), back + c.nextWait);
  }
}

TEST(LoginThrottleTest, TablesStayWithinTheirBoundAndKeepTheLatestFailures) {
  TLoginThrottle::TLimits limits;
  limits.maxKeys = 64;
  TLoginThrottle throttle(limits);
  TimePoint now = kStart;
  const auto flood = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      now += 1ms;
      const std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      throttle.failed(address, "guess-" + std::to_string(i), now);
    }
  };
  flood(0, 1000);
  EXPECT_EQ(throttle.addressCount(), 64u);
  EXPECT_EQ(throttle.loginCount(), 64u);
  now += 1ms;
  for (int i = 0; i < 4; ++i) throttle.failed("192.0.2.7", "anna", now);
  // Newer failures fill the table again: the oldest go, the guesser's record stays.
  flood(1000, 62);
  EXPECT_EQ(throttle.addressCount(), 64u);
  EXPECT_EQ(throttle.reserve("192.0.2.7", "someone", now), now - 62ms + 2s);
  EXPECT_EQ(throttle.reserve("192.0.2.99", "anna", now), now - 62ms + 2s);
  EXPECT_EQ(throttle.loginCount(), 64u);
}

}  // namespace
}  // namespace tilara
