// The brake on password guessing: failed logins from one client address, and failed logins for
// one login name, make the next attempt wait longer, up to a cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tilara {

class TLoginThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  struct TLimits {
    int freeFailures = 3;                           // failures that cost no wait
    Duration firstDelay = std::chrono::seconds(1);  // after the first failure past those
    Duration maxDelay = std::chrono::seconds(4);    // the delay doubles up to this
    std::chrono::minutes forgetAfter{15};  // a key without failures for this long starts afresh
    std::size_t maxKeys = 4096;            // per table (addresses, logins)
  };

  TLoginThrottle() = default;
  explicit TLoginThrottle(TLimits limits) : limits_(limits) {}

  // The wait before a failure count's next attempt: none for the free failures, then
  // firstDelay doubling with every failure up to maxDelay.
  [[nodiscard]] Duration delayAfter(int failures) const;

  // Reserves the turn of one attempt to log in as `login` from `address` at `now`: the moment
  // when it may verify the password (now, or later after recent failures of either key; attempts
  // from one address that arrive together are spaced out as if each failed). std::nullopt when
  // that moment lies more than maxDelay ahead (parallel guessers at one address): the attempt is
  // then refused without a verification. An attempt from an address without failures is never
  // refused and waits at most maxDelay.
  [[nodiscard]] std::optional<TimePoint> reserve(const std::string& address,
                                                 const std::string& login, TimePoint now);
  // The verification at `now` failed: both keys count one more failure.
  void failed(const std::string& address, const std::string& login, TimePoint now);
  // The verification succeeded: the login starts afresh. The address keeps its count, so a guesser
  // with an account of its own cannot wipe its record by logging in between guesses; only the turn
  // this attempt reserved for it is given back.
  void succeeded(const std::string& address, const std::string& login);

  // Keys tracked now in each table (for tests of the memory bound).
  [[nodiscard]] std::size_t addressCount() const;
  [[nodiscard]] std::size_t loginCount() const;

 private:
  struct TRecord {
    int failures = 0;
    TimePoint lastFailure{};
    TimePoint nextTurn{};  // no attempt of this key verifies before it
  };
  using TTable = std::map<std::string, TRecord>;

  // The record of `key`, made (and, when the table is full, room made) if missing; a record whose
  // last failure lies forgetAfter back starts afresh.
  TRecord& recordOf(TTable& table, const std::string& key, TimePoint now);

  const TLimits limits_{};
  mutable std::mutex mutex_;
  TTable addresses_;  // guarded by mutex_
  TTable logins_;     // guarded by mutex_
};

}  // namespace tilara
