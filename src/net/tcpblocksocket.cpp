// The socket layer: non-blocking descriptors underneath, so that every wait is a poll with its own
// time-out; reads go through one buffer so that a line costs few system calls.
#include "net/tcpblocksocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "net/socketcalls.h"

namespace tilara {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;  // one TLS record's worth
// The consumed front of the buffer is cut off only once it reaches this size, so that the cost of
// moving the remaining bytes down is spread over many reads.
constexpr std::size_t kCompactAt = 64 * 1024;
constexpr int kCloseNotifyWaitMs = 1000;
// Bounds what a close reads and drops, so that a peer that never stops sending cannot hold the
// closing thread. It is checked before each read, so the last chunk may go past it by less than
// kReadChunk.
constexpr std::size_t kDrainLimit = 256 * 1024;

// An IPv4 client that reaches an IPv6 socket shows as ::ffff:a.b.c.d; it is the same client as
// one that reaches an IPv4 socket, so it gets the same text.
std::string addressText(const sockaddr_storage& address) {
  // Zeroed, so that an address of another family, or a failed conversion, gives an empty text.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
  }
  return text;
}

bool setNoDelay(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                      sizeof on) == 0;
}

}  // namespace

// Reads and sends reach their timed wait only through EAGAIN. A descriptor left blocking would
// stall inside the system call, where no time-out counts.
TTCPBlockSocket::TTCPBlockSocket(int connectedFd) : TTCPBlockSocket(connectedFd, TNonBlocking{}) {
  if (fd_ >= 0) (void)setNonBlocking(fd_);
}

TTCPBlockSocket::TTCPBlockSocket(int connectedFd, TNonBlocking mode) : fd_(connectedFd) {
  if (fd_ < 0) {
    lastError_ = EBADF;
    return;
  }
  // The listening socket has already passed TCP_NODELAY on, see setSharedAccept.
  if (mode.noDelay) return;
  // The reply goes out in one or two writes; Nagle's algorithm would hold back the second one
  // until the first is acknowledged. (Fails harmlessly on a socketpair.)
  (void)setNoDelay(fd_);
}

TTCPBlockSocket::~TTCPBlockSocket() {
  closeSocket();
}

