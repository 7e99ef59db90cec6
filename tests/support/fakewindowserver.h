// A stand-in for the server that a window starts and stops: it records what it was asked and
// fails starts on request, so the window logic and the windows are tested without sockets.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/windowcontroller.h"

namespace tilara {
class TChatApp;
}

namespace tilara::test {

// What the stand-in server was asked to do, shared with the test after the controller owns it.
struct WindowServerLog {
  int starts = 0;
  int stops = 0;
  int waits = 0;
  std::vector<std::string> failures;  // the next starts throw these, in order
  bool connectionsEnd = true;
  TChatApp* app = nullptr;
};

class FakeWindowServer : public TWindowServer {
 public:
  FakeWindowServer(TChatApp& app, std::shared_ptr<WindowServerLog> log) : log_(std::move(log)) {
    log_->app = &app;
  }
  void start() override {
    ++log_->starts;
    if (!log_->failures.empty()) {
      const std::string failure = log_->failures.front();
      log_->failures.erase(log_->failures.begin());
      throw std::runtime_error(failure);
    }
    running_ = true;
  }
  void stop() override {
    ++log_->stops;
    running_ = false;
  }
  [[nodiscard]] bool running() const override { return running_; }
  [[nodiscard]] bool waitForConnections(std::chrono::milliseconds) const override {
    ++log_->waits;
    return log_->connectionsEnd;
  }

 private:
  std::shared_ptr<WindowServerLog> log_;
  bool running_ = false;
};

}  // namespace tilara::test
