// The socket layer over real descriptors: line and byte reads across buffer boundaries, the
// head-size bound, time-outs, and the listening side (bind by address family, ports in use,
// linger in whole seconds).
#include "net/tcpblocksocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/tlsclient.h"

namespace tilara {
namespace {

// A connected pair: `reader` under test, `peer` a plain descriptor the test writes to.
struct Pair {
  // The reader owns its end; Pair closes only the peer's.
  TTCPBlockSocket reader;
  int peer = -1;
  Pair() {
    int fds[2];
    // An ASSERT macro returns from the function it stands in, which a constructor does not allow,
    // so a failure is thrown.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    reader = TTCPBlockSocket(fds[0]);
    peer = fds[1];
  }
  ~Pair() { closePeer(); }
  void send(const std::string& bytes) const {
    // This blocks until all bytes are queued, and nobody reads yet, so what a test sends must fit
    // the socket's buffers; the most sent here is 40021 bytes. MSG_NOSIGNAL turns a closed reader
    // into an error instead of a signal that would end the test program.
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void closePeer() {
    if (peer >= 0) ::close(peer);
    // Cleared so that the destructor, running after an explicit close, does not close a number the
    // system may have given to another descriptor.
    peer = -1;
  }
};

constexpr int kWaitMs = 10000;  // the data is already there; this only catches a hang
// For waits that are expected to run out: each of them costs the test this whole time.
constexpr int kShortWaitMs = 50;

TEST(TTCPBlockSocketTest, LinesEndOnlyAtCrLf) {
  // 16383 bytes put the CR as the last byte of the first 16 KiB read and the LF into the next.
  const std::string longLine(16383, 'a');
  struct Case {
    const char* name;
    std::string sent;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"request line", "GET / HTTP/1.1\r\n", {"GET / HTTP/1.1"}},
      {"lone CR and LF stay in the line", "a\rb\nc\r\n", {"a\rb\nc"}},
      {"empty line", "\r\n", {""}},
      {"several lines in one read", "one\r\ntwo\r\n\r\nbody", {"one", "two", ""}},
      {"CR LF split across reads", longLine + "\r\nnext\r\n", {longLine, "next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    pair.send(c.sent);
    for (const auto& expected : c.lines) {
      std::string line;
      // One socket serves all lines of a case, so bytes read past one line's end must be kept for
      // the next call. In "several lines in one read" the trailing "body" simply stays unread.
      ASSERT_EQ(pair.reader.recvLine(line, kWaitMs), TSocketStatus::Ok);
      EXPECT_EQ(line, expected);
    }
  }
}

// Eight characters and CR LF make ten bytes and fit a bound of ten; nine make eleven and do not.
// Ten bytes without a line end are already too long, since the missing CR LF or LF could only come
// after the bound.
TEST(TTCPBlockSocketTest, LineBoundCountsTheCrLf) {
  struct Case {
    const char* name;
    std::string sent;
    std::size_t maxLength;
    TSocketStatus status;
  };
  const Case cases[] = {
      {"exactly the bound", "12345678\r\n", 10, TSocketStatus::Ok},
      {"one byte over", "123456789\r\n", 10, TSocketStatus::TooLong},
      // The peer keeps the line open: the bound must end the read, not the time-out.
      {"unended line past the bound", "1234567890", 10, TSocketStatus::TooLong},
      {"unended line ending in CR at the bound", "123456789\r", 10, TSocketStatus::TooLong},
      {"line past a bound of zero", "\r\n", 0, TSocketStatus::TooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    pair.send(c.sent);
    std::string line;
    EXPECT_EQ(pair.reader.recvLine(line, kWaitMs, c.maxLength), c.status);
  }
}

TEST(TTCPBlockSocketTest, ReadsEndOnTimeOutAndOnClose) {
  {
    SCOPED_TRACE("LF-only line, peer silent");
    Pair pair;
    pair.send("GET / HTTP/1.1\n\n");
    std::string line;
    // Without a CR LF the line never ends, so the short wait is used up in full.
    EXPECT_EQ(pair.reader.recvLine(line, kShortWaitMs), TSocketStatus::TimedOut);
    EXPECT_EQ(pair.reader.lastError(), ETIMEDOUT);
  }
  {
    SCOPED_TRACE("peer closes inside a line");
    Pair pair;
    pair.send("abc");
    pair.closePeer();
    std::string line;
    // The long wait is given on purpose: the close itself has to end the read, and the three bytes
    // that came do not count as a line.
    EXPECT_EQ(pair.reader.recvLine(line, kWaitMs), TSocketStatus::Closed);
  }
  {
    SCOPED_TRACE("body shorter than declared, peer silent");
    Pair pair;
    pair.send("abc");
    std::string body;
    EXPECT_EQ(pair.reader.recvBuffer(body, 4, kShortWaitMs), TSocketStatus::TimedOut);
  }
}

// The line read may take part of the body along with it. recvBuffer must hand out those bytes
// first and then go on from the socket, or the body would begin in the wrong place.
TEST(TTCPBlockSocketTest, BufferReadTakesBufferedBytesFirst) {
  Pair pair;
  const std::string body(40000, 'b');  // more than one read's worth after the line
  pair.send("POST / HTTP/1.1\r\n" + body + "tail");
  std::string line;
  ASSERT_EQ(pair.reader.recvLine(line, kWaitMs), TSocketStatus::Ok);
  std::string got;
  // A size of zero succeeds and takes nothing, as the complete body read next shows.
  ASSERT_EQ(pair.reader.recvBuffer(got, 0, kWaitMs), TSocketStatus::Ok);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(pair.reader.recvBuffer(got, body.size(), kWaitMs), TSocketStatus::Ok);
  EXPECT_EQ(got, body);
  // Emptied so that the check holds whether recvBuffer replaces or appends.
  got.clear();
  ASSERT_EQ(pair.reader.recvBuffer(got, 4, kWaitMs), TSocketStatus::Ok);
  EXPECT_EQ(got, "tail");
}

TEST(TTCPBlockSocketTest, SendReachesThePeerWhole) {
  Pair pair;
  const std::string data(300000, 'x');  // more than the socket buffer takes at once
  std::string received;
  // The peer must read while the send runs: with nobody taking bytes, the send would fill the
  // buffers and wait until its time ran out.
  std::thread reader([&] {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(pair.peer, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  // An EXPECT, not an ASSERT: returning here would destroy a thread not yet joined, which ends the
  // program.
  EXPECT_TRUE(pair.reader.sendBuffer(data, kWaitMs));
  // The close makes the peer's recv return 0 and so ends its loop; without it the join would never
  // return. The received text is looked at only after the join, when the thread no longer writes
  // to it.
  pair.reader.closeSocket();
  reader.join();
  EXPECT_EQ(received, data);
}

TEST(TTCPBlockSocketTest, BindFollowsTheAddressFamily) {
  struct Case {
    const char* address;
    int family;
  };
  for (const Case c :
       {Case{"127.0.0.1", AF_INET}, Case{"0.0.0.0", AF_INET}, Case{"::1", AF_INET6}}) {
    SCOPED_TRACE(c.address);
    TTCPBlockSocket socket;
    // Port 0 lets the system pick a free one, so the test cannot collide with a port in use;
    // localPort must then report the number picked.
    if (!socket.bind(c.address, "0")) {
      // Only the IPv6 case may be skipped, and only for these two errors; any other failure to
      // bind fails the test.
      if (c.family == AF_INET6 &&
          (socket.lastError() == EADDRNOTAVAIL || socket.lastError() == EAFNOSUPPORT)) {
        continue;  // no IPv6 on this machine
      }
      FAIL() << socket.lastErrorDesc();
    }
    ASSERT_TRUE(socket.listen());
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // The family is asked of the system, not of the object under test. sockaddr_storage has room
    // for either kind of address.
    ASSERT_EQ(::getsockname(socket.socket(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    EXPECT_EQ(address.ss_family, c.family);
    EXPECT_GT(socket.localPort(), 0);
  }
}

TEST(TTCPBlockSocketTest, BindFailuresAreReported) {
  TTCPBlockSocket first;
  ASSERT_TRUE(first.bind("127.0.0.1", "0"));
  ASSERT_TRUE(first.listen());
  TTCPBlockSocket second;
  // The first socket already listens, and that matters: with address reuse Linux may let two
  // sockets share a port as long as neither listens.
  EXPECT_FALSE(second.bind("127.0.0.1", std::to_string(first.localPort())));
  EXPECT_EQ(second.lastError(), EADDRINUSE);

  TTCPBlockSocket bad;
  EXPECT_FALSE(bad.bind("999.1.1.1", "0"));
  // Not a valid IPv4 address. The test asks only that some error is recorded, not which one.
  EXPECT_NE(bad.lastError(), 0);
}

// Milliseconds are cut to whole seconds, not rounded: 1999 gives 1 and 999 gives 0. Lingering
// switched on with 0 seconds is a case of its own for TCP, where the close drops unsent data and
// resets the connection instead of waiting.
TEST(TTCPBlockSocketTest, LingerIsGivenInWholeSeconds) {
  struct Case {
    bool enable;
    int timeoutMs;
    int onoff;
    int seconds;
  };
  const Case cases[] = {
      {true, 10000, 1, 10}, {true, 999, 1, 0}, {true, 1999, 1, 1}, {false, 10000, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutMs);
    TTCPBlockSocket socket;
    ASSERT_TRUE(socket.bind("127.0.0.1", "0"));
    ASSERT_TRUE(socket.setLinger(c.enable, c.timeoutMs));
    linger value{};
    socklen_t size = sizeof value;
    ASSERT_EQ(::getsockopt(socket.socket(), SOL_SOCKET, SO_LINGER, &value, &size), 0);
    EXPECT_EQ(value.l_onoff != 0, c.onoff != 0);
    if (c.enable) {
      EXPECT_EQ(value.l_linger, c.seconds);  // the system keeps no time when off
    }
  }
}

TEST(TTCPBlockSocketTest, ListenerWaitsThenAccepts) {
  TTCPBlockSocket listener;
  ASSERT_TRUE(listener.bind("127.0.0.1", "0"));
  ASSERT_TRUE(listener.listen());
  EXPECT_FALSE(listener.canRead(kShortWaitMs));

  // The system completes the connection in the listening queue before accept is called, so one
  // thread can play both sides.
  const int client = test::connectFrom("", listener.localPort(), kWaitMs);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(listener.canRead(kWaitMs));
  // The earlier wait that ran out has left no error behind.
  EXPECT_EQ(listener.lastError(), 0);
  TTCPBlockSocket accepted = listener.accept();
  ASSERT_TRUE(accepted.valid());
  ASSERT_EQ(::send(client, "hi\r\n", 4, MSG_NOSIGNAL), 4);
  std::string line;
  EXPECT_EQ(accepted.recvLine(line, kWaitMs), TSocketStatus::Ok);
  EXPECT_EQ(line, "hi");
  ::close(client);
}

TEST(TTCPBlockSocketTest, CloseReadsWhatHasArrivedSoThePeerSeesAnEndNotAReset) {
  // Unread bytes in the system at the close make it send a reset, which may cost the peer the
  // reply it has not read yet.
  TTCPBlockSocket listener;
  ASSERT_TRUE(listener.bind("127.0.0.1", "0"));
  ASSERT_TRUE(listener.listen());
  const int client = test::connectFrom("", listener.localPort(), kWaitMs);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(listener.canRead(kWaitMs));
  TTCPBlockSocket accepted = listener.accept();
  ASSERT_TRUE(accepted.valid());
  ASSERT_TRUE(accepted.sendBuffer("reply", kWaitMs));
  const std::string unread(100000, 'u');  // more than one read of the close takes
  // These bytes go out before the close and nobody reads them, so they lie in the accepted socket
  // when it is closed.
  ASSERT_EQ(::send(client, unread.data(), unread.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(unread.size()));
  accepted.closeSocket();  // no wait for more

  char received[16] = {};
  ASSERT_EQ(::recv(client, received, sizeof received, 0), 5);
  EXPECT_EQ(std::string(received, 5), "reply");
  errno = 0;
  // A return of 0 is an orderly end; after a reset this would be -1 with ECONNRESET.
  EXPECT_EQ(::recv(client, received, sizeof received, 0), 0) << std::strerror(errno);
  int error = 0;
  socklen_t size = sizeof error;
  // Asks for an error still pending on the socket, so a reset that the reads did not report would
  // show here.
  ASSERT_EQ(::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &size), 0);
  EXPECT_EQ(error, 0) << std::strerror(error);
  ::close(client);
}

TEST(TTCPBlockSocketTest, SharedAcceptWaitsItsStepThenAcceptsWithoutNagleAndStopEndsIt) {
  TTCPBlockSocket listener;
  ASSERT_TRUE(listener.bind("127.0.0.1", "0"));
  ASSERT_TRUE(listener.listen());
  ASSERT_TRUE(listener.setSharedAccept(kShortWaitMs));
  // With nobody connecting, the wait ends after its step of 50 ms and reports EAGAIN, which tells
  // the caller to wait again.
  EXPECT_EQ(listener.waitForConnection(), EAGAIN);
  int error = 0;
  EXPECT_FALSE(listener.acceptWaiting(error).valid()) << "nothing pending: no wait";
  EXPECT_EQ(error, EAGAIN);

  const int client = test::connectFrom("", listener.localPort(), kWaitMs);
  ASSERT_GE(client, 0);
  EXPECT_EQ(listener.waitForConnection(), 0);
  TTCPBlockSocket accepted = listener.acceptWaiting(error);
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(error, 0);
  EXPECT_EQ(accepted.peerAddress(), "127.0.0.1");
  int noDelay = 0;
  socklen_t size = sizeof noDelay;
  ASSERT_EQ(::getsockopt(accepted.socket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0) << "inherited from the listening socket";
  // The accepted socket does not block, so recvLine below has to wait for its bytes by itself.
  EXPECT_NE(::fcntl(accepted.socket(), F_GETFL, 0) & O_NONBLOCK, 0);
  ASSERT_EQ(::send(client, "hi\r\n", 4, MSG_NOSIGNAL), 4);
  std::string line;
  EXPECT_EQ(accepted.recvLine(line, kWaitMs), TSocketStatus::Ok);
  EXPECT_EQ(line, "hi");
  ::close(client);

  listener.stopAccepting();
  // The wait returns 0 both for a connection and for a stop. Only the accept that follows tells
  // them apart: no valid socket and EINVAL mean that the listener was stopped.
  EXPECT_EQ(listener.waitForConnection(), 0) << "the stop ends the wait";
  EXPECT_FALSE(listener.acceptWaiting(error).valid());
  EXPECT_EQ(error, EINVAL);
}

TEST(TTCPBlockSocketTest, StopOnAnotherThreadEndsAWaitForAConnectionAtOnce) {
  TTCPBlockSocket listener;
  ASSERT_TRUE(listener.bind("127.0.0.1", "0"));
  ASSERT_TRUE(listener.listen());
  constexpr int kLongStepMs = 30000;
  ASSERT_TRUE(listener.setSharedAccept(kLongStepMs));
  std::thread stopper([&] {
    // The pause gives the main thread time to enter its wait. Should the stop come first after
    // all, the wait still returns 0, so the test does not fail on a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listener.stopAccepting();
  });
  const auto started = std::chrono::steady_clock::now();
  const int waited = listener.waitForConnection();
  // Joined before the checks, so the thread is done with the listener before that goes out of
  // scope.
  stopper.join();
  EXPECT_EQ(waited, 0);
  // Half the step, 15 s, leaves ample room for a slow machine and still rules out that the wait
  // ran its full 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kLongStepMs / 2))
      << "woken by the stop, not by the end of its step";
  int error = 0;
  EXPECT_FALSE(listener.acceptWaiting(error).valid());
  EXPECT_EQ(error, EINVAL);
}

}  // namespace
}  // namespace tilara
