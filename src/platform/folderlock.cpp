// flock(2) on a lock file: released by the kernel when the holder closes it or dies, so a
// crashed server never leaves a stale lock behind.
#include "platform/folderlock.h"

#include "platform/platform.h"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/errors.h"

namespace tilara {

std::optional<TFolderLock> TFolderLock::tryAcquire(const std::string& path) {
  // The file holds nothing; a read-only descriptor is enough for flock, so a command run by
  // another account than the server's can still test the lock.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw EInOutError("cannot open the lock file " + path + ": " +
                      std::error_code(errno, std::generic_category()).message());
  }
  TFolderLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw EInOutError("cannot lock " + path + ": " +
                      std::error_code(errno, std::generic_category()).message());
  }
  return lock;
}

TFolderLock::~TFolderLock() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

}  // namespace tilara

#endif  // _WIN32

namespace tilara {

std::string serverLockPath(const std::string& baseDir) {
  return joinPath(baseDir, "database/server.lock");
}

}  // namespace tilara
