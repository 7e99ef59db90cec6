// Each held connection is a blocking socket (with time-outs) whose handshake the generator
// completes before opening the next: opening is bounded by the caller's count and deadline, and
// nothing is read or written once the partial head is out.
#include "idleconns.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "httpsclient.h"

namespace tilara::bench {

struct HeldConnections::Held {
  explicit Held(int descriptor) : fd(descriptor) {}
  ~Held() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  int fd;
  SSL* ssl = nullptr;
};

HeldConnections::HeldConnections(SSL_CTX* ctx, IdleOptions options)
    : ctx_(ctx), options_(std::move(options)) {}

HeldConnections::~HeldConnections() = default;

bool HeldConnections::openOne() {
  const int source =
      options_.sources > 1 ? 1 + static_cast<int>(held_.size() + failures_) % options_.sources : 0;
  auto connection =
      std::make_unique<Held>(connectLoopback(options_.port, options_.timeout, source));
  bool ok = connection->fd >= 0;
  if (ok) {
    connection->ssl = SSL_new(ctx_);
    ok = connection->ssl != nullptr && SSL_set_fd(connection->ssl, connection->fd) == 1 &&
         SSL_connect(connection->ssl) == 1;
  }
  if (ok && !options_.partialHead.empty()) {
    std::size_t written = 0;
    ok = SSL_write_ex(connection->ssl, options_.partialHead.data(), options_.partialHead.size(),
                      &written) == 1 &&
         written == options_.partialHead.size();
  }
  if (!ok) {
    ERR_clear_error();
    ++failures_;
    return false;
  }
  held_.push_back(std::move(connection));
  return true;
}

std::size_t HeldConnections::closedByServer() const {
  std::vector<pollfd> fds;
  fds.reserve(held_.size());
  for (const auto& connection : held_) fds.push_back({connection->fd, POLLRDHUP, 0});
  if (::poll(fds.data(), fds.size(), 0) < 0) return held_.size();
  std::size_t closed = 0;
  // Only the end counts: a TLS 1.3 server may still send session tickets on an open connection.
  for (const auto& entry : fds) {
    if ((entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ++closed;
  }
  return closed;
}

long long raiseOwnOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(limit.rlim_cur);
}

}  // namespace tilara::bench
