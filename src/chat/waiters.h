// Requests that wait for something that happens to a key: waiting polls for a message to their
// user (grouped by session, a few per session), synchronous transmits for the delivery of their
// message. A waiter is woken when its key is, when a newer one of its group pushes it out, or when
// the server stops. A waiter is a callback, so it can wake a thread or a connection's loop alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tilara {

class TWaiters {
 public:
  // Why a waiter was woken.
  enum class TReason {
    Message,     // its key was woken: a message for its user was stored, or its message delivered
    Superseded,  // its group started one waiter too many; the oldest gives way
    Stopped,     // the server stops
  };
  // Called once, with no lock of this object held, on the thread that woke the waiter.
  using TWake = std::function<void(TReason)>;

  // `perGroup`: the waiters one group may keep at once; 0 for no bound.
  explicit TWaiters(std::size_t perGroup = 0) : perGroup_(perGroup) {}

  // Registers a waiter for `key` in `group`; returns its id, with which remove() takes it back.
  // When the group already holds perGroup waiters, its oldest is woken with Superseded. While
  // released, `wake` is called at once with Stopped (and 0 is returned).
  std::uint64_t add(const std::string& key, const std::string& group, TWake wake);
  // Takes a waiter back without waking it; false when it has already been woken (or never was).
  bool remove(std::uint64_t id);
  // Wakes every waiter for `key` with Message.
  void wake(const std::string& key);
  // Wakes every waiter with Stopped and wakes later ones at once, until resume.
  void release();
  void resume();

  [[nodiscard]] std::size_t count() const;

 private:
  struct TWaiter {
    std::string key;
    std::string group;
    TWake wake;
  };
  // Removes and returns the waiter; the caller wakes it after the lock.
  TWake take(std::map<std::uint64_t, TWaiter>::iterator it);

  const std::size_t perGroup_;
  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 1;                           // guarded by mutex_
  std::map<std::uint64_t, TWaiter> waiters_;           // guarded by mutex_; ids grow with age
  std::multimap<std::string, std::uint64_t> byKey_;    // guarded by mutex_
  std::multimap<std::string, std::uint64_t> byGroup_;  // guarded by mutex_
  bool released_ = false;                              // guarded by mutex_
};

}  // namespace tilara
