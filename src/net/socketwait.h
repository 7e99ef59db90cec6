// The readiness wait and read outcomes that the socket and its TLS layer share.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tilara {

// How a read ended.
enum class TSocketStatus {
  Ok,
  TimedOut,  // no data arrived within one wait
  Closed,    // the peer ended the stream
  Failed,    // a socket or TLS error
  TooLong,   // a line grew past the caller's bound before it ended
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `timeoutMs` has passed; a negative
// time-out waits without bound. Returns > 0 when ready (also on an error or hang-up condition, so
// that the following call reports it), 0 on time-out, -1 on failure with errno set. An interrupted
// wait resumes with the time that is left.
[[nodiscard]] int waitForSocket(int fd, short events, int timeoutMs);

// A point in time after which no wait may go on; none: only each wait's own time-out counts.
using TDeadline = std::optional<std::chrono::steady_clock::time_point>;

// `timeoutMs` (negative: without bound) cut to the time left before `deadline`; 0 once it has
// passed, so that the wait times out at once.
[[nodiscard]] int boundedWait(int timeoutMs, const TDeadline& deadline);

// Whether the peer of the connected socket `fd` has closed its side (or the connection failed),
// without waiting and without reading anything.
[[nodiscard]] bool peerHasClosed(int fd);

// The OS's text for an errno value.
[[nodiscard]] std::string socketErrorText(int code);

}  // namespace tilara
