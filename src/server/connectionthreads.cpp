// Reused connection threads. A thread that starts and ends per connection pays each time for its
// stack (mapped, and on exit given back with a TLB shootdown on every core) and for OpenSSL's
// per-thread random generators, which it seeds on its first handshake and frees at its end.
#include "server/connectionthreads.h"

#include <openssl/crypto.h>

#include <thread>

namespace tilara {

TConnectionThreads::TConnectionThreads(std::chrono::milliseconds idleLifetime)
    : shared_(std::make_shared<TShared>()) {
  shared_->idleLifetime = idleLifetime;
}

namespace {
// An idle thread needs only to wake up and end; the bound only keeps a stop from hanging.
constexpr auto kIdleEndBound = std::chrono::seconds(5);
}  // namespace

TConnectionThreads::~TConnectionThreads() {
  std::unique_lock lock(shared_->mutex);
  shared_->closing = true;
  shared_->leaving = shared_->idle.size();
  for (const auto& slot : shared_->idle) slot->wake.notify_one();
  shared_->idle.clear();
  shared_->left.wait_for(lock, kIdleEndBound, [&] { return shared_->leaving == 0; });
}

std::size_t TConnectionThreads::threadCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

std::size_t TConnectionThreads::idleCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

void TConnectionThreads::runJob(std::unique_ptr<TJob> job) {
  std::shared_ptr<TSlot> slot;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->idle.empty()) {
      // The thread that waited least: its stack and caches are the warmest.
      slot = std::move(shared_->idle.back());
      shared_->idle.pop_back();
      slot->job = std::move(job);
    } else {
      ++shared_->threads;
    }
  }
  if (slot) {
    slot->wake.notify_one();
    return;
  }
  try {
    std::thread([shared = shared_, job = std::move(job)]() mutable {
      threadBody(shared, std::move(job));
    }).detach();
  } catch (...) {
    std::lock_guard lock(shared_->mutex);
    --shared_->threads;
    throw;
  }
}

void TConnectionThreads::threadBody(const std::shared_ptr<TShared>& shared,
                                    std::unique_ptr<TJob> job) {
  const auto slot = std::make_shared<TSlot>();
  bool leftAtClose = false;
  std::unique_lock lock(shared->mutex, std::defer_lock);
  for (;;) {
    job->run();
    // Whatever the job holds (its connection, its place in a count) goes before the thread waits.
    job.reset();
    lock.lock();
    if (shared->closing) break;
    shared->idle.push_back(slot);
    slot->wake.wait_for(lock, shared->idleLifetime,
                        [&] { return slot->job != nullptr || shared->closing; });
    if (!slot->job) {
      // Timed out or closing: whoever hands out jobs must no longer see this slot.
      std::erase(shared->idle, slot);
      leftAtClose = shared->closing;
      break;
    }
    job = std::move(slot->job);
    lock.unlock();
  }
  lock.unlock();
  // OpenSSL frees this thread's state (random generators, error queue) only at the thread's very
  // end; freed here, it is gone before the close that waits for this thread returns.
  OPENSSL_thread_stop();
  lock.lock();
  --shared->threads;
  if (leftAtClose && --shared->leaving == 0) shared->left.notify_all();
}

}  // namespace tilara
