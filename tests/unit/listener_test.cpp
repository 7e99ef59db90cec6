// The listening socket over real descriptors: bind by address family, ports in use, linger in
// whole seconds, accepting without a wait (non-blocking, without Nagle, the client's address),
// and the close of an accepted socket that leaves the peer an end of stream, not a reset.
#include "net/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/tlsclient.h"

namespace tilara {
namespace {

constexpr int kWaitMs = 10000;  // only catches a hang

// The connection pending on `listener`, once the system has it (within the bound).
TAcceptedSocket acceptOne(const TListener& listener) {
  pollfd ready{listener.socket(), POLLIN, 0};
  if (::poll(&ready, 1, kWaitMs) != 1) return {};
  int error = 0;
  return listener.accept(error);
}

TEST(TListenerTest, BindFollowsTheAddressFamily) {
  struct Case {
    const char* address;
    int family;
  };
  for (const Case c :
       {Case{"127.0.0.1", AF_INET}, Case{"0.0.0.0", AF_INET}, Case{"::1", AF_INET6}}) {
    SCOPED_TRACE(c.address);
    TListener socket;
    if (!socket.bind(c.address, "0")) {
      if (c.family == AF_INET6 &&
          (socket.lastError() == EADDRNOTAVAIL || socket.lastError() == EAFNOSUPPORT)) {
        continue;  // no IPv6 on this machine
      }
      FAIL() << socket.lastErrorDesc();
    }
    ASSERT_TRUE(socket.listen());
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(socket.socket(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    EXPECT_EQ(address.ss_family, c.family);
    EXPECT_GT(socket.localPort(), 0);
  }
}

TEST(TListenerTest, BindFailuresAreReported) {
  TListener first;
  ASSERT_TRUE(first.bind("127.0.0.1", "0"));
  ASSERT_TRUE(first.listen());
  TListener second;
  EXPECT_FALSE(second.bind("127.0.0.1", std::to_string(first.localPort())));
  EXPECT_EQ(second.lastError(), EADDRINUSE);
  EXPECT_FALSE(second.lastErrorDesc().empty());

  TListener bad;
  EXPECT_FALSE(bad.bind("999.1.1.1", "0"));
  EXPECT_NE(bad.lastError(), 0);
}

TEST(TListenerTest, LingerIsGivenInWholeSeconds) {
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
    TListener socket;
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

TEST(TListenerTest, AcceptsWithoutWaitingNonBlockingAndWithoutNagle) {
  TListener listener;
  ASSERT_TRUE(listener.bind("127.0.0.1", "0"));
  ASSERT_TRUE(listener.listen());
  int error = 0;
  EXPECT_FALSE(listener.accept(error).valid()) << "nothing pending: no wait";
  EXPECT_EQ(error, EAGAIN);

  const int client = test::connectFrom("127.0.0.2", listener.localPort(), kWaitMs);
  ASSERT_GE(client, 0);
  TAcceptedSocket accepted = acceptOne(listener);
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(accepted.peerAddress(), "127.0.0.2");
  int noDelay = 0;
  socklen_t size = sizeof noDelay;
  ASSERT_EQ(::getsockopt(accepted.socket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0) << "inherited from the listening socket";
  EXPECT_NE(::fcntl(accepted.socket(), F_GETFL, 0) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(accepted.socket(), F_GETFD, 0) & FD_CLOEXEC, 0);
  ::close(client);
}

TEST(TListenerTest, ACloseReadsWhatHasArrivedSoThePeerSeesAnEndNotAReset) {
  // Unread bytes in the system at the close make it send a reset, which may cost the peer the
  // reply it has not read yet. The listener's linger (inherited) must not make the close wait.
  TListener listener;
  ASSERT_TRUE(listener.bind("127.0.0.1", "0"));
  ASSERT_TRUE(listener.setLinger(true, 10000));
  ASSERT_TRUE(listener.listen());
  const int client = test::connectFrom("", listener.localPort(), kWaitMs);
  ASSERT_GE(client, 0);
  TAcceptedSocket accepted = acceptOne(listener);
  ASSERT_TRUE(accepted.valid());
  ASSERT_EQ(::send(accepted.socket(), "reply", 5, MSG_NOSIGNAL), 5);
  const std::string unread(100000, 'u');  // more than one read of the close takes
  ASSERT_EQ(::send(client, unread.data(), unread.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(unread.size()));
  accepted.closeWithoutLinger();
  EXPECT_FALSE(accepted.valid());
  accepted.closeWithoutLinger();  // a second close is harmless

  char received[16] = {};
  ASSERT_EQ(::recv(client, received, sizeof received, 0), 5);
  EXPECT_EQ(std::string(received, 5), "reply");
  errno = 0;
  EXPECT_EQ(::recv(client, received, sizeof received, 0), 0) << std::strerror(errno);
  int error = 0;
  socklen_t size = sizeof error;
  ASSERT_EQ(::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &size), 0);
  EXPECT_EQ(error, 0) << std::strerror(error);
  ::close(client);
}

}  // namespace
}  // namespace tilara
