// The HTTPS server's listener (TTCPHttpDaemon): it binds and listens, sizes the connection limits
// and hands the listening socket to the event loops, which accept and serve every connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chat/chatapp_class.h"
#include "net/tlscontext.h"
#include "platform/platform.h"
#include "server/connectioncount.h"
#include "server/connectionlimits.h"
#include "server/httpexchange.h"
#include "server/loopserver.h"
#include "settings/webserverconfig_class.h"

namespace tilara {

// The value of the "Date: " header: local time with its offset from UTC,
// e.g. "Tue, 5 Jan 2021 09:07:03 +0300".
[[nodiscard]] std::string dateHeaderValue(TDateTime local, int utcOffsetMinutes);

// The listener. Creating it switches the debug log, prepares OPENSSL_CONF, binds and listens and
// starts the event loops, which accept and serve (throwing std::runtime_error when any of that
// fails, having started nothing); destroying it stops accepting and closes the listening socket.
// Connections that are being served go on by themselves.
class TTCPHttpDaemon {
 public:
  // `connections`: where the connections being served are counted; a new count when null.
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
  std::unique_ptr<TLoopServer> loops_;
};

// Sets OPENSSL_CONF to `value` unless a variable of that name, in any letter case, is already
// set and not empty.
void prepareOpenSSLConf(const std::string& value);

}  // namespace tilara
