// Creating files with their final mode: exact whatever the umask, never over something that is
// already there, and nothing left behind on failure.
#include "platform/fileio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "support/tempdir.h"

namespace tilara::test {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sets the process's umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

TEST(CreateNewFileTest, GivesTheExactModeWhateverTheUmask) {
  TempDir dir;
  const struct {
    mode_t umask;
    TFileAccess access;
    mode_t expected;
  } cases[] = {
      {0000, TFileAccess::OwnerOnly, 0600}, {0022, TFileAccess::OwnerOnly, 0600},
      {0277, TFileAccess::OwnerOnly, 0600}, {0000, TFileAccess::Public, 0644},
      {0077, TFileAccess::Public, 0644},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
    const fs::path path = dir.path("file" + std::to_string(n++));
    {
      const ScopedUmask mask(c.umask);
      createNewFile(path, "bytes\n", c.access);
    }
    EXPECT_EQ(modeOf(path), c.expected);
    EXPECT_EQ(dir.read(path.filename()), "bytes\n");
  }
}

TEST(CreateNewFileTest, CreateSecretFileIsOwnerOnly) {
  TempDir dir;
  const ScopedUmask mask(0);
  createSecretFile(dir.path("server.key"), "-----BEGIN PRIVATE KEY-----\n");
  EXPECT_EQ(modeOf(dir.path("server.key")), 0600u);
}

TEST(CreateNewFileTest, RefusesWhatIsAlreadyThereAndLeavesItAlone) {
  TempDir dir;
  dir.write("existing", "old");
  dir.write("target", "someone else's");
  fs::create_symlink(dir.path("target"), dir.path("link"));
  EXPECT_THROW(createSecretFile(dir.path("existing"), "new"), EInOutError);
  EXPECT_EQ(dir.read("existing"), "old");
  // A planted link is not followed: its target keeps its bytes and its mode.
  const mode_t targetMode = modeOf(dir.path("target"));
  EXPECT_THROW(createSecretFile(dir.path("link"), "secret"), EInOutError);
  EXPECT_EQ(dir.read("target"), "someone else's");
  EXPECT_EQ(modeOf(dir.path("target")), targetMode);
}

TEST(CreateNewFileTest, AFailureNamesTheFileAndLeavesNothing) {
  TempDir dir;
  try {
    createSecretFile(dir.path("missing/folder/key"), "x");
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_NE(std::string(e.what()).find("missing/folder/key"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(dir.exists("missing"));
}

TEST(ReplaceFileDurablyTest, TheReplacementIsOwnerOnlyEvenOverAWiderFile) {
  TempDir dir;
  dir.write("sessions", "old");
  ::chmod(dir.path("sessions").c_str(), 0644);
  const ScopedUmask mask(0);
  replaceFileDurably(dir.path("sessions"), "new");
  EXPECT_EQ(dir.read("sessions"), "new");
  EXPECT_EQ(modeOf(dir.path("sessions")), 0600u);
}

}  // namespace
}  // namespace tilara::test
