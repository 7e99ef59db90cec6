// Start and stop of the server, shared by the window and the headless program.
#include "server/servercontrol.h"

#include <stdexcept>

#include "platform/fileio.h"
#include "platform/platform.h"
#include "server/debuglog.h"
#include "server/uhttpsserver.h"

namespace tilara {

TServerControl::TServerControl(TChatApp& app)
    : app_(app), connections_(std::make_shared<TConnectionCount>()) {
  app_.setDebugNote(&writeDebugLog);
}

TServerControl::~TServerControl() {
  stop();
}

void TServerControl::start() {
  stop();
  createFolderIfMissing(joinPath(app_.baseDir(), "database"));
  lock_ = lastLock_.lock();
  if (!lock_) {
    if (auto taken = TFolderLock::tryAcquire(serverLockPath(app_.baseDir()))) {
      lock_ = std::make_shared<TFolderLock>(std::move(*taken));
      lastLock_ = lock_;
    }
  }
  if (!lock_) {
    throw std::runtime_error("в этой папке уже работает другой сервер Тилара или команда user (" +
                             serverLockPath(app_.baseDir()) + " занят)");
  }
  try {
    app_.loadData();
    app_.resumeDeliveryWaits();
    daemon_ = std::make_unique<TTCPHttpDaemon>(app_.configCopy(), app_, connections_);
    app_.flushLoadNotes();  // the debug log is on now, when asked for
  } catch (...) {
    lock_.reset();
    app_.releaseDeliveryWaits();
    throw;
  }
}

void TServerControl::stop() {
  daemon_.reset();
  // A login that is still running may write the session file: the lock goes with the last
  // connection, so a command that rewrites that file cannot run before.
  if (lock_) connections_->holdWhileBusy(std::move(lock_));
  lock_.reset();
  // Synchronous transmits answer now, as their bound would, so that their threads end soon after.
  app_.releaseDeliveryWaits();
}

int TServerControl::boundPort() const {
  return daemon_ ? daemon_->boundPort() : 0;
}

bool TServerControl::waitForConnections(std::chrono::milliseconds bound) const {
  return connections_->waitIdle(bound);
}

}  // namespace tilara
