/*
 * Implements the test clients' sockets with POSIX calls. The time bound is set on the socket once,
 * when it connects, so later receives and sends need no timer of their own. A failed call leaves
 * its reason in errno, which lastCallTimedOut reads, so ask before another call can overwrite it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "support/testsocket.h"

namespace tilara::test {

int connectLoopback(int port, int boundMs, const std::string& source, int receiveBuffer) {
  // OpenSSL's sends on these sockets raise SIGPIPE when the server has gone.
  static std::once_flag ignorePipe;
  // The setting holds for the whole process, and call_once lets several threads connect at the
  // same time.
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // 2500 ms becomes 2 s and 500000 µs. A bound of 0 would mean waiting without limit.
  const timeval tv{boundMs / 1000, (boundMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Set before connect, because TCP agrees on window scaling during the handshake.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = true;
  // The port in own stays 0, so the system picks one. Text that is not a dotted IPv4 address makes
  // the call return -1.
  if (!source.empty()) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    ok = ::inet_pton(AF_INET, source.c_str(), &own.sin_addr) == 1 &&
         ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0;
  }
  ok = ok && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (ok) return fd;
  ::close(fd);
  return -1;
}

long receiveBounded(int fd, char* data, std::size_t size) {
  return ::recv(fd, data, size, 0);
}

long sendBounded(int fd, const char* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

bool lastCallTimedOut() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

void resetOnClose(int fd) {
  // Lingering for zero seconds makes close discard unsent data and send a reset.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Binding to port 0 lets the system choose, and getsockname reads the choice back.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(address.sin_port);
}

}  // namespace tilara::test
