// The TLS layer over a non-blocking socket: every OpenSSL call that cannot go on waits for the
// socket with the caller's time-out, so a silent peer never holds a connection thread for longer.
#include "net/ssl_openssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "net/socketcalls.h"
#include "net/tlsstream.h"

namespace tilara {

namespace {

// How much of a large write is turned into records before they are sent.
constexpr std::size_t kWriteSlice = 64 * 1024;
// How long the alert of a failed handshake may take to leave.
constexpr int kAlertSendMs = 1000;

}  // namespace

void TSSLOpenSSL::SSLFree::operator()(::SSL* ssl) const {
  SSL_free(ssl);
}

bool TSSLOpenSSL::flush(int timeoutMs, const TDeadline& deadline, int& error) {
  BIO* out = SSL_get_wbio(ssl_.get());
  char* data = nullptr;
  const long pending = BIO_get_mem_data(out, &data);
  std::size_t left = pending > 0 ? static_cast<std::size_t>(pending) : 0;
  bool sent = true;
  while (left > 0) {
    const long n = sendSome(fd_, data, left);
    if (n >= 0) {
      data += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const int ready = waitForSocket(fd_, POLLOUT, boundedWait(timeoutMs, deadline));
      if (ready > 0) continue;
      error = ready == 0 ? ETIMEDOUT : errno;
    } else {
      error = errno;
    }
    sent = false;
    break;
  }
  // Emptied for the next records; the buffer's memory is kept.
  (void)BIO_reset(out);
  return sent;
}

TSocketStatus TSSLOpenSSL::waitFor(int result, int timeoutMs, int& error) {
  const int reason = SSL_get_error(ssl_.get(), result);
  // Writes go to memory and never wait; a read waits, but not for an answer to what is unsent.
  if (reason == SSL_ERROR_WANT_READ) {
    if (!flush(timeoutMs, deadline_, error)) return TSocketStatus::Failed;
    const int ready = waitForSocket(fd_, POLLIN, boundedWait(timeoutMs, deadline_));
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
    BIO* in = ssl_ ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
    BIO* out = in ? BIO_new(BIO_s_mem()) : nullptr;
    if (out != nullptr) {
      SSL_set_bio(ssl_.get(), in, out);  // owned by the session from here on
    } else {
      BIO_free(in);
    }
    if (out != nullptr) {
      using Clock = std::chrono::steady_clock;
      const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
      for (;;) {
        const int result = SSL_accept(ssl_.get());
        if (result == 1) {
          accepted = true;
          break;
        }
        if (SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_READ) {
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
        // The peer answers only what it has received.
        int error = 0;
        if (!flush(left, deadline_, error) ||
            waitForSocket(fd, POLLIN, boundedWait(left, deadline_)) <= 0)
          break;
      }
      // A failed handshake's last words (an alert) still go out; a finished one's (the TLS 1.3
      // session ticket) wait for the reply.
      int error = 0;
      if (!accepted) (void)flush(kAlertSendMs, {}, error);
    }
  }
  takeTLSErrorQueue(LastError, LastErrorDesc);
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

bool TSSLOpenSSL::write(const char* data, std::size_t size, int timeoutMs, int& error,
                        bool thenShutdown) {
  if (!active_) {
    error = ENOTCONN;
    return false;
  }
  while (size > 0) {
    // In slices, so that a large body is not held in memory a second time as records.
    const std::size_t slice = std::min(size, kWriteSlice);
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), data, slice, &written) != 1) {
      // Writing to memory fails only on a fatal error.
      broken_ = true;
      error = EPROTO;
      ERR_clear_error();
      return false;
    }
    data += written;
    size -= written;
    if (size > 0 && !flush(timeoutMs, deadline_, error)) return false;
  }
  if (thenShutdown) queueCloseNotify();
  return flush(timeoutMs, deadline_, error);
}

void TSSLOpenSSL::queueCloseNotify() {
  active_ = false;
  // OpenSSL forbids a close notification after a fatal error. Written to memory, it is queued at
  // once; the peer's answer is not awaited.
  if (!broken_) (void)SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

void TSSLOpenSSL::shutdown(int timeoutMs) {
  if (!active_) return;
  queueCloseNotify();
  int error = 0;
  (void)flush(timeoutMs, {}, error);
}

}  // namespace tilara
