// poll with a time-out that survives interruptions.
#include "net/socketwait.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "net/socketcalls.h"
#ifdef _WIN32
#include "platform/wintext.h"
#endif

namespace tilara {

int waitForSocket(int fd, short events, int timeoutMs) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int left = timeoutMs;
  for (;;) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    const int n = pollSockets(&p, 1, left);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
    if (timeoutMs >= 0) {
      const auto rest =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      left = rest > 0 ? static_cast<int>(rest) : 0;
    }
  }
}

int boundedWait(int timeoutMs, const TDeadline& deadline) {
  if (!deadline) return timeoutMs;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
          .count();
  if (left <= 0) return 0;
  if (timeoutMs >= 0 && timeoutMs <= left) return timeoutMs;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

#ifdef _WIN32
bool peerHasClosed(int fd) {
  // Windows has no POLLRDHUP: a look at the next byte tells the end of the stream (or a failed
  // connection) from data the request's client sent after it.
  pollfd p{};
  p.fd = static_cast<SOCKET>(fd);
  p.events = POLLRDNORM;
  if (pollSockets(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char next = 0;
  const int n = ::recv(static_cast<SOCKET>(fd), &next, 1, MSG_PEEK);
  return n == 0 || (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

std::string socketErrorText(int code) {
  // Winsock's own codes (those without an errno form) start at WSABASEERR.
  if (code >= WSABASEERR) return win::errorText(static_cast<unsigned long>(code));
  return std::generic_category().message(code);
}
#else
bool peerHasClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string socketErrorText(int code) {
  return std::system_category().message(code);
}
#endif

}  // namespace tilara
