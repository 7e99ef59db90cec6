// An advisory lock on a folder: a running server holds it, so that commands which rewrite the
// server's files can tell that it runs and keep a new start out while they work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tilara {

class TFolderLock {
 public:
  // Takes the exclusive lock on the file `path` (created empty, mode 0644, when missing: any
  // reader may test it). std::nullopt when another holder has it, in this process or another.
  // Throws EInOutError when the file cannot be created or opened.
  [[nodiscard]] static std::optional<TFolderLock> tryAcquire(const std::string& path);

  TFolderLock(TFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TFolderLock& operator=(TFolderLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;
  ~TFolderLock();  // releases the lock

 private:
  explicit TFolderLock(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_;  // a file descriptor, or on Windows a HANDLE; -1 when moved from
};

// The lock file that a running server holds in its folder `baseDir`.
[[nodiscard]] std::string serverLockPath(const std::string& baseDir);

}  // namespace tilara
