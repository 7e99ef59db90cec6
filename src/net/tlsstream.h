// The server side of TLS over a non-blocking socket for an event loop: every call does what it
// can now and says what it waits for (the socket readable or writable) instead of waiting.
// OpenSSL writes into memory and the stream sends it when the caller's bytes are all turned into
// records, so that records written together leave in one system call: the TLS 1.3 session ticket
// with the reply, the close notification with the reply's last bytes.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tilara {

class TTlsStream {
 public:
  enum class TStatus { Ok, WantRead, WantWrite, Closed, Failed };

  // Makes the session for the accepted, non-blocking socket `fd` with `ctx`; false when `ctx` is
  // null or the session cannot be made. Buffers are released while the connection is idle.
  bool start(int fd, SSL_CTX* ctx);
  // One step of the accept side of the handshake: Ok once it is done; WantRead or WantWrite to be
  // called again when the socket is ready; Failed when it failed (an alert may still be queued,
  // sendAlert sends it).
  TStatus handshake();
  // Sends what a failed handshake left (its alert) if the socket takes it now.
  void sendAlert();

  // Decrypted bytes into `out` (`got` of them): Ok, or what the read waits for, or Closed (the
  // peer's close notification), or Failed.
  TStatus read(char* out, std::size_t capacity, std::size_t& got);
  // Whether OpenSSL holds received bytes that no socket readiness would announce.
  [[nodiscard]] bool hasPending() const;

  // Turns `data` from `consumed` on into records and sends them: Ok once all of `data` has left;
  // WantWrite (`consumed` moved on) to be called again with the same `data` when the socket is
  // writable; Failed. With `last`, the close notification follows the last record in the same
  // send, and the session ends.
  TStatus write(std::string_view data, std::size_t& consumed, bool last);
  // Queues the close notification (none after a fatal error) and sends what is queued: Ok,
  // WantWrite or Failed. Safe to call more than once.
  TStatus close();

  [[nodiscard]] bool active() const { return active_; }
  [[nodiscard]] bool sessionReused() const;
  // The bytes held for records on their way out (sent or not): none while the peer is awaited.
  [[nodiscard]] std::size_t writeBufferCapacity() const;
  // errno of the last socket failure.
  [[nodiscard]] int error() const { return error_; }

 private:
  struct SSLFree {
    void operator()(::SSL* ssl) const;
  };
  // Sends queued records: Ok when none is left, WantWrite, or Failed.
  TStatus flush();
  // Before a wait for the peer: sends queued records and, once none is left, frees their buffer.
  // WantRead when the peer is to be awaited, else WantWrite or Failed.
  TStatus flushBeforeWait();
  [[nodiscard]] std::size_t unsent() const;
  void queueCloseNotify();

  std::unique_ptr<::SSL, SSLFree> ssl_;
  int fd_ = -1;
  bool active_ = false;
  bool broken_ = false;  // a fatal error: no close notification may follow
  bool closeQueued_ = false;
  std::size_t sentOffset_ = 0;  // of the records in the write buffer, those already sent
  int error_ = 0;
};

// The first code of this thread's OpenSSL error queue with its text (at most 256 bytes, as the
// library formats it); empties the queue.
void takeTLSErrorQueue(std::int64_t& code, std::string& text);

}  // namespace tilara
