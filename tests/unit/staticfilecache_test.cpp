// The memory of static files: a file is read from disk once while it keeps its identity, and any
// replacement or rewrite shows on the next read; a freshly changed file is not kept yet.
#include "server/staticfilecache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

using namespace std::chrono_literals;

// Moves the file's modification time by `seconds` (its status-change time moves to now).
void shiftModificationTime(const std::string& path, int seconds) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  timespec times[2] = {info.st_atim, info.st_mtim};
  // Index 1 is the modification time; index 0, the access time, is handed back as it was.
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(StaticFileCacheTest, ReadsOnceWhileTheFileKeepsItsIdentityAndSeesEveryChange) {
  test::TempDir dir;
  const std::string path = dir.path("page.html").string();
  // A minimum age of zero lets a file written just now be kept at once; with the default age every
  // read below would go to disk.
  TStaticFileCache cache(0ns);
  dir.write("page.html", "one");
  EXPECT_EQ(cache.kept(path), nullptr) << "not read yet";
  ASSERT_NE(cache.read(path), nullptr);
  EXPECT_EQ(*cache.read(path), "one");
  EXPECT_EQ(*cache.read(path), "one");
  ASSERT_NE(cache.kept(path), nullptr);
  EXPECT_EQ(*cache.kept(path), "one");
  // Three calls of read came before this, and only the first went to disk; kept never adds to the
  // count.
  EXPECT_EQ(cache.diskReads(), 1u);

  struct Change {
    const char* what;
    void (*apply)(const test::TempDir&, const std::string&);
    const char* expected;
  };
  const Change changes[] = {
      {"replaced by rename",
       [](const test::TempDir& d, const std::string& p) {
         // "two" is as long as "one", so the size gives no hint: the cache has to notice that
         // another file now stands under the path.
         d.write("new.html", "two");
         std::filesystem::rename(d.path("new.html"), p);
       },
       "two"},
      {"rewritten in place, other size",
       [](const test::TempDir& d, const std::string&) { d.write("page.html", "three!"); },
       "three!"},
      {"rewritten in place, same size, other time",
       [](const test::TempDir& d, const std::string& p) {
         // Both texts are six bytes long, and two quick writes may get the same time stamp, so the
         // shift makes the times differ for certain. It goes backwards, so a check for a later
         // modification time alone would miss it.
         d.write("page.html", "four!!");
         shiftModificationTime(p, -100);
       },
       "four!!"},
  };
  std::size_t reads = cache.diskReads();
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.apply(dir, path);
    // Asked before read, so kept itself must compare with the file on disk and not hand out the
    // old text.
    EXPECT_EQ(cache.kept(path), nullptr) << "what is kept is not the file any more";
    EXPECT_EQ(*cache.read(path), change.expected);
    EXPECT_EQ(cache.diskReads(), ++reads);
    EXPECT_EQ(*cache.read(path), change.expected);
    EXPECT_EQ(cache.diskReads(), reads) << "kept again after the change";
  }

  std::filesystem::remove(path);
  // A missing file gives null from both calls, not an exception.
  EXPECT_EQ(cache.kept(path), nullptr);
  EXPECT_EQ(cache.read(path), nullptr);
}

TEST(StaticFileCacheTest, AFileChangedMomentsAgoIsReadEveryTime) {
  test::TempDir dir;
  const std::string path = dir.path("page.html").string();
  TStaticFileCache cache;  // keeps only files unchanged for a second
  dir.write("page.html", "fresh");
  for (int i = 0; i < 3; ++i) {
    // Three rounds make three disk reads, provided that they all run within a second of the write.
    EXPECT_EQ(*cache.read(path), "fresh");
    EXPECT_EQ(cache.kept(path), nullptr);
  }
  EXPECT_EQ(cache.diskReads(), 3u);
}

TEST(StaticFileCacheTest, LargeFilesAreNotKeptAndUnreadableOnesThrow) {
  test::TempDir dir;
  TStaticFileCache cache(0ns);
  // One byte over the limit. The content still comes back whole, but each of the two reads goes to
  // disk.
  dir.write("big.bin", std::string(TStaticFileCache::kMaxFileSize + 1, 'x'));
  const std::string big = dir.path("big.bin").string();
  EXPECT_EQ(cache.read(big)->size(), TStaticFileCache::kMaxFileSize + 1);
  EXPECT_EQ(cache.read(big)->size(), TStaticFileCache::kMaxFileSize + 1);
  EXPECT_EQ(cache.diskReads(), 2u);

  std::filesystem::create_directory(dir.path("folder"));
  // A folder exists but cannot be read as a file, and that throws, unlike a missing path, which
  // gives null.
  EXPECT_THROW((void)cache.read(dir.path("folder").string()), EInOutError);
}

}  // namespace
}  // namespace tilara
