#include "app/windowcontroller.h"

#include <exception>
#include <utility>

#include "chat/chatapp_class.h"

namespace tilara {

TWindowController::TWindowController(std::string baseDir, std::shared_ptr<const Clock> clock,
                                     std::vector<std::string> arguments, TWindowView& view,
                                     TWindowServerFactory makeServer)
    : baseDir_(std::move(baseDir)),
      clock_(std::move(clock)),
      arguments_(std::move(arguments)),
      view_(view),
      makeServer_(std::move(makeServer)) {}

TWindowController::~TWindowController() {
  static_cast<void>(shutdownServer());
}

void TWindowController::show() {
  view_.showState(state_);
}

void TWindowController::onShow() {
  if (shown_) return;
  shown_ = true;
  chatApp_ = std::make_unique<TChatApp>(baseDir_, clock_);
  server_ = makeServer_(*chatApp_);
  if (!arguments_.empty() && arguments_.front() == "auto") startClicked();
}

void TWindowController::startClicked() {
  if (!server_ || !state_.startEnabled) return;
  state_.startEnabled = false;
  state_.stopEnabled = true;
  show();
  try {
    server_->start();
  } catch (const std::exception& e) {
    // The start is abandoned where it failed; Stop returns the window to its stopped state.
    view_.showError(e.what());
    return;
  }
  state_.stateText = windowtext::kStarting;
  state_.timerActive = true;
  show();
}

void TWindowController::stopClicked() {
  if (!server_ || !state_.stopEnabled) return;
  server_->stop();
  state_.timerActive = false;
  state_.stateText = windowtext::kStopped;
  state_.stopEnabled = false;
  state_.startEnabled = true;
  show();
}

void TWindowController::statusTick() {
  if (!chatApp_ || !state_.timerActive) return;
  state_.stateText = chatApp_->getStatusText();
  show();
}

void TWindowController::windowClosing() {
  // Waiting for connections here would freeze the closing window; the program waits for them
  // once, after its window is gone.
  if (serverRunning()) stopClicked();
}

bool TWindowController::shutdownServer() {
  if (!server_ || shutDown_) return true;
  shutDown_ = true;
  if (server_->running()) stopClicked();
  const bool idle = server_->waitForConnections(kConnectionsExitWait);
  if (!idle) {
    // Connections still use the chat state; it must outlive them, so it is never freed.
    static_cast<void>(chatApp_.release());
  }
  return idle;
}

}  // namespace tilara
