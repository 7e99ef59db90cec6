// Connection threads as leader and followers: the thread that accepts a connection serves it while
// another leads, finished threads take later connections, simultaneous connections never wait for
// each other, idle followers end, a connection is closed before its thread waits again, and the
// stop ends the waiting threads at once.
#include "server/connectionthreads.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// A gate that connections wait at until it is opened (or the bound passes).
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

// A listening socket on 127.0.0.1 with a port the system chose, ready for the threads.
TTCPBlockSocket makeListener(int& port, int stepMs = 100) {
  TTCPBlockSocket listener;
  EXPECT_TRUE(listener.bind("127.0.0.1", "0"));
  EXPECT_TRUE(listener.listen());
  EXPECT_TRUE(listener.setSharedAccept(stepMs));
  port = listener.localPort();
  return listener;
}

// A plain TCP client connection; closed with the object.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  [[nodiscard]] bool connected() const { return connected_; }
  // What the server sends until it closes (bounded by `bound`).
  [[nodiscard]] std::string readToClose(std::chrono::milliseconds bound = 10s) const {
    const timeval tv{static_cast<time_t>(bound.count() / 1000),
                     static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string received;
    char buffer[256];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return n == 0 ? received : received + "<not closed>";
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TConnectionThreads::TOptions options(std::chrono::milliseconds idleLifetime = 10s) {
  TConnectionThreads::TOptions o;
  o.acceptStepMs = 100;
  o.idleLifetime = idleLifetime;
  return o;
}

void noRefusal(const std::string& reason) {
  ADD_FAILURE() << "refused: " << reason;
}

TEST(ConnectionThreadsTest, SequentialConnectionsReuseOneThread) {
  int port = 0;
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::atomic<int> served{0};
  TConnectionThreads threads(
      makeListener(port), options(),
      [&](TTCPBlockSocket connection, TConnectionThreads::TSlot) {
        {
          std::lock_guard lock(mutex);
          seen.insert(std::this_thread::get_id());
        }
        (void)connection.sendBuffer("ok", 1000);
        ++served;
      },
      noRefusal);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Client client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.readToClose(), "ok");
    // The thread that served follows; the one it called or started leads.
    ASSERT_TRUE(eventually([&] { return served == i + 1 && threads.idleCount() == 2; }));
  }
  // The first connection's thread started one to lead; after that, a follower was always there to
  // be called, so the two took turns and no third was made.
  EXPECT_LE(seen.size(), 2u);
  EXPECT_EQ(threads.threadCount(), 2u);
}

TEST(ConnectionThreadsTest, SimultaneousConnectionsEachGetTheirOwnThread) {
  // Every connection waits until all of them are served at once: if one waited for another, none
  // would finish.
  constexpr int kConnections = 16;
  int port = 0;
  std::mutex mutex;
  std::condition_variable allStarted;
  int started = 0;
  std::set<std::thread::id> seen;
  std::atomic<int> finished{0}, sawAll{0}, second{0};
  std::atomic<bool> secondWave{false};
  Gate gate;
  TConnectionThreads threads(
      makeListener(port), options(),
      [&](TTCPBlockSocket connection, TConnectionThreads::TSlot) {
        if (secondWave) {
          ++second;
          gate.wait();
          return;
        }
        std::unique_lock lock(mutex);
        seen.insert(std::this_thread::get_id());
        if (++started == kConnections) allStarted.notify_all();
        if (allStarted.wait_for(lock, 10s, [&] { return started == kConnections; })) ++sawAll;
        ++finished;
        (void)connection;
      },
      noRefusal);
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(eventually([&] { return finished == kConnections; }));
  }
  EXPECT_EQ(sawAll, kConnections);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kConnections));
  // One more thread than connections: the last one started a thread to lead.
  EXPECT_TRUE(eventually([&] { return threads.idleCount() == kConnections + 1; }));
  EXPECT_EQ(threads.threadCount(), static_cast<std::size_t>(kConnections + 1));

  // A second wave calls the waiting followers instead of making new threads.
  secondWave = true;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>(port));
  EXPECT_TRUE(eventually([&] { return second == kConnections; }));
  EXPECT_EQ(threads.threadCount(), static_cast<std::size_t>(kConnections + 1));
  gate.open();
  // The gate must outlive every connection that waits at it.
  EXPECT_TRUE(eventually([&] { return threads.idleCount() == kConnections + 1; }));
}

