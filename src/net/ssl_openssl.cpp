// The TLS layer over a non-blocking socket: every OpenSSL call that cannot go on waits for the
// socket with the caller's time-out, so a silent peer never holds a connection thread for longer.
#include "net/ssl_openssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>

namespace tilara {

namespace {

// The first code of this thread's error queue, with its text; empties the queue.
void takeErrorQueue(std::int64_t& code, std::string& text) {
  const unsigned long first = ERR_get_error();
  code = static_cast<std::int64_t>(first);
  text.clear();
  if (first != 0) {
    char buffer[256];
    ERR_error_string_n(first, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
}

}  // namespace

void TSSLOpenSSL::SSLFree::operator()(::SSL* ssl) const {
  SSL_free(ssl);
}

TSocketStatus TSSLOpenSSL::waitFor(int result, int timeoutMs, int& error) {
  const int reason = SSL_get_error(ssl_.get(), result);
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
    const int ready =
        waitForSocket(fd_, reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeoutMs);
    if (ready > 0) return TSocketStatus::Ok;
    error = ready == 0 ? ETIMEDOUT : errno;
    return ready == 0 ? TSocketStatus::TimedOut : TSocketStatus::Failed;
  }
  broken_ = true;
  error = errno;
  ERR_clear_error();
  return reason == SSL_ERROR_ZERO_RETURN ? TSocketStatus::Closed : TSocketStatus::Failed;
}

bool TSSLOpenSSL::accept(int fd, SSL_CTX* ctx, int timeoutMs) {
  fd_ = fd;
  active_ = false;
  broken_ = false;
  bool accepted = false;
  if (ctx != nullptr) {
    ssl_.reset(SSL_new(ctx));
    if (ssl_ && SSL_set_fd(ssl_.get(), fd) == 1) {
      using Clock = std::chrono::steady_clock;
      const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
      for (;;) {
        const int result = SSL_accept(ssl_.get());
        if (result == 1) {
          accepted = true;
          break;
        }
        const int reason = SSL_get_error(ssl_.get(), result);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
          broken_ = true;
          break;
        }
        int left = -1;
        if (timeoutMs >= 0) {
          const auto rest =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
          if (rest.count() <= 0) break;
          left = static_cast<int>(rest.count());
        }
        if (waitForSocket(fd, reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left) <= 0) break;
      }
    }
  }
  takeErrorQueue(LastError, LastErrorDesc);
  active_ = accepted;
  return accepted;
}

bool TSSLOpenSSL::sessionReused() const {
  return ssl_ && SSL_session_reused(ssl_.get()) == 1;
}

bool TSSLOpenSSL::hasPending() const {
  return active_ && SSL_has_pending(ssl_.get()) == 1;
}

TSocketStatus TSSLOpenSSL::read(char* out, std::size_t capacity, std::size_t& got, int timeoutMs,
                                int& error) {
  got = 0;
  if (!active_) {
    error = ENOTCONN;
    return TSocketStatus::Failed;
  }
  for (;;) {
    const int result = SSL_read_ex(ssl_.get(), out, capacity, &got);
    if (result == 1) return TSocketStatus::Ok;
    const TSocketStatus status = waitFor(result, timeoutMs, error);
    if (status != TSocketStatus::Ok) return status;
  }
}

bool TSSLOpenSSL::write(const char* data, std::size_t size, int timeoutMs, int& error) {
  if (!active_) {
    error = ENOTCONN;
    return false;
  }
  while (size > 0) {
    std::size_t written = 0;
    const int result = SSL_write_ex(ssl_.get(), data, size, &written);
    if (result == 1) {
      data += written;
      size -= written;
      continue;
    }
    // A retried write must pass the same bytes again, which this loop does.
    if (waitFor(result, timeoutMs, error) != TSocketStatus::Ok) return false;
  }
  return true;
}

void TSSLOpenSSL::shutdown(int timeoutMs) {
  if (!active_) return;
  active_ = false;
  if (broken_) return;  // OpenSSL forbids a close notification after a fatal error
  for (;;) {
    const int result = SSL_shutdown(ssl_.get());
    if (result >= 0) break;  // sent; the peer's answer is not awaited
    if (SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_WRITE ||
        waitForSocket(fd_, POLLOUT, timeoutMs) <= 0) {
      break;
    }
  }
  ERR_clear_error();
}

}  // namespace tilara