// The source is left with descriptor -1, so its destructor closes nothing and the connection has
// one owner.
TTCPBlockSocket::TTCPBlockSocket(TTCPBlockSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lastError_(other.lastError_),
      acceptWaitMs_(other.acceptWaitMs_),
      buffer_(std::move(other.buffer_)),
      bufferPos_(std::exchange(other.bufferPos_, 0)),
      ssl_(std::move(other.ssl_)),
      deadline_(other.deadline_),
      peer_(std::move(other.peer_)) {}

TTCPBlockSocket& TTCPBlockSocket::operator=(TTCPBlockSocket&& other) noexcept {
  // Without this check, a move onto itself would close the connection it is meant to keep.
  if (this != &other) {
    closeSocket();
    fd_ = std::exchange(other.fd_, -1);
    lastError_ = other.lastError_;
    acceptWaitMs_ = other.acceptWaitMs_;
    buffer_ = std::move(other.buffer_);
    bufferPos_ = std::exchange(other.bufferPos_, 0);
    ssl_ = std::move(other.ssl_);
    deadline_ = other.deadline_;
    peer_ = std::move(other.peer_);
  }
  return *this;
}

bool TTCPBlockSocket::bind(const std::string& address, const std::string& port) {
  closeSocket();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host this yields the wildcard address, so an empty `address` listens on all
  // interfaces.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc =
      ::getaddrinfo(address.empty() ? nullptr : address.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    setLastError(addressLookupError(rc));
    return false;
  }
  // Frees the list on every way out; only its first entry is used.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  const int fd = openStreamSocket(found->ai_family, found->ai_protocol);
  if (fd < 0) {
    setLastError(errno);
    return false;
  }
  // Owned from here on: if a later step fails, the destructor or the next bind closes it.
  fd_ = fd;
  // A restart must not wait for the previous run's connections to leave TIME_WAIT.
  (void)allowRestartOnPort(fd_);
  if (::bind(fd_, found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) != 0) {
    setLastError(lastSocketCallError());
    return false;
  }
  setLastError(0);
  return true;
}

bool TTCPBlockSocket::listen() {
  if (::listen(fd_, SOMAXCONN) != 0) {
    setLastError(lastSocketCallError());
    return false;
  }
  setLastError(0);
  return true;
}

bool TTCPBlockSocket::setLinger(bool enable, int timeoutMs) {
  linger value{};
  value.l_onoff = enable ? 1 : 0;
  // 1500 ms becomes 1 second; 999 ms and negative values become 0. With linger on, a time of 0
  // makes the close drop unsent data and reset the connection.
  value.l_linger = static_cast<decltype(value.l_linger)>(std::max(timeoutMs, 0) / 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0) {
    setLastError(lastSocketCallError());
    return false;
  }
  setLastError(0);
  return true;
}

bool TTCPBlockSocket::canRead(int timeoutMs) {
  // Poll sees only what the kernel still holds. Bytes already taken into buffer_ or by OpenSSL
  // must be reported here, or the caller would wait for data it already has.
  if (bufferPos_ < buffer_.size() || ssl_.hasPending()) {
    setLastError(0);
    return true;
  }
  const int n = waitForSocket(fd_, POLLIN, timeoutMs);
  if (n < 0) {
    setLastError(errno);
    return false;
  }
  if (n == 0) {
    setLastError(ETIMEDOUT);
    return false;
  }
  // An error or hang-up also counts as ready, so SO_ERROR tells the cases apart. Reading it clears
  // it in the kernel; lastError_ then holds the only copy.
  int pendingError = 0;
  socklen_t size = sizeof pendingError;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pendingError), &size) != 0) {
    pendingError = lastSocketCallError();
  }
  setLastError(pendingError);
  return true;
}

TTCPBlockSocket TTCPBlockSocket::accept() {
  sockaddr_storage address{};
  const int fd = acceptConnection(fd_, address);
  if (fd < 0) {
    setLastError(errno);
    return TTCPBlockSocket(-1);
  }
  setLastError(0);
  // This constructor does not call setNonBlocking, so it relies on acceptConnection to deliver a
  // descriptor that is already non-blocking.
  TTCPBlockSocket connection(fd, TNonBlocking{});
  connection.peer_ = addressText(address);
  return connection;
}

void TTCPBlockSocket::setDeadline(const TDeadline& deadline) {
  deadline_ = deadline;
  // The TLS layer does its own waiting with its own copy, so both copies must change together.
  ssl_.setDeadline(deadline);
}

bool TTCPBlockSocket::setSharedAccept(int timeoutMs) {
  // Accepted sockets inherit TCP_NODELAY from the listening one: a system call fewer per
  // connection.
  if (!setNonBlocking(fd_) || !setNoDelay(fd_)) {
    setLastError(lastSocketCallError());
    return false;
  }
  // A negative time would mean a wait without bound in waitForConnection, so it becomes 0.
  acceptWaitMs_ = std::max(timeoutMs, 0);
  setLastError(0);
  return true;
}

int TTCPBlockSocket::waitForConnection() const {
  const int ready = waitForSocket(fd_, POLLIN, acceptWaitMs_);
  // Only a hint when several threads wait: another one may take the connection first, and
  // acceptWaiting then reports EAGAIN.
  if (ready > 0) return 0;
  return ready == 0 ? EAGAIN : errno;
}

TTCPBlockSocket TTCPBlockSocket::acceptWaiting(int& error) const {
  sockaddr_storage address{};
  const int fd = acceptConnection(fd_, address);
  if (fd < 0) {
    error = errno;
    return TTCPBlockSocket(-1);
  }
  error = 0;
  // True only if setSharedAccept succeeded on this socket beforehand; otherwise the connection
  // would keep Nagle's algorithm.
  TTCPBlockSocket connection(fd, TNonBlocking{.noDelay = true});
  connection.peer_ = addressText(address);
  return connection;
}

