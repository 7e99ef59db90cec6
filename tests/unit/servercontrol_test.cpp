#include "server/servercontrol.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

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

// A stop leaves the lock to the connections still running: a login that ends after the stop may
// write the session file, so a command that rewrites it must not run before the last one ends.
// A start meanwhile takes the lock back instead of being refused by its own server.
TEST(ServerControlTest, KeepsTheFolderLockUntilItsLastConnectionEnds) {
  TestServer site(nlohmann::json::object(), /*start=*/false);
  const std::string lockPath = serverLockPath(site.dir.base());
  TServerControl control(site.app);
  control.start();
  // A client that connects and stays silent keeps its connection until the handshake's wait
  // (ReceiveTimeout, 3 s here) ends.
  const int silent = connectFrom("127.0.0.1", control.boundPort(), 5000);
  ASSERT_GE(silent, 0);
  for (int i = 0; i < 400 && control.waitForConnections(0ms); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(control.waitForConnections(0ms)) << "the connection was never counted";

  control.stop();
  EXPECT_FALSE(TFolderLock::tryAcquire(lockPath).has_value()) << "released under a connection";
  control.start();  // the lock the connection still holds is taken back
  EXPECT_TRUE(control.running());
  control.stop();
  EXPECT_FALSE(TFolderLock::tryAcquire(lockPath).has_value());

  ::close(silent);
  EXPECT_TRUE(control.waitForConnections(20s));
  EXPECT_TRUE(TFolderLock::tryAcquire(lockPath).has_value());
}

}  // namespace
}  // namespace tilara::test
