// poll with a time-out that survives interruptions.
#include "net/socketwait.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <system_error>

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
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, left);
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

bool peerHasClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string socketErrorText(int code) {
  return std::system_category().message(code);
}

}  // namespace tilara
