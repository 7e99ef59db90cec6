// A few threads for the work that may block (a password check, a durable file write), so that an
// event loop never waits for it: the loop hands the work over and is told when it is done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tilara {

class TBlockingPool {
 public:
  using TTask = std::function<void()>;
  // `threads` workers (at least 1). Throws std::system_error when none can be started.
  explicit TBlockingPool(std::size_t threads);
  // Runs the tasks already handed over, then ends the workers and waits for them.
  ~TBlockingPool();
  TBlockingPool(const TBlockingPool&) = delete;
  TBlockingPool& operator=(const TBlockingPool&) = delete;

  // Runs `task` on a worker, in the order handed over; a task that throws ends only itself.
  void submit(TTask task);

 private:
  struct TShared {
    std::mutex mutex;
    std::condition_variable work;
    std::deque<TTask> tasks;  // guarded by mutex
    bool closing = false;     // guarded by mutex
    std::size_t running = 0;  // guarded by mutex: workers that have not ended
    std::condition_variable ended;
  };
  static void workerBody(const std::shared_ptr<TShared>& shared);

  std::shared_ptr<TShared> shared_;
};

}  // namespace tilara
