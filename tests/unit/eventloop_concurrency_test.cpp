// The event loop and the blocking pool: a descriptor's readiness reaches its callback, timers run
// in time order and not when cancelled, work posted from other threads runs on the loop in order,
// and stop ends the loop from another thread.
#include "net/eventloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/blockingpool.h"
#include "net/socketcalls.h"
#include "support/eventually.h"

namespace tilara {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Two connected sockets, closed at the end of the test.
struct TPair {
  TPair() {
    int a = -1;
    int b = -1;
    connectedSocketPair(a, b);
    first = TSocketHandle(a);
    second = TSocketHandle(b);
  }
  TSocketHandle first;
  TSocketHandle second;
};

TEST(EventLoopTest, ReadinessTimersAndPostedWorkRunOnTheLoop) {
  const auto loop = TEventLoop::create();
  const TPair pair;
  const int fds[2] = {pair.first.get(), pair.second.get()};
  std::vector<std::string> seen;  // touched on the loop's thread only
  std::thread::id loopThread;

  ASSERT_TRUE(loop->watch(fds[0], TEventLoop::kRead, [&](unsigned events) {
    EXPECT_NE(events & TEventLoop::kRead, 0u);
    char byte = 0;
    while (receiveSome(fds[0], &byte, 1) == 1) seen.push_back(std::string("read ") + byte);
  }));
  // Timers are set from the loop itself, so that how late the loop starts changes nothing.
  const auto setTimers = [&] {
    const auto now = SteadyClock::now();
    const auto cancelled = loop->addTimer(now + 30ms, [&] { seen.emplace_back("cancelled"); });
    loop->addTimer(now + 20ms, [&, cancelled] {
      seen.emplace_back("timer 20");
      loop->cancelTimer(cancelled);
      ASSERT_EQ(sendSome(fds[1], "x", 1), 1);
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
}

TEST(EventLoopTest, ACallbackMayUnwatchItselfAndStopComesFromAnyThread) {
  const auto loop = TEventLoop::create();
  const TPair pair;
  const int fds[2] = {pair.first.get(), pair.second.get()};
  std::atomic<int> calls{0};
  ASSERT_TRUE(loop->watch(fds[0], TEventLoop::kRead, [&](unsigned) {
    ++calls;
    loop->unwatch(fds[0]);  // level-triggered: without this it would be called again and again
  }));
  ASSERT_EQ(sendSome(fds[1], "x", 1), 1);
  std::thread runner([&] { loop->run(); });
  // The first call comes once the loop's thread has run; a second would follow at once.
  EXPECT_TRUE(test::eventually([&] { return calls.load() > 0; }));
  std::this_thread::sleep_for(100ms);
  loop->stop();
  runner.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(EventLoopTest, ADescriptorClosedFromItsCallbackIsNotSeenAgainAndItsNumberServesAnother) {
  const auto loop = TEventLoop::create();
  TPair closing;
  const int closingFd = closing.first.get();
  std::vector<std::string> seen;  // touched on the loop's thread only
  std::optional<TPair> reusing;   // made on the loop once the first is closed
  // Held by the first callback only: gone once the loop has let go of it.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> tokenSeen = token;
  const auto watchAnother = [&] {
    if (!tokenSeen.expired()) seen.emplace_back("the closed one's callback is still kept");
    // On Linux the lowest free number: the one just closed.
    reusing.emplace();
    const int fd = reusing->first.get();
    const bool watched = loop->watch(fd, TEventLoop::kRead, [&, fd](unsigned) {
      char byte = 0;
      while (receiveSome(fd, &byte, 1) == 1) seen.push_back(std::string("read ") + byte);
      loop->unwatch(fd);
      loop->addTimer(SteadyClock::now() + 50ms, [&] { loop->stop(); });
    });
    if (!watched) seen.emplace_back("cannot watch the number again");
    ASSERT_EQ(sendSome(reusing->second.get(), "y", 1), 1);
  };
  ASSERT_TRUE(loop->watch(closingFd, TEventLoop::kRead, [&, token = std::move(token)](unsigned) {
    // Unread input would keep a descriptor ready for ever: only its close may end the wait.
    seen.emplace_back("closing");
    loop->unwatchClosing(closingFd);
    closing.first = TSocketHandle();
    loop->post(watchAnother);
  }));
  ASSERT_EQ(sendSome(closing.second.get(), "x", 1), 1);
  std::thread runner([&] { loop->run(); });
  runner.join();
  const std::vector<std::string> expected = {"closing", "read y"};
  EXPECT_EQ(seen, expected);
}

TEST(EventLoopTest, AWaitForNothingIsNotWokenAndThePeersCloseIsSeen) {
  const auto loop = TEventLoop::create();
  TPair pair;
  const int fd = pair.first.get();
  ASSERT_EQ(sendSome(pair.second.get(), "a", 1), 1);
  ASSERT_EQ(sendSome(pair.second.get(), "b", 1), 1);
  std::vector<std::string> seen;  // touched on the loop's thread only
  ASSERT_TRUE(loop->watch(fd, TEventLoop::kRead, [&](unsigned) {
    char byte = 0;
    const long n = receiveSome(fd, &byte, 1);
    if (n == 1) {
      seen.push_back(std::string("read ") + byte);
      if (byte != 'a') return;
      // Nothing asked for: the byte that waits must not wake it until it asks again. (A hang-up
      // may, so the peer closes only afterwards.)
      loop->modify(fd, 0);
      loop->addTimer(SteadyClock::now() + 50ms, [&] {
        seen.emplace_back("asks again");
        pair.second = TSocketHandle();  // the peer closes
        loop->modify(fd, TEventLoop::kRead);
      });
    } else if (n == 0) {
      seen.emplace_back("closed");
      loop->unwatch(fd);
      loop->stop();
    }
  }));
  std::thread runner([&] { loop->run(); });
  runner.join();
  const std::vector<std::string> expected = {"read a", "asks again", "read b", "closed"};
  EXPECT_EQ(seen, expected);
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
