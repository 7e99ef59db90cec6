// TSSLOpenSSL: the server side of TLS with OpenSSL 3 on one connected socket: the handshake under a
// time bound, reads and writes with a time-out per wait, the close notification, and the error
// code and text that the last handshake left. OpenSSL writes into memory and this layer sends what
// it wrote before any wait for the peer and at the end of each write, so that records written
// together leave in one system call and one TCP segment: the session ticket that ends a TLS 1.3
// handshake goes out with the reply, and the close notification with the reply's last bytes.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/socketwait.h"

namespace tilara {

class TSSLOpenSSL {
 public:
  // Runs the accept side of the handshake on `fd` (non-blocking) with `ctx`; a null `ctx` (one
  // that could not be built) fails at once. The whole handshake takes at most `timeoutMs`.
  // Afterwards LastError holds the first code in the thread's OpenSSL error queue, 0 when there is
  // none, and LastErrorDesc its text; the queue is left empty. Returns whether the handshake
  // itself succeeded.
  [[nodiscard]] bool accept(int fd, SSL_CTX* ctx, int timeoutMs);

  // True from a successful handshake until shutdown().
  [[nodiscard]] bool active() const { return active_; }
  // Whether the handshake resumed an earlier session.
  [[nodiscard]] bool sessionReused() const;
  // Whether OpenSSL already holds received bytes (decrypted, or records read ahead and not yet
  // processed), which no socket wait would announce.
  [[nodiscard]] bool hasPending() const;

  // Reads up to `capacity` bytes into `out` (`got` receives the count), waiting at most
  // `timeoutMs` for each piece of the record. `error` receives errno for a failed wait.
  [[nodiscard]] TSocketStatus read(char* out, std::size_t capacity, std::size_t& got, int timeoutMs,
                                   int& error);
  // Writes all of `data`, each wait at most `timeoutMs`. With `thenShutdown`, the close
  // notification follows in the same send and the session ends (as shutdown does).
  [[nodiscard]] bool write(const char* data, std::size_t size, int timeoutMs, int& error,
                           bool thenShutdown = false);
  // Sends the close notification (without waiting for the peer's) and ends the session.
  void shutdown(int timeoutMs);
  // From now on every wait of accept, read and write also ends at `deadline`.
  void setDeadline(const TDeadline& deadline) { deadline_ = deadline; }

  std::int64_t LastError = 0;  // OpenSSL's packed error code, as an unsigned value
  std::string LastErrorDesc;

 private:
  struct SSLFree {
    void operator()(::SSL* ssl) const;
  };
  // One step of a non-blocking OpenSSL call that returned `result`: waits for the socket when
  // OpenSSL asks for it. Returns Ok to retry, or how the operation ends.
  [[nodiscard]] TSocketStatus waitFor(int result, int timeoutMs, int& error);
  // Sends what OpenSSL has written so far, each wait at most `timeoutMs` and none past `deadline`.
  // False (with `error`) when the socket fails or the peer takes nothing for that long; what was
  // not sent is dropped.
  [[nodiscard]] bool flush(int timeoutMs, const TDeadline& deadline, int& error);
  // Queues the close notification unless a fatal error forbids it; ends the session either way.
  void queueCloseNotify();

  std::unique_ptr<::SSL, SSLFree> ssl_;
  int fd_ = -1;
  bool active_ = false;
  bool broken_ = false;  // a fatal error: no close notification may follow
  TDeadline deadline_;
};

}  // namespace tilara
