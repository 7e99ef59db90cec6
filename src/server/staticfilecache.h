// The configured static files, kept in memory while each file on disk keeps its identity (device,
// inode, size, modification and status-change times): a request then costs one stat instead of
// an open, a read and a close. A file that is replaced or rewritten is read afresh by the next
// request, so a change shows at once, as when every request read the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/fileio.h"

namespace tilara {

class TStaticFileCache {
 public:
  // Files above this size are read from disk every time and never kept.
  static constexpr std::size_t kMaxFileSize = 1024 * 1024;
  // More different paths than this (a configuration changed often) start the memory afresh.
  static constexpr std::size_t kMaxFiles = 256;

  // File times have a coarse grain (a kernel tick), so a file changed twice within one grain, to
  // the same size, keeps its identity. A file changed less than `settle` ago is therefore not
  // kept: its next request reads it again, and by then a later change in that grain is on disk.
  explicit TStaticFileCache(std::chrono::nanoseconds settle = std::chrono::seconds(1));

  // The whole content of `path`, as readWholeFile gives it: null when no such file exists; throws
  // EInOutError when it cannot be read. A file changed less than `settle` ago is not kept yet.
  [[nodiscard]] std::shared_ptr<const std::string> read(const std::string& path);

  // The content kept for `path` when the file on disk still has the identity it had when it was
  // read, else null (the file must be read): costs one stat, never a read.
  [[nodiscard]] std::shared_ptr<const std::string> kept(const std::string& path) const;

  // How many times a file was read from disk (for tests).
  [[nodiscard]] std::size_t diskReads() const;

 private:
  struct TEntry {
    TFileIdentity identity;
    std::shared_ptr<const std::string> content;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TEntry> entries_;  // guarded by mutex_
  std::size_t diskReads_ = 0;                        // guarded by mutex_
  const std::int64_t settleNs_;
};

}  // namespace tilara
