// Writing the files that the administrator's commands change: whole, durably, with mode 0600 from
// the start, and left to the account that owned them before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace tilara {

// The owner of `path` now, or std::nullopt when it does not exist.
[[nodiscard]] std::optional<struct stat> ownerOf(const std::string& path);

// When running as root, gives `path` back to the owner recorded in `before` (a service account
// must still read the files that root's command rewrote). Throws when that fails.
void restoreOwner(const std::string& path, const std::optional<struct stat>& before);

// Replaces `path` with `bytes` (a temporary file of mode 0600, flushed, renamed over it, the
// folder flushed), keeps its owner, and widens the mode to 0644 when `publicFile` is set.
void replaceAdminFile(const std::string& path, std::string_view bytes, bool publicFile);

}  // namespace tilara
