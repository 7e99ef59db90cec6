// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <stdexcept>

#include "support/testsocket.h"

namespace tilara::test {

namespace {

// The shared interface carries sockets as int. A -1 widens to INVALID_SOCKET, so a failed connect
// stays recognisable.
SOCKET handle(int fd) {
  return static_cast<SOCKET>(fd);
}

// Winsock takes lengths as int. A larger size is cut to 2147483647, so one call may cover only
// part of the data, and its result tells how much.
int narrow(std::size_t size) {
  return static_cast<int>(size > 0x7fffffff ? 0x7fffffff : size);
}

}  // namespace

// Winsock must already be started in this process: WSAStartup is not called here, and without it
// the result is -1.
int connectLoopback(int port, int boundMs, const std::string& source, int receiveBuffer) {
  // Overlapped, as socket() makes it: Winsock applies SO_RCVTIMEO and SO_SNDTIMEO only to a
  // socket with that attribute, and a WSASocket without it blocks a receive for ever.
  const SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return -1;
  // Winsock takes these bounds as a DWORD of milliseconds, not as a timeval, so 2500 stays 2500. A
  // bound of 0 means no limit.
  const DWORD bound = static_cast<DWORD>(boundMs);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound),
               sizeof bound);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&bound),
               sizeof bound);
  // Set before connect, so that the handshake already offers a window that fits the buffer.
  if (receiveBuffer > 0) {
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer),
                 sizeof receiveBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = true;
  // Only the address is fixed, and the system still picks the port. Text that inet_pton rejects
  // skips both bind and connect.
  if (!source.empty()) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    ok = ::inet_pton(AF_INET, source.c_str(), &own.sin_addr) == 1 &&
         ::bind(socket, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0;
  }
  ok = ok && ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Windows handle values fit in 32 bits, so the int loses nothing and handle() can widen it
  // again.
  if (ok) return static_cast<int>(socket);
  ::closesocket(socket);
  return -1;
}

long receiveBounded(int fd, char* data, std::size_t size) {
  // 0 means that the peer ended the connection in an orderly way, and it is passed on as it is.
  const int n = ::recv(handle(fd), data, narrow(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long sendBounded(int fd, const char* data, std::size_t size) {
  // No flag is needed here: Windows has no SIGPIPE, and a send to a peer that has gone simply
  // fails.
  const int n = ::send(handle(fd), data, narrow(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

bool lastCallTimedOut() {
  // The error is kept per thread and a later Winsock call may replace it, so ask right after the
  // failure.
  return ::WSAGetLastError() == WSAETIMEDOUT;
}

void resetOnClose(int fd) {
  // On, with zero seconds: closesocket then drops unsent data and resets the connection.
  const linger abort{1, 0};
  ::setsockopt(handle(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
}

int freeLoopbackPort() {
  const SOCKET socket =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  // The chain stops at the first failure, so the port is read only from a socket that was bound.
  const bool bound = socket != INVALID_SOCKET &&
                     ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (socket != INVALID_SOCKET) ::closesocket(socket);
  if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
  // The socket is closed by now, so another process may take the port before the caller binds it.
  return ntohs(address.sin_port);
}

}  // namespace tilara::test
