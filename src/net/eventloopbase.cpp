// The timers, posted work and stop that the event loop implementations share.
#include "net/eventloopbase.h"

#include <utility>

namespace tilara {

// Keeps timers ordered by due time, with an index from id to entry so that cancelling needs no
// search. Timers are touched without a lock, on the loop's thread; posted work and the stop flag
// go through postedMutex_, then wake the wait. waitMs bounds that wait and runDue runs what has
// come due.
TEventLoop::TTimerId TEventLoopBase::addTimer(TTimePoint when, TTask task) {
  const TTimerId id = nextTimer_++;
  const auto at = timers_.emplace(when, TTimer{id, std::move(task)});
  timerIndex_.emplace(id, at);
  return id;
}

void TEventLoopBase::cancelTimer(TTimerId id) {
  const auto it = timerIndex_.find(id);
  if (it == timerIndex_.end()) return;
  timers_.erase(it->second);
  timerIndex_.erase(it);
}

void TEventLoopBase::post(TTask task) {
  {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(task));
  }
  wake();
}

void TEventLoopBase::stop() {
  {
    std::lock_guard lock(postedMutex_);
    stopping_ = true;
  }
  wake();
}

bool TEventLoopBase::stopping() {
  std::lock_guard lock(postedMutex_);
  return stopping_;
}

int TEventLoopBase::waitMs() {
  {
    std::lock_guard lock(postedMutex_);
    if (!posted_.empty()) return 0;
  }
  if (timers_.empty()) return -1;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
  // timer is due.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first -
                                                                 std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(left.count());
}

void TEventLoopBase::runDue() {
  const auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    // Moved out and erased before the call, since the task may add or cancel timers itself.
    TTask task = std::move(timers_.begin()->second.task);
    timerIndex_.erase(timers_.begin()->second.id);
    timers_.erase(timers_.begin());
    task();
  }
  std::vector<TTask> tasks;
  {
    std::lock_guard lock(postedMutex_);
    // Swapped out so that tasks run unlocked and may post again; what they post waits for the next
    // runDue.
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

}  // namespace tilara
