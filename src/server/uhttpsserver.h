// The HTTPS server's threads: the listener (TTCPHttpDaemon), which accepts connections, and one
// connection thread (TTCPHttpThrd) per connection, which does the TLS handshake, reads one request,
// has the dispatcher answer it and sends the reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chat/chatapp_class.h"
#include "net/tcpblocksocket.h"
#include "net/tlscontext.h"
#include "platform/platform.h"
#include "server/connectioncount.h"
#include "server/connectionlimits.h"
#include "server/connectionthreads.h"
#include "server/httpexchange.h"
#include "server/loopserver.h"
#include "settings/webserverconfig_class.h"

namespace tilara {

// The value of the "Date: " header: local time with its offset from UTC,
// e.g. "Tue, 5 Jan 2021 09:07:03 +0300".
[[nodiscard]] std::string dateHeaderValue(TDateTime local, int utcOffsetMinutes);

// One connection: its socket, its copy of the configuration and its request state. Lives on the
// thread that accepted the connection, for that connection's exchange.
class TTCPHttpThrd {
 public:
  // `slot`: this connection's place in the listener's limits, held until the exchange ends.
  // `config`: the listener's copy, which connections share: it never changes.
  TTCPHttpThrd(TTCPBlockSocket sock, std::shared_ptr<const TWebServerConfig> config, TChatApp& app,
               std::shared_ptr<TTLSContextSource> tlsContexts,
               std::shared_ptr<TStaticFileCache> staticFiles = nullptr,
               std::optional<TConnectionLimits::TSlot> slot = std::nullopt);

  // The whole exchange; never throws. Ends with the connection closed.
  void Execute();

 private:
  void exchange();
  [[nodiscard]] bool sslAccept();
  void sendBadRequest();
  void sendResponse(int code);
  // Sets the socket's deadline `ms` after `from` (none when `ms` is not positive).
  void setDeadline(std::chrono::steady_clock::time_point from, int ms);
  // A read that failed: says so in the debug log when it was the deadline that ended it.
  void noteDeadline(TSocketStatus status, const char* what) const;

  std::optional<TConnectionLimits::TSlot> slot_;   // given back after the socket is closed
  std::chrono::steady_clock::time_point started_;  // when the connection was accepted
  TDeadline deadline_;
  bool requestRead_ = false;  // the whole request (head and body) has been read
  TTCPBlockSocket Sock;
  THttpExchange Exchange;  // Config, the request's headers and body, the reply
  TChatApp& app_;
  std::shared_ptr<TTLSContextSource> tlsContexts_;
};

// The listener. Creating it switches the debug log, prepares OPENSSL_CONF, binds and listens
// (throwing std::runtime_error when that fails) and starts the connection threads, which accept
// and serve; destroying it stops accepting and closes the listening socket (at once, or at the
// latest after about CanReadTimeout). Connection threads that serve go on by themselves.
class TTCPHttpDaemon {
 public:
  // `connections`: where the connection threads are counted; a new count when null.
  TTCPHttpDaemon(TWebServerConfig config, TChatApp& app,
                 std::shared_ptr<TConnectionCount> connections = nullptr);
  ~TTCPHttpDaemon();
  TTCPHttpDaemon(const TTCPHttpDaemon&) = delete;
  TTCPHttpDaemon& operator=(const TTCPHttpDaemon&) = delete;

  // The port the listener is bound to (the one the system chose when BindPort is 0).
  [[nodiscard]] int boundPort() const { return port_; }
  [[nodiscard]] const std::shared_ptr<TConnectionCount>& connections() const {
    return connections_;
  }
  // The connections this listener holds at once: MaxConnections, or fewer when the open-file
  // limit leaves room for fewer.
  [[nodiscard]] int connectionLimit() const { return limits_->total(); }

 private:
  TWebServerConfig Config;
  std::shared_ptr<TConnectionCount> connections_;
  std::shared_ptr<TConnectionLimits> limits_;
  int port_ = 0;
  std::unique_ptr<TConnectionThreads> threads_;
  std::unique_ptr<TLoopServer> loops_;  // instead of threads_ with EventLoop
};

// Sets OPENSSL_CONF to `value` unless a variable of that name, in any letter case, is already
// set and not empty.
void prepareOpenSSLConf(const std::string& value);

}  // namespace tilara
