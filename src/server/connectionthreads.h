// The operating-system threads that connections run on: every connection still gets a thread of
// its own for its whole exchange, but a thread whose exchange has ended waits a while for the next
// connection instead of ending, because a new thread per connection costs more than its request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace tilara {

class TConnectionThreads {
 public:
  // A thread that has had nothing to run for `idleLifetime` ends.
  explicit TConnectionThreads(std::chrono::milliseconds idleLifetime = std::chrono::seconds(10));
  // Idle threads end, and are waited for (briefly), so that a program that ends right after
  // leaves no thread behind; busy ones end by themselves once their job has run.
  ~TConnectionThreads();
  TConnectionThreads(const TConnectionThreads&) = delete;
  TConnectionThreads& operator=(const TConnectionThreads&) = delete;

  // Runs `job` on an idle thread, or on a new one when none is idle: a job never waits for another
  // job, and the number of threads is not limited. The job is destroyed on its thread right after
  // it has run, before that thread takes the next one. Throws std::system_error when no thread
  // can be made; the job has then been destroyed without running.
  template <class F>
  void run(F&& job) {
    runJob(std::make_unique<TJobOf<std::decay_t<F>>>(std::forward<F>(job)));
  }

  // Threads that exist, and those of them that wait for a job.
  [[nodiscard]] std::size_t threadCount() const;
  [[nodiscard]] std::size_t idleCount() const;

 private:
  struct TJob {
    virtual ~TJob() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct TJobOf final : TJob {
    explicit TJobOf(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  // An idle thread's mailbox. Shared, so that a job can be announced after the lock is released
  // (the woken thread then finds the lock free) even if that thread has ended meanwhile.
  struct TSlot {
    std::condition_variable wake;
    std::unique_ptr<TJob> job;  // guarded by TShared::mutex
  };
  // Outlives this object while threads still use it.
  struct TShared {
    std::mutex mutex;
    std::vector<std::shared_ptr<TSlot>> idle;  // guarded by mutex; the last one waited least
    std::size_t threads = 0;                   // guarded by mutex
    bool closing = false;                      // guarded by mutex
    std::size_t leaving = 0;       // guarded by mutex: idle at the close and not yet ended
    std::condition_variable left;  // notified as each of those ends
    std::chrono::milliseconds idleLifetime;
  };

  void runJob(std::unique_ptr<TJob> job);
  static void threadBody(const std::shared_ptr<TShared>& shared, std::unique_ptr<TJob> job);

  std::shared_ptr<TShared> shared_;
};

}  // namespace tilara
