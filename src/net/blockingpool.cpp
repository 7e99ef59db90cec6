// The blocking pool's workers: they take tasks in order until the pool closes and none is left.
#include "net/blockingpool.h"

#include <openssl/crypto.h>

#include <system_error>
#include <thread>
#include <utility>

namespace tilara {

TBlockingPool::TBlockingPool(std::size_t threads) : shared_(std::make_shared<TShared>()) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    try {
      std::thread([shared = shared_] { workerBody(shared); }).detach();
      std::lock_guard lock(shared_->mutex);
      ++shared_->running;
    } catch (const std::system_error&) {
      if (i == 0) throw;
      break;
    }
  }
}

TBlockingPool::~TBlockingPool() {
  std::unique_lock lock(shared_->mutex);
  shared_->closing = true;
  shared_->work.notify_all();
  shared_->ended.wait(lock, [&] { return shared_->running == 0; });
}

void TBlockingPool::submit(TTask task) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->tasks.push_back(std::move(task));
  }
  shared_->work.notify_one();
}

void TBlockingPool::workerBody(const std::shared_ptr<TShared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->work.wait(lock, [&] { return shared->closing || !shared->tasks.empty(); });
    if (shared->tasks.empty()) break;
    TTask task = std::move(shared->tasks.front());
    shared->tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // One task's failure is its own.
    }
    task = nullptr;  // what it holds goes before the pool may end
    lock.lock();
  }
  lock.unlock();
  OPENSSL_thread_stop();
  lock.lock();
  --shared->running;
  shared->ended.notify_all();
}

}  // namespace tilara