TEST(ConnectionThreadsTest, ThreadsThatAcceptSideBySideKeepToTheTotal) {
  // The leader and every thread whose connection has just ended accept: with a queue of waiting
  // clients they compete for each free slot, and still never hold more than the total.
  constexpr int kTotal = 2;
  constexpr int kConnections = 24;
  int port = 0;
  std::atomic<int> held{0}, most{0}, served{0};
  TConnectionThreads threads(
      makeListener(port), options(),
      [&](TTCPBlockSocket connection, TConnectionThreads::TSlot slot) {
        EXPECT_TRUE(slot.has_value());
        const int now = ++held;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(5ms);
        --held;
        ++served;
        (void)connection;
      },
      noRefusal, std::make_shared<TConnectionLimits>(kTotal, kConnections));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<Client>(port));
  ASSERT_TRUE(eventually([&] { return served == kConnections; }));
  EXPECT_LE(most, kTotal);
}

TEST(ConnectionThreadsTest, IdleFollowersEndAfterTheirLifetimeButTheLeaderStays) {
  int port = 0;
  std::atomic<int> served{0};
  Gate gate;
  TConnectionThreads threads(
      makeListener(port), options(50ms),
      [&](TTCPBlockSocket, TConnectionThreads::TSlot) {
        ++served;
        gate.wait();
      },
      noRefusal);
  {
    Client a(port), b(port), c(port);
    ASSERT_TRUE(eventually([&] { return served == 3; }));
    EXPECT_EQ(threads.threadCount(), 4u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return threads.threadCount() == 1; }));
  }
  EXPECT_EQ(threads.idleCount(), 1u);
  // The one that stayed still serves.
  Client d(port);
  EXPECT_TRUE(eventually([&] { return served == 4; }));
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

TEST(ConnectionThreadsTest, DestroyingEndsTheWaitingThreadsAtOnceAndStopsListening) {
  // ThreadSanitizer starts a thread of its own with the first thread a test makes; it must be
  // counted before, not after.
  std::thread([] {}).join();
  const std::size_t before = processThreads();
  int port = 0;
  {
    std::atomic<int> served{0};
    Gate gate;
    // Far longer steps than the bound below: only the stop can end the waits in time.
    TConnectionThreads::TOptions o = options(std::chrono::minutes(10));
    o.acceptStepMs = 600000;
    TConnectionThreads threads(
        makeListener(port, o.acceptStepMs), o,
        [&](TTCPBlockSocket, TConnectionThreads::TSlot) {
          ++served;
          gate.wait();
        },
        noRefusal);
    {
      Client a(port), b(port), c(port);
      ASSERT_TRUE(eventually([&] { return served == 3; }));
      gate.open();
      ASSERT_TRUE(eventually([&] { return threads.idleCount() == 4; }));
    }
    EXPECT_GT(processThreads(), before);
  }
  EXPECT_TRUE(eventually([&] { return processThreads() <= before; }, 2s));
  EXPECT_FALSE(Client(port).connected()) << "nothing listens after the stop";
}

TEST(ConnectionThreadsTest, AConnectionIsClosedBeforeItsThreadWaitsAgain) {
  int port = 0;
  TConnectionThreads threads(
      makeListener(port), options(),
      [&](TTCPBlockSocket connection, TConnectionThreads::TSlot) {
        (void)connection.sendBuffer("bye", 1000);
      },
      noRefusal);
  Client client(port);
  // Closed by the server without any help from the client.
  EXPECT_EQ(client.readToClose(5s), "bye");
}

TEST(ConnectionThreadsTest, ABusyConnectionRunsToItsEndAfterTheThreadsAreGone) {
  Gate gate;
  std::atomic<bool> finished{false};
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  int port = 0;
  std::atomic<int> served{0};
  std::unique_ptr<Client> client;
  {
    TConnectionThreads threads(
        makeListener(port), options(),
        [&, held = std::move(alive)](TTCPBlockSocket, TConnectionThreads::TSlot) {
          (void)held;
          if (++served == 1) {
            gate.wait();
            finished = true;
          }
        },
        noRefusal);
    client = std::make_unique<Client>(port);
    ASSERT_TRUE(eventually([&] { return served == 1 && threads.idleCount() == 1; }));
  }
  EXPECT_FALSE(finished);
  EXPECT_FALSE(watch.expired()) << "what the busy connection uses is still there";
  gate.open();
  EXPECT_TRUE(eventually([&] { return finished && watch.expired(); }));
}

}  // namespace
}  // namespace tilara