void TTCPBlockSocket::stopAccepting() const {
  // On Linux this wakes every thread that waits for a connection on this socket; accept then
  // returns EINVAL. Windows has no such wake-up: the waits end with their time-out.
  shutdownReceiving(fd_);
}

int TTCPBlockSocket::localPort() const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  // After a bind to port "0" this yields the port that the system picked.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

bool TTCPBlockSocket::sslAcceptConnection(SSL_CTX* ctx, int timeoutMs) {
  return ssl_.accept(fd_, ctx, timeoutMs);
}

TSocketStatus TTCPBlockSocket::fill(int timeoutMs) {
  // Once everything is consumed, clearing costs nothing. Otherwise, with 70000 bytes held and
  // bufferPos_ at 66000, the last 4000 move to the front. Offsets into buffer_ do not survive this
  // call; only those relative to bufferPos_ do.
  if (bufferPos_ == buffer_.size()) {
    buffer_.clear();
    bufferPos_ = 0;
  } else if (bufferPos_ >= kCompactAt) {
    buffer_.erase(0, bufferPos_);
    bufferPos_ = 0;
  }
  char chunk[kReadChunk];
  std::size_t got = 0;
  if (ssl_.active()) {
    int error = 0;
    const TSocketStatus status = ssl_.read(chunk, sizeof chunk, got, timeoutMs, error);
    if (status != TSocketStatus::Ok) {
      setLastError(status == TSocketStatus::TimedOut ? ETIMEDOUT : error);
      return status;
    }
  } else {
    // Reads first and polls only on EAGAIN, which saves a system call when data is already there.
    // After a successful wait the read is tried again, since readiness does not promise data.
    for (;;) {
      const long n = receiveSome(fd_, chunk, sizeof chunk);
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        break;
      }
      if (n == 0) {
        // An orderly end is no error: the status says Closed and lastError_ stays 0.
        setLastError(0);
        return TSocketStatus::Closed;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        setLastError(errno);
        return TSocketStatus::Failed;
      }
      const int ready = waitForSocket(fd_, POLLIN, boundedWait(timeoutMs, deadline_));
      if (ready == 0) {
        setLastError(ETIMEDOUT);
        return TSocketStatus::TimedOut;
      }
      if (ready < 0) {
        setLastError(errno);
        return TSocketStatus::Failed;
      }
    }
  }
  buffer_.append(chunk, got);
  setLastError(0);
  return TSocketStatus::Ok;
}

// Searches the buffer and fills it until a CR LF turns up. Bytes after the line stay for the next
// recvLine or recvBuffer. On any result but Ok, `line` is untouched and nothing is consumed.
TSocketStatus TTCPBlockSocket::recvLine(std::string& line, int timeoutMs, std::size_t maxLength) {
  std::size_t scanned = 0;  // bytes after bufferPos_ known to hold no CR LF start
  for (;;) {
    const std::size_t end = buffer_.find("\r\n", bufferPos_ + scanned);
    if (end != std::string::npos) {
      const std::size_t length = end - bufferPos_;
      // Tests length + 2 > maxLength without a sum that could overflow. With maxLength 10, a
      // length of 8 passes and 9 is too long.
      if (length > maxLength || maxLength - length < 2) return TSocketStatus::TooLong;
      line.assign(buffer_, bufferPos_, length);
      bufferPos_ = end + 2;
      return TSocketStatus::Ok;
    }
    // With "GET /" and a CR buffered, `have` is 6 and `scanned` becomes 5, so the next search
    // starts at the CR and not at the beginning.
    const std::size_t have = buffer_.size() - bufferPos_;
    // Even a CR LF in the very next bytes would end the line past the bound.
    if (have >= maxLength) return TSocketStatus::TooLong;
    // A trailing CR may pair with an LF still to come.
    scanned = have > 0 ? have - 1 : 0;
    const TSocketStatus status = fill(timeoutMs);
    if (status != TSocketStatus::Ok) return status;
  }
}

