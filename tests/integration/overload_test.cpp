// The real program short of what it needs: event loops whose threads cannot all be made fail the
// start cleanly; under a flood of connections beyond the descriptors it may hold, the server
// refuses or delays, never spins or crashes, and serves again once the flood is gone.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "support/chatclient.h"
#include "support/childserver.h"

namespace tilara::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A user id that owns nothing else on the machine, so that a process limit counts only the
// server's own threads.
constexpr int kSpareUid = 47913;

// Plain TCP connections to 127.0.0.1 that send nothing, as a client stuck before its handshake.
class SilentConnections {
 public:
  SilentConnections(int port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        fds_.push_back(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  ~SilentConnections() { closeAll(); }
  SilentConnections(const SilentConnections&) = delete;
  SilentConnections& operator=(const SilentConnections&) = delete;

  [[nodiscard]] int size() const { return static_cast<int>(fds_.size()); }
  void closeAll() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }
  // Waits (up to `bound`) until the server has closed every connection; returns how many it
  // closed, and how many bytes arrived on them in all.
  std::pair<int, std::size_t> awaitServerClose(std::chrono::milliseconds bound) const {
    int closed = 0;
    std::size_t bytes = 0;
    const auto deadline = Clock::now() + bound;
    for (const int fd : fds_) {
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        const timeval tv{static_cast<time_t>(left.count() / 1000),
                         static_cast<suseconds_t>(left.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          bytes += static_cast<std::size_t>(n);
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
        break;
      }
    }
    return {closed, bytes};
  }

 private:
  std::vector<int> fds_;
};

// Reads the process's figures until two reads 100 ms apart agree, so that threads that were just
// ending are gone.
ProcessStats settledStats(pid_t pid) {
  ProcessStats previous = processStats(pid);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    const ProcessStats now = processStats(pid);
    if (now.threads == previous.threads && now.openFiles == previous.openFiles) return now;
    previous = now;
  }
  return previous;
}

// Starts the server to measure it idle, then again under a limit of `resource` that leaves it
// `headroom` beyond that figure. Returns the limit.
template <class Figure>
int startUnderLimit(ChildServer& server, ChildServer::StartOptions options, int resource,
                    int headroom, Figure idleFigure) {
  server.start(options);
  EXPECT_TRUE(server.waitUntilServing()) << server.errorOutput();
  const int limit = idleFigure(settledStats(server.pid())) + headroom;
  server.signal(SIGKILL);
  EXPECT_NE(server.wait(30s), -1);
  options.limits = {{resource, static_cast<rlim_t>(limit)}};
  server.start(options);
  EXPECT_TRUE(server.waitUntilServing()) << server.errorOutput();
  EXPECT_EQ(idleFigure(settledStats(server.pid())) + headroom, limit) << "not the same idle server";
  return limit;
}

// After a flood: the server logs in again within a bound that only catches a server that never
// recovers, and the session works.
void expectServes(ChildServer& server) {
  std::string session;
  for (int attempt = 0; attempt < 100 && session.empty(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    session = loginSession(server.port(), "anna", ChildServer::passwordOf("anna"));
  }
  ASSERT_EQ(session.size(), 32u);
  EXPECT_TRUE(isJsonCode(chatRequest(server.port(), getRequest("/contacts", session)), 0));
}

TEST(OverloadTest, EventLoopsThatCannotAllStartFailTheStartCleanly) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a thread limit that binds needs a user of its own, which only root can give";
  }
  ChildServer server(TILARA_SERVER_BINARY, {{"DebugMode", true}}, {"anna", "boris"});
  ChildServer::StartOptions options;
  options.runAsUid = kSpareUid;
  server.start(options);
  ASSERT_TRUE(server.waitUntilServing()) << server.errorOutput();
  // The limit counts every thread of the user: those of the idle server alone.
  const int idleThreads = settledStats(server.pid()).threads;
  server.signal(SIGKILL);
  ASSERT_NE(server.wait(30s), -1);

