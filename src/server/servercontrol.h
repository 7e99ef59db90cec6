// The one start/stop path that the window and the headless program share.
#pragma once

#include <chrono>
#include <memory>

#include "chat/chatapp_class.h"
#include "platform/folderlock.h"

namespace tilara {

class TTCPHttpDaemon;
class TConnectionCount;

class TServerControl {
 public:
  explicit TServerControl(TChatApp& app);
  ~TServerControl();  // stops a running listener
  TServerControl(const TServerControl&) = delete;
  TServerControl& operator=(const TServerControl&) = delete;

  // Takes the folder's server lock (database/server.lock), reloads the chat state (loadData),
  // then creates the listener with a copy of the configuration. Throws when another server holds
  // the folder, the load fails or the listener cannot bind or listen; then no listener runs and
  // the lock is free. The lock is held until stop, so that commands which rewrite the session
  // file can tell that a server would write its own copy back.
  void start();
  // Stops the listener, returning once its thread has ended, and ends the synchronous transmits
  // that wait (they answer as their bound would). Connections in progress go on, and the folder
  // lock stays taken until the last of them has ended (a start meanwhile takes it over).
  void stop();
  [[nodiscard]] bool running() const { return daemon_ != nullptr; }
  // The port the running listener is bound to; 0 when stopped.
  [[nodiscard]] int boundPort() const;
  // Waits until the connections of every listener this object started have ended (they
  // use the chat application, which must outlive them); false when `bound` passes first.
  [[nodiscard]] bool waitForConnections(std::chrono::milliseconds bound) const;

 private:
  TChatApp& app_;
  std::shared_ptr<TConnectionCount> connections_;
  std::shared_ptr<TFolderLock> lock_;
  // The lock a stop left to the connections still running, which a start takes back.
  std::weak_ptr<TFolderLock> lastLock_;
  std::unique_ptr<TTCPHttpDaemon> daemon_;
};

}  // namespace tilara
