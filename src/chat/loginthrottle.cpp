// Failure counts per address and per login with a growing wait; two bounded tables under a lock
// of their own that no one holds while waiting.
#include "chat/loginthrottle.h"

#include <algorithm>

namespace tilara {

TLoginThrottle::Duration TLoginThrottle::delayAfter(int failures) const {
  if (failures < limits_.freeFailures) return Duration::zero();
  Duration delay = limits_.firstDelay;
  for (int i = limits_.freeFailures; i < failures && delay < limits_.maxDelay; ++i) delay *= 2;
  return std::min(delay, limits_.maxDelay);
}

TLoginThrottle::TRecord& TLoginThrottle::recordOf(TTable& table, const std::string& key,
                                                  TimePoint now) {
  const auto found = table.find(key);
  if (found != table.end()) {
    TRecord& record = found->second;
    if (record.failures > 0 && now - record.lastFailure >= limits_.forgetAfter &&
        record.nextTurn <= now) {
      record = TRecord{};
    }
    return record;
  }
  if (table.size() >= limits_.maxKeys) {
    // Forgotten records go first; when none is, the one that failed longest ago. Filling the
    // table costs a guesser a verification per key, and its own address slows it down meanwhile.
    std::erase_if(table, [&](const auto& entry) {
      return now - entry.second.lastFailure >= limits_.forgetAfter && entry.second.nextTurn <= now;
    });
    if (table.size() >= limits_.maxKeys) {
      table.erase(std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.lastFailure < b.second.lastFailure;
      }));
    }
  }
  return table[key];
}

std::optional<TLoginThrottle::TimePoint> TLoginThrottle::reserve(const std::string& address,
                                                                 const std::string& login,
                                                                 TimePoint now) {
  std::lock_guard lock(mutex_);
  TRecord& byAddress = recordOf(addresses_, address, now);
  TRecord& byLogin = recordOf(logins_, login, now);
  const TimePoint turn = std::max({now, byAddress.nextTurn, byLogin.nextTurn});
  if (turn - now > limits_.maxDelay) return std::nullopt;
  // The attempts from this address that wait behind this one are spaced as if it fails. A login's
  // turns are not reserved: guessers elsewhere could otherwise take every turn and lock its owner
  // out, whose attempt now waits at most the cap after the last failure.
  byAddress.nextTurn = turn + delayAfter(byAddress.failures + 1);
  return turn;
}

void TLoginThrottle::failed(const std::string& address, const std::string& login, TimePoint now) {
  std::lock_guard lock(mutex_);
  for (TRecord* record : {&recordOf(addresses_, address, now), &recordOf(logins_, login, now)}) {
    ++record->failures;
    record->lastFailure = now;
    record->nextTurn = std::max(record->nextTurn, now + delayAfter(record->failures));
  }
}

void TLoginThrottle::succeeded(const std::string& address, const std::string& login) {
  std::lock_guard lock(mutex_);
  logins_.erase(login);
  if (const auto found = addresses_.find(address); found != addresses_.end()) {
    TRecord& record = found->second;
    record.nextTurn = record.lastFailure + delayAfter(record.failures);
  }
}

std::size_t TLoginThrottle::addressCount() const {
  std::lock_guard lock(mutex_);
  return addresses_.size();
}

std::size_t TLoginThrottle::loginCount() const {
  std::lock_guard lock(mutex_);
  return logins_.size();
}

}  // namespace tilara