  // The loops' threads are the last a start makes: one short, the last loop cannot start (the
  // others already run); short of every loop and a pool thread, none can.
  const int loops = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // The error output grows by one message per failed start.
  const auto failureMessages = [&server] {
    const std::string text = server.errorOutput();
    int found = 0;
    for (auto at = text.find("cannot start the event loops"); at != std::string::npos;
         at = text.find("cannot start the event loops", at + 1)) {
      ++found;
    }
    return found;
  };
  int failures = 0;
  for (const int missing : {1, loops + 1}) {
    SCOPED_TRACE(missing);
    options.limits = {{RLIMIT_NPROC, static_cast<rlim_t>(idleThreads - missing)}};
    server.start(options);
    // Fails with its message and code 1, neither hanging nor serving meanwhile.
    EXPECT_FALSE(server.waitUntilServing(5000));
    EXPECT_EQ(server.wait(30s), 1) << server.errorOutput();
    EXPECT_EQ(failureMessages(), ++failures) << server.errorOutput();
  }

  // With the threads it needs, the same folder serves.
  options.limits = {{RLIMIT_NPROC, static_cast<rlim_t>(idleThreads)}};
  server.start(options);
  ASSERT_TRUE(server.waitUntilServing()) << server.errorOutput();
  expectServes(server);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(60s), 0) << server.errorOutput();
}

TEST(OverloadTest, DescriptorExhaustionNeitherSpinsNorCrashesAndQueuedClientsAreServedAfter) {
  constexpr int kDescriptorsLeft = 6;
  constexpr int kFlood = 32;
  // The flood comes from one address; its share is set out of reach so that the descriptors
  // alone decide.
  ChildServer server(
      TILARA_SERVER_BINARY,
      {{"ReceiveTimeout", 60000}, {"MaxConnectionsPerAddress", 1000}, {"DebugMode", true}},
      {"anna", "boris"});
  // New descriptors take the lowest free numbers, so under this limit the server can hold
  // exactly `limit` of them.
  const int limit = startUnderLimit(server, {}, RLIMIT_NOFILE, kDescriptorsLeft,
                                    [](const ProcessStats& idle) { return idle.highestFd + 1; });
  // The hard limit is this low too, so the server cannot raise it: it holds fewer connections,
  // keeping descriptors in reserve, and says so.
  EXPECT_EQ(server.debugLinesStartingWith("Connections held at once: 1, fewer than "), 1);

  SilentConnections flood(server.port(), kFlood);
  ASSERT_EQ(flood.size(), kFlood);
  // The server takes what it can hold and leaves the rest of the flood in the system's queue:
  // its descriptors never run out.
  std::this_thread::sleep_for(1s);
  const ProcessStats held = settledStats(server.pid());
  EXPECT_LT(held.openFiles, limit);

  // A client that arrives now waits in the queue.
  auto queued = std::async(std::launch::async, [port = server.port()] {
    return chatRequest(port, getRequest("/login"), 120000);
  });
  // While every connection it may hold is taken, the listener waits for one to end instead of
  // burning a core.
  const ProcessStats before = processStats(server.pid());
  const auto start = Clock::now();
  std::this_thread::sleep_for(2s);
  const ProcessStats after = processStats(server.pid());
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(after.cpuSeconds - before.cpuSeconds, 0.5 * wall) << "the listener spins";
  EXPECT_TRUE(server.running());
  EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout);

  flood.closeAll();
  std::printf(
      "[ figures  ] descriptors: %d silent connections with room for %d: %d of %d descriptors "
      "open, %.2f s of CPU in %.1f s of a full server\n",
      kFlood, kDescriptorsLeft, held.openFiles, limit, after.cpuSeconds - before.cpuSeconds, wall);
  const HttpReply reply = queued.get();
  EXPECT_EQ(reply.statusLine, "HTTP/1.0 200");
  EXPECT_EQ(reply.body, "<html>login</html>");
  expectServes(server);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(60s), 0) << server.errorOutput();
}

}  // namespace
}  // namespace tilara::test
