// Start and stop of the server, shared by the window and the headless program.
#include "server/servercontrol.h"

#include "server/uhttpsserver.h"

namespace tilara {

TServerControl::TServerControl(TChatApp& app)
    : app_(app), connections_(std::make_shared<TConnectionCount>()) {}

TServerControl::~TServerControl() {
  stop();
}

void TServerControl::start() {
  stop();
  app_.loadData();
  daemon_ = std::make_unique<TTCPHttpDaemon>(app_.configCopy(), app_, connections_);
}

void TServerControl::stop() {
  daemon_.reset();
}

int TServerControl::boundPort() const {
  return daemon_ ? daemon_->boundPort() : 0;
}

bool TServerControl::waitForConnections(std::chrono::milliseconds bound) const {
  return connections_->waitIdle(bound);
}

}  // namespace tilara
