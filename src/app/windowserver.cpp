/*
 * Adapts TServerControl to the TWindowServer interface, so that the window's controller can drive
 * the server without knowing that class. Each call goes straight to the wrapped object, and the
 * factory returns the adapter as the interface.
 */
#include "app/windowserver.h"

#include "server/servercontrol.h"

namespace tilara {
namespace {

class TServerControlWindowServer final : public TWindowServer {
 public:
  explicit TServerControlWindowServer(TChatApp& app) : control_(app) {}
  void start() override { control_.start(); }
  void stop() override { control_.stop(); }
  [[nodiscard]] bool running() const override { return control_.running(); }
  [[nodiscard]] bool waitForConnections(std::chrono::milliseconds bound) const override {
    return control_.waitForConnections(bound);
  }

 private:
  TServerControl control_;
};

}  // namespace

std::unique_ptr<TWindowServer> makeWindowServer(TChatApp& app) {
  return std::make_unique<TServerControlWindowServer>(app);
}

}  // namespace tilara
