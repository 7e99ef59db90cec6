// Reused connection threads: a finished thread takes the next job, simultaneous jobs never wait for
// each other, idle threads end, and a job's belongings are released before its thread waits again.
#include "server/connectionthreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tilara {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds; the bound only catches a hang.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate that jobs wait at until it is opened (or the bound passes).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool wait(std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, bound, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(ConnectionThreadsTest, SequentialJobsReuseOneThread) {
  TConnectionThreads threads;
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    threads.run([&] {
      std::lock_guard lock(mutex);
      seen.insert(std::this_thread::get_id());
      ++ran;
    });
    ASSERT_TRUE(eventually([&] { return ran == i + 1 && threads.idleCount() == 1; }));
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(threads.threadCount(), 1u);
}

TEST(ConnectionThreadsTest, SimultaneousJobsEachGetTheirOwnThread) {
  // Every job waits until all of them run: if one job waited for another, none would finish.
  constexpr int kJobs = 16;
  TConnectionThreads threads;
  std::mutex mutex;
  std::condition_variable allStarted;
  int started = 0;
  std::set<std::thread::id> seen;
  std::atomic<int> finished{0}, sawAll{0};
  for (int i = 0; i < kJobs; ++i) {
    threads.run([&] {
      std::unique_lock lock(mutex);
      seen.insert(std::this_thread::get_id());
      if (++started == kJobs) allStarted.notify_all();
      if (allStarted.wait_for(lock, 10s, [&] { return started == kJobs; })) ++sawAll;
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return finished == kJobs; }));
  EXPECT_EQ(sawAll, kJobs);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kJobs));
  EXPECT_TRUE(eventually([&] { return threads.idleCount() == kJobs; }));
  EXPECT_EQ(threads.threadCount(), static_cast<std::size_t>(kJobs));

  // A second wave takes the idle threads instead of making new ones.
  Gate gate;
  std::atomic<int> second{0};
  for (int i = 0; i < kJobs; ++i) {
    threads.run([&] {
      ++second;
      gate.wait();
    });
  }
  EXPECT_TRUE(eventually([&] { return second == kJobs; }));
  EXPECT_EQ(threads.threadCount(), static_cast<std::size_t>(kJobs));
  gate.open();
  // The gate must outlive every job that waits at it.
  EXPECT_TRUE(eventually([&] { return threads.idleCount() == kJobs; }));
}

TEST(ConnectionThreadsTest, IdleThreadsEndAfterTheirLifetime) {
  TConnectionThreads threads(20ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) threads.run([&] { ++ran; });
  ASSERT_TRUE(eventually([&] { return ran == 3; }));
  EXPECT_TRUE(eventually([&] { return threads.threadCount() == 0; }));
  EXPECT_EQ(threads.idleCount(), 0u);
  // A thread can still be made afterwards.
  threads.run([&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran == 4; }));
}

// Threads of this process, as the kernel counts them.
std::size_t processThreads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(ConnectionThreadsTest, DestroyingThePoolEndsItsIdleThreadsAtOnce) {
  // ThreadSanitizer starts a thread of its own with the first thread a test makes; it must be
  // counted before, not after.
  std::thread([] {}).join();
  const std::size_t before = processThreads();
  {
    // Far longer than the bound below: only the close can end them in time.
    TConnectionThreads threads(std::chrono::minutes(10));
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) threads.run([&] { ++ran; });
    ASSERT_TRUE(
        eventually([&] { return ran == 4 && threads.idleCount() == threads.threadCount(); }));
    EXPECT_GT(processThreads(), before);
  }
  EXPECT_TRUE(eventually([&] { return processThreads() <= before; }, 2s));
}

TEST(ConnectionThreadsTest, AJobIsReleasedOnItsThreadBeforeTheThreadWaits) {
  TConnectionThreads threads;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::atomic<bool> ran{false};
  threads.run([held = std::move(token), &ran] { ran = held != nullptr; });
  ASSERT_TRUE(eventually([&] { return threads.idleCount() == 1; }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(watch.expired());  // the job's capture is gone although its thread lives on
}

TEST(ConnectionThreadsTest, ABusyJobRunsToItsEndAfterThePoolIsGone) {
  Gate gate;
  std::atomic<bool> finished{false};
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    TConnectionThreads threads;
    threads.run([&, held = std::move(alive)] {
      (void)held;
      gate.wait();
      finished = true;
    });
    threads.run([] {});
    ASSERT_TRUE(eventually([&] { return threads.idleCount() == 1; }));
  }
  EXPECT_FALSE(finished);
  gate.open();
  EXPECT_TRUE(eventually([&] { return finished && watch.expired(); }));
}

}  // namespace
}  // namespace tilara