// Takes from the buffer first: with 300 bytes held and 1000 wanted, 300 are appended and fill is
// asked for the other 700. When it fails, `out` keeps what was appended so far. A size of 0
// succeeds without touching the socket.
TSocketStatus TTCPBlockSocket::recvBuffer(std::string& out, std::size_t size, int timeoutMs) {
  for (;;) {
    const std::size_t take = std::min(size, buffer_.size() - bufferPos_);
    out.append(buffer_, bufferPos_, take);
    bufferPos_ += take;
    size -= take;
    if (size == 0) return TSocketStatus::Ok;
    const TSocketStatus status = fill(timeoutMs);
    if (status != TSocketStatus::Ok) return status;
  }
}

bool TTCPBlockSocket::sendLastBuffer(std::string_view data, int timeoutMs) {
  if (ssl_.active()) {
    int error = 0;
    // Ends the TLS session, so active() is false afterwards and this must be the connection's last
    // send.
    const bool sent = ssl_.write(data.data(), data.size(), timeoutMs, error, true);
    setLastError(sent ? 0 : error);
    return sent;
  }
  return sendBuffer(data, timeoutMs);
}

bool TTCPBlockSocket::sendBuffer(std::string_view data, int timeoutMs) {
  if (ssl_.active()) {
    int error = 0;
    const bool sent = ssl_.write(data.data(), data.size(), timeoutMs, error);
    setLastError(sent ? 0 : error);
    return sent;
  }
  while (!data.empty()) {
    const long n = sendSome(fd_, data.data(), data.size());
    if (n >= 0) {
      // The kernel may take only part: of 100000 bytes, 60000 accepted leave 40000 for the next
      // round.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      setLastError(errno);
      return false;
    }
    // Each wait gets the full time-out again, so a slow peer can stretch the whole send beyond it;
    // only deadline_ bounds the total.
    const int ready = waitForSocket(fd_, POLLOUT, boundedWait(timeoutMs, deadline_));
    if (ready <= 0) {
      setLastError(ready == 0 ? ETIMEDOUT : errno);
      return false;
    }
  }
  setLastError(0);
  return true;
}

void TTCPBlockSocket::closeWithoutLinger() {
  if (fd_ < 0) return;
  // All zero means linger off. It must be set before the close, which is where the option takes
  // effect.
  const linger off{};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
  closeSocket();
}

void TTCPBlockSocket::closeSocket(int drainMs) {
  if (fd_ < 0) return;
  // Must come before the sending side is shut down, or the notification could no longer leave.
  if (ssl_.active()) ssl_.shutdown(kCloseNotifyWaitMs);
  shutdownSending(fd_);
  // What has arrived is read first, without a wait; then, with `drainMs`, what still comes.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(drainMs, 0));
  std::size_t drained = 0;
  char scratch[kReadChunk];
  while (drained < kDrainLimit) {
    const long n = receiveSome(fd_, scratch, sizeof scratch);
    if (n > 0) {
      drained += static_cast<std::size_t>(n);
      continue;
    }
    // The peer has ended its stream or the socket has failed: nothing more will come. errno counts
    // only when n is negative.
    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (errno == EINTR) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // With `drainMs` 0 the deadline has already come, so the first empty read ends the loop. With
    // 200 and 150 ms gone, the wait is at most 50.
    if (left <= 0 || waitForSocket(fd_, POLLIN, static_cast<int>(left)) <= 0) break;
  }
  closeSocketFd(fd_);
  // Makes a second call return at once. lastError_ and peer_ are kept, so both can still be
  // reported after the close.
  fd_ = -1;
  buffer_.clear();
  bufferPos_ = 0;
}

}  // namespace tilara
