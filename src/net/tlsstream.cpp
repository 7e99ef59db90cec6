// Non-blocking TLS: OpenSSL reads from the socket and writes into a memory buffer that this layer
// sends, from where the last send stopped, whenever the socket takes it.
#include "net/tlsstream.h"

#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>

#include "net/socketcalls.h"

namespace tilara {

namespace {

// How much of a large write is turned into records before they are sent.
constexpr std::size_t kWriteSlice = 64 * 1024;

}  // namespace

void takeTLSErrorQueue(std::int64_t& code, std::string& text) {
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

void TTlsStream::SSLFree::operator()(::SSL* ssl) const {
  SSL_free(ssl);
}

bool TTlsStream::start(int fd, SSL_CTX* ctx) {
  fd_ = fd;
  if (ctx == nullptr) return false;
  ssl_.reset(SSL_new(ctx));
  if (!ssl_) return false;
  BIO* in = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* out = in ? BIO_new(BIO_s_mem()) : nullptr;
  if (out == nullptr) {
    BIO_free(in);
    return false;
  }
  SSL_set_bio(ssl_.get(), in, out);  // owned by the session from here on
  // An idle connection keeps no read or write buffer of its own.
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_set_accept_state(ssl_.get());
  return true;
}

std::size_t TTlsStream::unsent() const {
  char* data = nullptr;
  const long pending = BIO_get_mem_data(SSL_get_wbio(ssl_.get()), &data);
  return pending > 0 ? static_cast<std::size_t>(pending) - sentOffset_ : 0;
}

TTlsStream::TStatus TTlsStream::flush() {
  BIO* out = SSL_get_wbio(ssl_.get());
  char* data = nullptr;
  const long pending = BIO_get_mem_data(out, &data);
  const std::size_t size = pending > 0 ? static_cast<std::size_t>(pending) : 0;
  while (sentOffset_ < size) {
    const long n = sendSome(fd_, data + sentOffset_, size - sentOffset_);
    if (n >= 0) {
      sentOffset_ += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return TStatus::WantWrite;
    error_ = errno;
    return TStatus::Failed;
  }
  // Emptied for the next records; the buffer's memory is kept while the writing goes on.
  (void)BIO_reset(out);
  sentOffset_ = 0;
  return TStatus::Ok;
}

std::size_t TTlsStream::writeBufferCapacity() const {
  BUF_MEM* memory = nullptr;
  if (!ssl_ || BIO_get_mem_ptr(SSL_get_wbio(ssl_.get()), &memory) != 1 || memory == nullptr) {
    return 0;
  }
  return memory->max;
}

TTlsStream::TStatus TTlsStream::flushBeforeWait() {
  const TStatus sent = flush();
  if (sent != TStatus::Ok) return sent;
  // All has left and the peer is awaited, perhaps for long: the buffer that held the last flight
  // is given back (an empty memory BIO holds none) instead of being kept by every idle
  // connection. The session frees the old BIO.
  if (writeBufferCapacity() > 0) {
    if (BIO* fresh = BIO_new(BIO_s_mem())) SSL_set0_wbio(ssl_.get(), fresh);
  }
  return TStatus::WantRead;
}

TTlsStream::TStatus TTlsStream::handshake() {
  if (!ssl_) return TStatus::Failed;
  const int result = SSL_accept(ssl_.get());
  if (result == 1) {
    // The session ticket stays queued and leaves with the reply.
    active_ = true;
    return TStatus::Ok;
  }
  if (SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_READ) {
    broken_ = true;
    return TStatus::Failed;
  }
  // The peer answers only what it has received.
  return flushBeforeWait();
}

void TTlsStream::sendAlert() {
  if (ssl_) (void)flush();
}

bool TTlsStream::hasPending() const {
  return active_ && SSL_has_pending(ssl_.get()) == 1;
}

bool TTlsStream::sessionReused() const {
  return ssl_ && SSL_session_reused(ssl_.get()) == 1;
}

TTlsStream::TStatus TTlsStream::read(char* out, std::size_t capacity, std::size_t& got) {
  got = 0;
  if (!active_) {
    error_ = ENOTCONN;
    return TStatus::Failed;
  }
  if (SSL_read_ex(ssl_.get(), out, capacity, &got) == 1) return TStatus::Ok;
  const int reason = SSL_get_error(ssl_.get(), 0);
  if (reason == SSL_ERROR_WANT_READ) {
    // Nothing unsent may wait behind a wait for the peer.
    return flushBeforeWait();
  }
  broken_ = true;
  error_ = errno;
  ERR_clear_error();
  return reason == SSL_ERROR_ZERO_RETURN ? TStatus::Closed : TStatus::Failed;
}

TTlsStream::TStatus TTlsStream::write(std::string_view data, std::size_t& consumed, bool last) {
  if (!active_ && !closeQueued_) {
    error_ = ENOTCONN;
    return TStatus::Failed;
  }
  for (;;) {
    // Records are made while there is room, and sent once a slice is waiting or all is made.
    if (consumed < data.size() && unsent() < kWriteSlice) {
      const std::size_t slice = std::min(data.size() - consumed, kWriteSlice);
      std::size_t written = 0;
      if (SSL_write_ex(ssl_.get(), data.data() + consumed, slice, &written) != 1) {
        // Writing to memory fails only on a fatal error.
        broken_ = true;
        error_ = EPROTO;
        ERR_clear_error();
        return TStatus::Failed;
      }
      consumed += written;
      if (consumed == data.size() && last) queueCloseNotify();
      continue;
    }
    if (unsent() > 0) {
      const TStatus sent = flush();
      if (sent != TStatus::Ok) return sent;
      continue;
    }
    return TStatus::Ok;
  }
}

void TTlsStream::queueCloseNotify() {
  if (closeQueued_) return;
  closeQueued_ = true;
  active_ = false;
  // OpenSSL forbids a close notification after a fatal error. Written to memory, it is queued at
  // once; the peer's answer is not awaited.
  if (!broken_) (void)SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

TTlsStream::TStatus TTlsStream::close() {
  if (!ssl_) return TStatus::Ok;
  if (active_) queueCloseNotify();
  return flush();
}

}  // namespace tilara
