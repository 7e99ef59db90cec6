// The registry of waiting requests, by key and by group.
#include "chat/waiters.h"

#include <utility>
#include <vector>

namespace tilara {

namespace {

// Many waiters can share one key or group, so the id picks the single pair to drop from the range.
void eraseEntry(std::multimap<std::string, std::uint64_t>& index, const std::string& key,
                std::uint64_t id) {
  const auto [first, last] = index.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      index.erase(it);
      return;
    }
  }
}

}  // namespace

// Needs mutex_ held and a valid iterator. The index entries go first, since their key and group
// are read from the record erased last.
TWaiters::TWake TWaiters::take(std::map<std::uint64_t, TWaiter>::iterator it) {
  eraseEntry(byKey_, it->second.key, it->first);
  eraseEntry(byGroup_, it->second.group, it->first);
  TWake wake = std::move(it->second.wake);
  waiters_.erase(it);
  return wake;
}

std::uint64_t TWaiters::add(const std::string& key, const std::string& group, TWake wake) {
  TWake pushedOut;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!released_) {
      if (perGroup_ > 0) {
        const auto [first, last] = byGroup_.equal_range(group);
        std::size_t held = 0;
        // Ids start at 1, so 0 can mean that none has been seen yet.
        std::uint64_t oldest = 0;
        for (auto it = first; it != last; ++it) {
          ++held;
          if (oldest == 0 || it->second < oldest) oldest = it->second;
        }
        // With perGroup_ 2 and ids 5 and 8 held, 5 leaves and the new waiter makes two again.
        if (held >= perGroup_) pushedOut = take(waiters_.find(oldest));
      }
      id = nextId_++;
      waiters_.emplace(id, TWaiter{key, group, std::move(wake)});
      byKey_.emplace(key, id);
      byGroup_.emplace(group, id);
    }
  }
  // Runs after the lock is dropped, so a callback may call this object again without deadlock.
  if (pushedOut) pushedOut(TReason::Superseded);
  // The id stays 0 only when released, and then wake was not moved from.
  if (id == 0) wake(TReason::Stopped);
  return id;
}

bool TWaiters::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = waiters_.find(id);
  // False can also mean that the callback is still about to run on another thread.
  if (it == waiters_.end()) return false;
  (void)take(it);  // destroyed under the lock: a wake that is never called
  return true;
}

void TWaiters::wake(const std::string& key) {
  std::vector<TWake> woken;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = byKey_.equal_range(key);
    // Ids are copied first because take() erases the byKey_ entries being walked.
    std::vector<std::uint64_t> ids;
    for (auto it = first; it != last; ++it) ids.push_back(it->second);
    for (const std::uint64_t id : ids) woken.push_back(take(waiters_.find(id)));
  }
  for (auto& wake : woken) wake(TReason::Message);
}

void TWaiters::release() {
  std::vector<TWake> woken;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock that drains the map, so a concurrent add() is either drained here or sees
    // the flag.
    released_ = true;
    while (!waiters_.empty()) woken.push_back(take(waiters_.begin()));
  }
  for (auto& wake : woken) wake(TReason::Stopped);
}

void TWaiters::resume() {
  std::lock_guard lock(mutex_);
  released_ = false;
}

std::size_t TWaiters::count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace tilara
