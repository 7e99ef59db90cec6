// The socket calls on Linux: thin forms of the POSIX ones.
#ifndef _WIN32
#include "net/socketcalls.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tilara {

// Passes the socket layer's calls to their POSIX forms, which already report failure as -1 with
// errno set, so most results go back untranslated. New sockets become non-blocking and
// close-on-exec in the creating call itself, leaving no moment in which a child process could
// inherit them. The library object has nothing to start or stop here.
TSocketLibrary::TSocketLibrary() = default;
TSocketLibrary::~TSocketLibrary() = default;

int lastSocketCallError() {
  return errno;
}

int addressLookupError(int code) {
  // Only EAI_SYSTEM leaves its reason in errno; other codes have their own numbering, so
  // EAI_NONAME becomes EADDRNOTAVAIL.
  return code == EAI_SYSTEM ? errno : EADDRNOTAVAIL;
}

std::string socketErrorText(int code) {
  return std::system_category().message(code);
}

int openStreamSocket(int family, int protocol) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}

int acceptConnection(int listener, sockaddr_storage& address) {
  socklen_t size = sizeof address;
  return ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &size,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
}

bool allowRestartOnPort(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  // F_SETFL replaces the status flags, so the current ones are read and kept.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

long receiveSome(int fd, char* data, std::size_t size) {
  return ::recv(fd, data, size, MSG_DONTWAIT);
}

long sendSome(int fd, const char* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

void shutdownSending(int fd) {
  ::shutdown(fd, SHUT_WR);
}

void shutdownReceiving(int fd) {
  ::shutdown(fd, SHUT_RD);
}

void closeSocketFd(int fd) {
  ::close(fd);
}

int pollSockets(pollfd* fds, std::size_t count, int timeoutMs) {
  return ::poll(fds, count, timeoutMs);
}

void connectedSocketPair(int& first, int& second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make a socket pair");
  }
  // Assigned only on success: after a throw both outputs keep their old values.
  first = fds[0];
  second = fds[1];
}

void ignoreBrokenPipe() {
  // SIGPIPE stays pending; sends use MSG_NOSIGNAL anyway.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // Adds to the thread's mask, which threads it starts later inherit.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace tilara
#endif  // !_WIN32
