// The event loop and the blocking pool: a descriptor's readiness reaches its callback, timers run
// in time order and not when cancelled, work posted from other threads runs on the loop in order,
// and stop ends the loop from another thread.
#include "net/eventloop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "net/blockingpool.h"

namespace tilara {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(EventLoopTest, ReadinessTimersAndPostedWorkRunOnTheLoop) {
  const auto loop = TEventLoop::create();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::vector<std::string> seen;  // touched on the loop's thread only
  std::thread::id loopThread;

  ASSERT_TRUE(loop->watch(fds[0], TEventLoop::kRead, [&](unsigned events) {
    EXPECT_NE(events & TEventLoop::kRead, 0u);
    char byte = 0;
    while (::read(fds[0], &byte, 1) == 1) seen.push_back(std::string("read ") + byte);
  }));
  // Timers are set from the loop itself, so that how late the loop starts changes nothing.
  const auto setTimers = [&] {
    const auto now = SteadyClock::now();
    const auto cancelled = loop->addTimer(now + 30ms, [&] { seen.emplace_back("cancelled"); });
    loop->addTimer(now + 20ms, [&, cancelled] {
      seen.emplace_back("timer 20");
      loop->cancelTimer(cancelled);
      ASSERT_EQ(::write(fds[1], "x", 1), 1);
      loop->addTimer(SteadyClock::now() + 40ms, [&] {
        seen.emplace_back("timer 60");
        loop->stop();
      });
    });
  };
  std::thread runner([&] {
    loopThread = std::this_thread::get_id();
    loop->run();
  });
  // Posted from here, run there, in order.
  std::promise<std::thread::id> ranOn;
  loop->post([&] { seen.emplace_back("post 1"); });
  loop->post([&] {
    seen.emplace_back("post 2");
    ranOn.set_value(std::this_thread::get_id());
    setTimers();
  });
  auto ran = ranOn.get_future();
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  runner.join();
  EXPECT_EQ(ran.get(), loopThread);

  const std::vector<std::string> expected = {"post 1", "post 2", "timer 20", "read x", "timer 60"};
  EXPECT_EQ(seen, expected);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventLoopTest, ACallbackMayUnwatchItselfAndStopComesFromAnyThread) {
  const auto loop = TEventLoop::create();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::atomic<int> calls{0};
  ASSERT_TRUE(loop->watch(fds[0], TEventLoop::kRead, [&](unsigned) {
    ++calls;
    loop->unwatch(fds[0]);  // level-triggered: without this it would be called again and again
  }));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  std::thread runner([&] { loop->run(); });
  std::this_thread::sleep_for(100ms);
  loop->stop();
  runner.join();
  EXPECT_EQ(calls.load(), 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(BlockingPoolTest, RunsEveryTaskOnItsWorkersBeforeItEnds) {
  std::atomic<int> done{0};
  std::atomic<bool> elsewhere{true};
  const auto caller = std::this_thread::get_id();
  {
    TBlockingPool pool(2);
    for (int i = 0; i < 50; ++i) {
      pool.submit([&] {
        if (std::this_thread::get_id() == caller) elsewhere = false;
        ++done;
      });
    }
    pool.submit([] { throw std::runtime_error("one task's failure is its own"); });
    pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 51);
  EXPECT_TRUE(elsewhere.load());
}

}  // namespace
}  // namespace tilara
