// The socket calls on Windows: Winsock behind the POSIX forms that the socket layer uses.
#ifdef _WIN32
#include "net/socketcalls.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/wintext.h"

namespace tilara {

namespace {

// Winsock's reason as errno's, where errno has one.
int errnoFor(int code) {
  switch (code) {
    case WSAEWOULDBLOCK:
      return EAGAIN;
    case WSAEINTR:
      return EINTR;
    case WSAEINVAL:
      return EINVAL;
    case WSAEBADF:
    case WSAENOTSOCK:
      return EBADF;
    case WSAEACCES:
      return EACCES;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEINPROGRESS:
      return EINPROGRESS;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
      return EAFNOSUPPORT;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    default:
      return code;
  }
}

// -1 with errno set from Winsock's last error.
int failed() {
  errno = lastSocketCallError();
  return -1;
}

SOCKET handle(int fd) {
  return static_cast<SOCKET>(fd);
}

// A handle as the int the layer keeps (INVALID_SOCKET becomes -1).
int toFd(SOCKET socket) {
  return socket == INVALID_SOCKET ? -1 : static_cast<int>(socket);
}

// A new socket made non-blocking, as an int; closed (errno kept) when it cannot be made so.
int nonBlockingOrClosed(SOCKET socket) {
  const int fd = toFd(socket);
  if (setNonBlocking(fd)) return fd;
  const int error = errno;
  ::closesocket(socket);
  errno = error;
  return -1;
}

int clampedSize(std::size_t size) {
  return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

constexpr int kPairSetupMs = 5000;

bool waitOne(int fd, short events) {
  pollfd entry{};
  entry.fd = static_cast<SOCKET>(fd);
  entry.events = events;
  return pollSockets(&entry, 1, kPairSetupMs) == 1 && (entry.revents & events) != 0;
}

int localPort(int fd) {
  sockaddr_in address{};
  int size = sizeof address;
  if (::getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

}  // namespace

void connectedSocketPair(int& first, int& second) {
  // The accepted end must come from the connecting one itself, not from another program that
  // connected to the short-lived listener first.
  TSocketHandle reader;
  TSocketHandle writer;
  const auto fail = [](const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
  };
  TSocketHandle listener(openStreamSocket(AF_INET, IPPROTO_TCP));
  if (listener.get() < 0) fail("cannot make a socket pair");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  const SOCKET listening = static_cast<SOCKET>(listener.get());
  if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening, 1) != 0 ||
      ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    errno = EADDRNOTAVAIL;
    fail("cannot make a socket pair");
  }
  writer = TSocketHandle(openStreamSocket(AF_INET, IPPROTO_TCP));
  if (writer.get() < 0) fail("cannot make a socket pair");
  const SOCKET writing = static_cast<SOCKET>(writer.get());
  if (::connect(writing, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK) {
    errno = ECONNREFUSED;
    fail("cannot connect a socket pair");
  }
  if (!waitOne(listener.get(), POLLRDNORM)) {
    errno = ETIMEDOUT;
    fail("cannot connect a socket pair");
  }
  sockaddr_storage peer{};
  reader = TSocketHandle(acceptConnection(listener.get(), peer));
  if (reader.get() < 0) fail("cannot accept a socket pair");
  if (!waitOne(writer.get(), POLLWRNORM) || peer.ss_family != AF_INET ||
      ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) != localPort(writer.get())) {
    errno = ECONNREFUSED;
    fail("cannot connect a socket pair");
  }
  first = reader.release();
  second = writer.release();
}

TSocketLibrary::TSocketLibrary() {
  WSADATA data{};
  const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
  if (rc != 0) throw std::system_error(rc, std::system_category(), "cannot start Winsock");
}

TSocketLibrary::~TSocketLibrary() {
  ::WSACleanup();
}

int lastSocketCallError() {
  return errnoFor(::WSAGetLastError());
}

int addressLookupError(int code) {
  return code == WSAEAFNOSUPPORT ? EAFNOSUPPORT : EADDRNOTAVAIL;
}

std::string socketErrorText(int code) {
  // Winsock's own codes (those without an errno form) start at WSABASEERR.
  if (code >= WSABASEERR) return win::errorText(static_cast<unsigned long>(code));
  // The C runtime knows only the classic errno texts ("Unknown error" for the network ones), so
  // the codes that Winsock's errors are mapped to get the same words as on Linux.
  switch (code) {
    case EADDRINUSE:
      return "Address already in use";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address";
    case EAFNOSUPPORT:
      return "Address family not supported by protocol";
    case ECONNABORTED:
      return "Software caused connection abort";
    case ECONNRESET:
      return "Connection reset by peer";
    case ECONNREFUSED:
      return "Connection refused";
    case ENOTCONN:
      return "Transport endpoint is not connected";
    case ETIMEDOUT:
      return "Connection timed out";
    case ENETDOWN:
      return "Network is down";
    case ENETUNREACH:
      return "Network is unreachable";
    case EHOSTUNREACH:
      return "No route to host";
    case EINPROGRESS:
      return "Operation now in progress";
    case ENOBUFS:
      return "No buffer space available";
    default:
      return std::generic_category().message(code);
  }
}

int openStreamSocket(int family, int protocol) {
  const SOCKET socket =
      ::WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return failed();
  return nonBlockingOrClosed(socket);
}

int acceptConnection(int listener, sockaddr_storage& address) {
  int size = sizeof address;
  const SOCKET socket = ::accept(handle(listener), reinterpret_cast<sockaddr*>(&address), &size);
  if (socket == INVALID_SOCKET) return failed();
  // An accepted socket has its listener's mode, but is made non-blocking here all the same; it
  // is not inherited, as the listener was made (WSA_FLAG_NO_HANDLE_INHERIT).
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return nonBlockingOrClosed(socket);
}

bool allowRestartOnPort(int fd) {
  const BOOL on = TRUE;
  return ::setsockopt(handle(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool setNonBlocking(int fd) {
  u_long on = 1;
  if (::ioctlsocket(handle(fd), FIONBIO, &on) == 0) return true;
  return failed() == 0;
}

long receiveSome(int fd, char* data, std::size_t size) {
  const int n = ::recv(handle(fd), data, clampedSize(size), 0);
  return n == SOCKET_ERROR ? failed() : n;
}

long sendSome(int fd, const char* data, std::size_t size) {
  const int n = ::send(handle(fd), data, clampedSize(size), 0);
  return n == SOCKET_ERROR ? failed() : n;
}

void shutdownSending(int fd) {
  ::shutdown(handle(fd), SD_SEND);
}

void shutdownReceiving(int fd) {
  ::shutdown(handle(fd), SD_RECEIVE);
}

void closeSocketFd(int fd) {
  if (::closesocket(handle(fd)) == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK) return;
  // A non-blocking socket with a linger time is not closed but refused: the close lingers as a
  // blocking one, as close does on Linux.
  u_long off = 0;
  ::ioctlsocket(handle(fd), FIONBIO, &off);
  ::closesocket(handle(fd));
}

int pollSockets(pollfd* fds, std::size_t count, int timeoutMs) {
  const int n = ::WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
  return n == SOCKET_ERROR ? failed() : n;
}

void ignoreBrokenPipe() {}

}  // namespace tilara
#endif  // _WIN32
