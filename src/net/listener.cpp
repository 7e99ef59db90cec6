// The listening socket and its accepted connections, over the socket calls of each system.
#include "net/listener.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "net/socketcalls.h"

namespace tilara {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kDrainLimit = 256 * 1024;

// An IPv4 client that reaches an IPv6 socket shows as ::ffff:a.b.c.d; it is the same client as
// one that reaches an IPv4 socket, so it gets the same text.
std::string addressText(const sockaddr_storage& address) {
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

}  // namespace

TAcceptedSocket::TAcceptedSocket(TAcceptedSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), peer_(std::move(other.peer_)) {}

TAcceptedSocket& TAcceptedSocket::operator=(TAcceptedSocket&& other) noexcept {
  if (this != &other) {
    closeWithoutLinger();
    fd_ = std::exchange(other.fd_, -1);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

void TAcceptedSocket::closeWithoutLinger() {
  if (fd_ < 0) return;
  shutdownSending(fd_);
  char scratch[kReadChunk];
  for (std::size_t drained = 0; drained < kDrainLimit;) {
    const long n = receiveSome(fd_, scratch, sizeof scratch);
    if (n > 0) {
      drained += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  closeDrained();
}

void TAcceptedSocket::closeDrained() {
  if (fd_ < 0) return;
  const linger off{};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
  closeSocketFd(std::exchange(fd_, -1));
}

TListener::TListener(TListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), lastError_(other.lastError_) {}

TListener& TListener::operator=(TListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    lastError_ = other.lastError_;
  }
  return *this;
}

bool TListener::bind(const std::string& address, const std::string& port) {
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc =
      ::getaddrinfo(address.empty() ? nullptr : address.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    lastError_ = addressLookupError(rc);
    return false;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  fd_ = openStreamSocket(found->ai_family, found->ai_protocol);
  if (fd_ < 0) {
    lastError_ = errno;
    return false;
  }
  // A restart must not wait for the previous run's connections to leave TIME_WAIT.
  (void)allowRestartOnPort(fd_);
  if (::bind(fd_, found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) != 0) {
    lastError_ = lastSocketCallError();
    return false;
  }
  lastError_ = 0;
  return true;
}

bool TListener::setLinger(bool enable, int timeoutMs) {
  linger value{};
  value.l_onoff = enable ? 1 : 0;
  value.l_linger = static_cast<decltype(value.l_linger)>(std::max(timeoutMs, 0) / 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0) {
    lastError_ = lastSocketCallError();
    return false;
  }
  lastError_ = 0;
  return true;
}

bool TListener::listen() {
  // The reply goes out in one or two writes; Nagle's algorithm would hold back the second one
  // until the first is acknowledged. Accepted sockets inherit the setting: a system call fewer
  // per connection.
  const int on = 1;
  if (::listen(fd_, SOMAXCONN) != 0 ||
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) !=
          0) {
    lastError_ = lastSocketCallError();
    return false;
  }
  lastError_ = 0;
  return true;
}

TAcceptedSocket TListener::accept(int& error) const {
  sockaddr_storage address{};
  const int fd = acceptConnection(fd_, address);
  if (fd < 0) {
    error = errno;
    return {};
  }
  error = 0;
  return TAcceptedSocket(fd, addressText(address));
}

int TListener::localPort() const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

void TListener::close() {
  if (fd_ >= 0) closeSocketFd(std::exchange(fd_, -1));
}

std::string TListener::lastErrorDesc() const {
  return socketErrorText(lastError_);
}

}  // namespace tilara
