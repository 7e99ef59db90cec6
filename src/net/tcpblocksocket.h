// TTCPBlockSocket: a blocking-style TCP socket over POSIX with a time-out on every wait, buffered
// line and byte reads, and an optional TLS layer (TSSLOpenSSL) that all I/O goes through once its
// handshake has succeeded.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "net/socketwait.h"
#include "net/ssl_openssl.h"

namespace tilara {

class TTCPBlockSocket {
 public:
  TTCPBlockSocket() = default;
  // Takes over a connected socket (an accepted one, or one end of a socketpair); -1 makes an
  // invalid socket whose every operation fails.
  explicit TTCPBlockSocket(int connectedFd);
  ~TTCPBlockSocket();
  TTCPBlockSocket(TTCPBlockSocket&& other) noexcept;
  TTCPBlockSocket& operator=(TTCPBlockSocket&& other) noexcept;
  TTCPBlockSocket(const TTCPBlockSocket&) = delete;
  TTCPBlockSocket& operator=(const TTCPBlockSocket&) = delete;

  [[nodiscard]] int socket() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

  // --- listening side ---
  // Creates a socket of the address's family (IPv4 or IPv6; a host name resolves to its first
  // address) and binds it with SO_REUSEADDR. On failure lastError() says why.
  [[nodiscard]] bool bind(const std::string& address, const std::string& port);
  // Listens with the largest backlog the system allows.
  [[nodiscard]] bool listen();
  // SO_LINGER on or off, the time given in milliseconds and handed to the system in whole
  // seconds (rounded down). Accepted sockets inherit it.
  bool setLinger(bool enable, int timeoutMs);
  // Waits up to `timeoutMs` for the socket to become readable (for a listening socket: a pending
  // connection). True when readable; lastError() then holds the socket's pending error, if any.
  [[nodiscard]] bool canRead(int timeoutMs);
  // The next pending connection, or an invalid socket (lastError() set on this one).
  [[nodiscard]] TTCPBlockSocket accept();
  // For a listening socket that threads take turns to accept on: waitForConnection waits for at
  // most `timeoutMs`, and accepted sockets are made without Nagle's algorithm. On failure
  // lastError() says why.
  [[nodiscard]] bool setSharedAccept(int timeoutMs);
  // Waits until a connection is pending (see setSharedAccept): 0 then, else the reason (EAGAIN
  // when the wait ran out). A stopAccepting on another thread ends the wait, and the accept that
  // follows fails. Changes nothing in this object, so it may run beside stopAccepting.
  [[nodiscard]] int waitForConnection() const;
  // The connection that is pending, without waiting, or an invalid socket with the reason in
  // `error` (EAGAIN when none is pending, EINVAL once stopAccepting was called). Changes nothing
  // in this object either.
  [[nodiscard]] TTCPBlockSocket acceptWaiting(int& error) const;
  // Ends every wait in waitForConnection, now and later, and stops the listening; the descriptor
  // stays open until closeSocket.
  void stopAccepting() const;
  // The port the socket is bound to, or 0.
  [[nodiscard]] int localPort() const;

  // --- TLS ---
  [[nodiscard]] TSSLOpenSSL& SSL() { return ssl_; }
  [[nodiscard]] const TSSLOpenSSL& SSL() const { return ssl_; }
  // Runs the server side of the TLS handshake with `ctx` (null: the context could not be built,
  // so the handshake fails), bounded in total by `timeoutMs`. Returns whether the handshake
  // succeeded; SSL().LastError holds the TLS error code either way.
  [[nodiscard]] bool sslAcceptConnection(SSL_CTX* ctx, int timeoutMs);

  // --- data (through TLS once it is up) ---
  // Reads a line that ends in CR LF and returns it without the CR LF; a lone CR or LF does not
  // end it. Every wait for more data lasts at most `timeoutMs`. When the line with its CR LF would
  // take more than `maxLength` bytes, stops reading and returns TooLong.
  [[nodiscard]] TSocketStatus recvLine(
      std::string& line, int timeoutMs,
      std::size_t maxLength = std::numeric_limits<std::size_t>::max());
  // Appends exactly `size` bytes to `out`, each wait lasting at most `timeoutMs`.
  [[nodiscard]] TSocketStatus recvBuffer(std::string& out, std::size_t size, int timeoutMs);
  // Sends all of `data`; each wait for the peer to take more lasts at most `timeoutMs`.
  [[nodiscard]] bool sendBuffer(std::string_view data, int timeoutMs);
  // sendBuffer for the last bytes of the connection: over TLS the close notification follows in
  // the same system call (closeSocket then sends none).
  [[nodiscard]] bool sendLastBuffer(std::string_view data, int timeoutMs);
  // From now on every wait of the handshake, the reads and the sends also ends at `deadline`
  // (none: no such bound), however steadily data keeps coming. The close is not bounded by it.
  void setDeadline(const TDeadline& deadline);
  // The client's address as text ("192.0.2.7", "2001:db8::1"; an IPv4 client of an IPv6 socket in
  // its IPv4 form), set by accept and acceptWaiting; empty otherwise.
  [[nodiscard]] const std::string& peerAddress() const { return peer_; }

  // Ends the connection: the TLS close notification when a session is up, then the sending side
  // is shut down. What the peer has sent and nobody has read is read and dropped, so that the
  // close does not answer it with a reset that could cut off the reply; with `drainMs` > 0, so is
  // what it still sends for up to that long (or until it closes). Then the socket is closed. Safe
  // to call more than once.
  void closeSocket(int drainMs = 0);
  // closeSocket for a connection nobody waits on: the linger inherited from the listening socket
  // is turned off first, so the close returns at once and the system completes it alone.
  void closeWithoutLinger();

  // errno of the last failed socket operation (ETIMEDOUT for a time-out), 0 after a success.
  [[nodiscard]] int lastError() const { return lastError_; }
  [[nodiscard]] std::string lastErrorDesc() const { return socketErrorText(lastError_); }

 private:
  // Takes over a connected socket that is already non-blocking (and, with `noDelay`, already
  // without Nagle's algorithm).
  struct TNonBlocking {
    bool noDelay = false;
  };
  TTCPBlockSocket(int connectedFd, TNonBlocking);

  // One wait and one read into the buffer.
  [[nodiscard]] TSocketStatus fill(int timeoutMs);
  void setLastError(int code) { lastError_ = code; }

  int fd_ = -1;
  int lastError_ = 0;
  int acceptWaitMs_ = 0;  // a listening socket's wait in waitForConnection
  std::string buffer_;    // received, not yet consumed: bytes from bufferPos_ on
  std::size_t bufferPos_ = 0;
  TSSLOpenSSL ssl_;
  TDeadline deadline_;
  std::string peer_;
};

}  // namespace tilara
