// Connections served by event loops: one loop per core, all waiting on the one listening socket
// (each connection woken on one loop only), every connection a state machine on the loop that
// accepted it, with its own timer for each wait and deadline. What may block (a password check,
// the session file's durable write) runs on a small pool; what waits for other users (a
// synchronous transmit, a waiting poll) waits as a record and a timer, not as a thread.
#pragma once

#include <memory>

#include "chat/chatapp_class.h"
#include "net/listener.h"
#include "net/tlscontext.h"
#include "server/connectioncount.h"
#include "server/connectionlimits.h"
#include "server/staticfilecache.h"
#include "settings/webserverconfig_class.h"

namespace tilara {

class TLoopServer {
 public:
  struct TOptions {
    int loops = 0;        // event loops; 0: one per core
    int poolThreads = 0;  // blocking pool; 0: one per core
  };

  // Takes over the listening socket (bound, listening, non-blocking) and starts the loops and the
  // pool. Throws std::system_error when they cannot be made.
  TLoopServer(TListener listener, std::shared_ptr<const TWebServerConfig> config, TChatApp& app,
              std::shared_ptr<TConnectionLimits> limits, std::shared_ptr<TConnectionCount> count,
              TOptions options);
  // Stops accepting and closes the listening socket once no loop waits on it. Connections that
  // are being served go on; each loop ends after its last one.
  ~TLoopServer();
  TLoopServer(const TLoopServer&) = delete;
  TLoopServer& operator=(const TLoopServer&) = delete;

  struct TShared;

 private:
  std::shared_ptr<TShared> shared_;
};

}  // namespace tilara
