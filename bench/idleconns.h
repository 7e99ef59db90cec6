// Connections that complete their TLS handshake and then stay quiet, held open by the load
// generator to measure what a crowd of idle clients costs the server.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tilara::bench {

struct IdleOptions {
  int port = 0;
  int sources = 1;                           // spread over 127.0.0.1 .. 127.0.0.<sources>
  std::string partialHead;                   // sent after the handshake (empty: nothing at all)
  std::chrono::milliseconds timeout{10000};  // each connect and handshake
};

class HeldConnections {
 public:
  HeldConnections(SSL_CTX* ctx, IdleOptions options);
  ~HeldConnections();
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  // Opens one more connection: connect, full handshake, the partial head. False (and counted as a
  // failure) when any step fails or times out.
  bool openOne();

  [[nodiscard]] std::size_t held() const { return held_.size(); }
  [[nodiscard]] std::size_t failures() const { return failures_; }
  // How many of the held connections the server has closed (or reset) by now, seen without
  // waiting.
  [[nodiscard]] std::size_t closedByServer() const;

 private:
  struct Held;
  SSL_CTX* ctx_;
  IdleOptions options_;
  std::vector<std::unique_ptr<Held>> held_;
  std::size_t failures_ = 0;
};

// Raises this process's open-file limit to its hard limit; the limit now in force.
long long raiseOwnOpenFileLimit();

}  // namespace tilara::bench
