// The one start/stop path that the window and the headless program share.
#pragma once

#include <chrono>
#include <memory>

#include "chat/chatapp_class.h"

namespace tilara {

class TTCPHttpDaemon;
class TConnectionCount;

class TServerControl {
 public:
  explicit TServerControl(TChatApp& app);
  ~TServerControl();  // stops a running listener
  TServerControl(const TServerControl&) = delete;
  TServerControl& operator=(const TServerControl&) = delete;

  // Reloads the chat state (loadData), then creates the listener with a copy of the
  // configuration. Throws when the load fails or the listener cannot bind or listen; then no
  // listener runs.
  void start();
  // Stops the listener; returns once its thread has ended. Nothing happens when stopped.
  void stop();
  [[nodiscard]] bool running() const { return daemon_ != nullptr; }
  // The port the running listener is bound to; 0 when stopped.
  [[nodiscard]] int boundPort() const;
  // Waits until the connection threads of every listener this object started have ended (they
  // use the chat application, which must outlive them); false when `bound` passes first.
  [[nodiscard]] bool waitForConnections(std::chrono::milliseconds bound) const;

 private:
  TChatApp& app_;
  std::shared_ptr<TConnectionCount> connections_;
  std::unique_ptr<TTCPHttpDaemon> daemon_;
};

}  // namespace tilara
