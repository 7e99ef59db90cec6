// The memory of static files: a look-up under a short lock, the disk read outside it.
#include "server/staticfilecache.h"

#include <algorithm>
#include <chrono>

namespace tilara {

namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TStaticFileCache::TStaticFileCache(std::chrono::nanoseconds settle) : settleNs_(settle.count()) {}

std::shared_ptr<const std::string> TStaticFileCache::kept(const std::string& path) const {
  const std::optional<TFileIdentity> now = fileIdentity(path);
  if (!now) return nullptr;
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(path);
  if (found != entries_.end() && found->second.identity == *now) return found->second.content;
  return nullptr;
}

std::shared_ptr<const std::string> TStaticFileCache::read(const std::string& path) {
  if (std::shared_ptr<const std::string> content = kept(path)) return content;
  // The identity kept is that of the file as it was opened, so that content and identity match
  // even when the file changes between the stat above and the read.
  TFileIdentity identity;
  std::optional<std::string> content = readWholeFile(path, &identity);
  std::lock_guard lock(mutex_);
  ++diskReads_;
  if (!content) {
    entries_.erase(path);
    return nullptr;
  }
  auto shared = std::make_shared<const std::string>(std::move(*content));
  if (shared->size() <= kMaxFileSize &&
      std::max(identity.mtimeNs, identity.ctimeNs) < nowNs() - settleNs_) {
    if (entries_.size() >= kMaxFiles && !entries_.contains(path)) entries_.clear();
    entries_[path] = TEntry{identity, shared};
  }
  return shared;
}

std::size_t TStaticFileCache::diskReads() const {
  std::lock_guard lock(mutex_);
  return diskReads_;
}

}  // namespace tilara
