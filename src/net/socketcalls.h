// The socket calls of the socket layer and the event loops, in one form on every system: a socket
// is an int (a Windows SOCKET is a handle, whose value fits one, as OpenSSL's socket calls also
// assume), and a failed call returns -1 with the reason in errno. Winsock's reasons are turned
// into errno's where errno has one (WSAEWOULDBLOCK becomes EAGAIN); others keep their code, which
// socketErrorText still names.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace tilara {

// Winsock for as long as the object lives (WSAStartup and WSACleanup, which count their calls);
// nothing elsewhere. A program makes one before its first socket. Throws std::system_error when
// Winsock cannot start.
class TSocketLibrary {
 public:
  TSocketLibrary();
  ~TSocketLibrary();
  TSocketLibrary(const TSocketLibrary&) = delete;
  TSocketLibrary& operator=(const TSocketLibrary&) = delete;
};

// errno's form of the reason the last direct socket call (bind, listen, setsockopt...) failed.
[[nodiscard]] int lastSocketCallError();
// errno's form of a getaddrinfo failure.
[[nodiscard]] int addressLookupError(int code);
// The system's text for a reason in errno's form (or a Winsock code that has none).
[[nodiscard]] std::string socketErrorText(int code);

// A stream socket of `family` that does not block and is not inherited by child processes.
[[nodiscard]] int openStreamSocket(int family, int protocol);
// The next pending connection of `listener`, made not to block and not to be inherited.
[[nodiscard]] int acceptConnection(int listener, sockaddr_storage& address);
// Lets a restarted server bind its port at once, while no other socket may take it: SO_REUSEADDR
// on Linux (which still refuses a port that another socket listens on), SO_EXCLUSIVEADDRUSE on
// Windows (whose SO_REUSEADDR would let another process take the port).
bool allowRestartOnPort(int fd);
bool setNonBlocking(int fd);
// recv and send without waiting; a send to a peer that has gone never raises SIGPIPE.
[[nodiscard]] long receiveSome(int fd, char* data, std::size_t size);
[[nodiscard]] long sendSome(int fd, const char* data, std::size_t size);
// Ends the sending or the receiving side.
void shutdownSending(int fd);
void shutdownReceiving(int fd);
void closeSocketFd(int fd);
// poll over sockets (WSAPoll on Windows), with its POLLIN and POLLOUT.
[[nodiscard]] int pollSockets(pollfd* fds, std::size_t count, int timeoutMs);
// A socket closed with the object.
class TSocketHandle {
 public:
  explicit TSocketHandle(int fd = -1) : fd_(fd) {}
  ~TSocketHandle() {
    if (fd_ >= 0) closeSocketFd(fd_);
  }
  TSocketHandle(const TSocketHandle&) = delete;
  TSocketHandle& operator=(const TSocketHandle&) = delete;
  TSocketHandle& operator=(TSocketHandle&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  // Hands the socket over to the caller.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Two connected stream sockets, both non-blocking: a socketpair on Linux, a loopback TCP
// connection on Windows (whose accepted end is checked to be the other one's). Throws
// std::system_error when they cannot be made.
void connectedSocketPair(int& first, int& second);
// Keeps the calling thread from being ended by SIGPIPE (a peer that closed before a send);
// nothing on Windows, which has none.
void ignoreBrokenPipe();

}  // namespace tilara
