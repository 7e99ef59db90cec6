// The listening socket that the event loops share, and the connections it accepts: both
// non-blocking, the accepted ones without Nagle's algorithm, each closed with its object.
#pragma once

#include <string>
#include <utility>

namespace tilara {

// An accepted connection's socket and the client's address.
class TAcceptedSocket {
 public:
  TAcceptedSocket() = default;
  TAcceptedSocket(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  ~TAcceptedSocket() { closeWithoutLinger(); }
  TAcceptedSocket(TAcceptedSocket&& other) noexcept;
  TAcceptedSocket& operator=(TAcceptedSocket&& other) noexcept;
  TAcceptedSocket(const TAcceptedSocket&) = delete;
  TAcceptedSocket& operator=(const TAcceptedSocket&) = delete;

  [[nodiscard]] int socket() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // The client's address as text ("192.0.2.7", "2001:db8::1"; an IPv4 client of an IPv6 socket in
  // its IPv4 form).
  [[nodiscard]] const std::string& peerAddress() const { return peer_; }

  // Ends the connection without waiting: the sending side is shut down, what the peer has sent
  // and nobody has read is read and dropped (so that the close does not answer it with a reset
  // that could cut off the reply), and the socket is closed with the linger inherited from the
  // listening socket turned off, so that the system completes the close alone. Safe to call more
  // than once.
  void closeWithoutLinger();
  // The same close for a connection whose sending side is shut down already and whose input has
  // been read up to now: only the linger is turned off before the close.
  void closeDrained();

 private:
  int fd_ = -1;
  std::string peer_;
};

class TListener {
 public:
  TListener() = default;
  ~TListener() { close(); }
  TListener(TListener&& other) noexcept;
  TListener& operator=(TListener&& other) noexcept;
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;

  [[nodiscard]] int socket() const { return fd_; }

  // Creates a socket of the address's family (IPv4 or IPv6; a host name resolves to its first
  // address) and binds it so that a restarted server can bind the port at once. On failure
  // lastError() says why.
  [[nodiscard]] bool bind(const std::string& address, const std::string& port);
  // SO_LINGER on or off, the time given in milliseconds and handed to the system in whole
  // seconds (rounded down). Accepted sockets inherit it.
  bool setLinger(bool enable, int timeoutMs);
  // Listens with the largest backlog the system allows, without blocking and without Nagle's
  // algorithm (which accepted sockets inherit).
  [[nodiscard]] bool listen();
  // The pending connection, without waiting, or an invalid socket with the reason in `error`
  // (EAGAIN when none is pending). Changes nothing in this object, so several loops may call it.
  [[nodiscard]] TAcceptedSocket accept(int& error) const;
  // The port the socket is bound to, or 0.
  [[nodiscard]] int localPort() const;
  void close();

  // errno of the last failed call, 0 after a success.
  [[nodiscard]] int lastError() const { return lastError_; }
  [[nodiscard]] std::string lastErrorDesc() const;

 private:
  int fd_ = -1;
  int lastError_ = 0;
};

}  // namespace tilara
