#include "server/servercontrol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "platform/folderlock.h"
#include "support/testserver.h"

namespace tilara::test {
namespace {

using namespace std::chrono_literals;

// A running server holds the folder's lock from start to stop: commands can test it, and a
// second server on the same folder is refused instead of overwriting the first one's sessions.
TEST(ServerControlTest, HoldsTheFolderLockWhileRunning) {
  TestServer site(nlohmann::json::object(), /*start=*/false);
  const std::string lockPath = serverLockPath(site.dir.base());
  TServerControl control(site.app);
  control.start();
  EXPECT_FALSE(TFolderLock::tryAcquire(lockPath).has_value());

  TServerControl second(site.app);
  EXPECT_THROW(second.start(), std::runtime_error);
  EXPECT_FALSE(second.running());

  control.stop();
  EXPECT_TRUE(control.waitForConnections(20s));
  {
    auto lock = TFolderLock::tryAcquire(lockPath);
    ASSERT_TRUE(lock.has_value());
    // While a command holds it, a start is refused and leaves nothing running.
    EXPECT_THROW(control.start(), std::runtime_error);
    EXPECT_FALSE(control.running());
  }
  control.start();
  EXPECT_TRUE(control.running());
  control.stop();

  // A start whose load fails frees the lock again.
  site.dir.write("config/webserver.json", "{\n");
  EXPECT_ANY_THROW(control.start());
  EXPECT_TRUE(TFolderLock::tryAcquire(lockPath).has_value());
}

}  // namespace
}  // namespace tilara::test
