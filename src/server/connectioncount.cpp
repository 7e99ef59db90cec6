// The count of connections being served, and what they keep alive.
#include "server/connectioncount.h"

#include <utility>

namespace tilara {

TConnectionCount::TTicket::TTicket(std::shared_ptr<TConnectionCount> count)
    : count_(std::move(count)) {
  std::lock_guard lock(count_->mutex_);
  ++count_->running_;
}

TConnectionCount::TTicket::~TTicket() {
  if (!count_) return;
  // What the last connection kept alive goes before the count says idle: whoever waits for the
  // count finds it gone.
  std::shared_ptr<void> released;
  {
    std::lock_guard lock(count_->mutex_);
    if (count_->running_ == 1) released = std::move(count_->held_);
  }
  released.reset();
  std::lock_guard lock(count_->mutex_);
  if (--count_->running_ == 0) count_->idle_.notify_all();
}

int TConnectionCount::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool TConnectionCount::waitIdle(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, bound, [this] { return running_ == 0; });
}

void TConnectionCount::holdWhileBusy(std::shared_ptr<void> keep) {
  std::lock_guard lock(mutex_);
  // With none running, `keep` is let go on return, after the lock.
  if (running_ > 0) held_ = std::move(keep);
}

}  // namespace tilara
