// Writing the files that the administrator's commands change: whole, durably, with mode 0600 from
// the start, and left to the account that owned them before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tilara {

// Who owns a file: the account and group on Linux. On Windows a file replaced by the program
// gets the access list of the account running it, so there is nothing to give back.
struct TFileOwner {
  unsigned user = 0;
  unsigned group = 0;
};

// The owner of `path` now, or std::nullopt when it does not exist (always on Windows).
[[nodiscard]] std::optional<TFileOwner> ownerOf(const std::string& path);

// When running as root, gives `path` back to the owner recorded in `before` (a service account
// must still read the files that root's command rewrote). Throws when that fails.
void restoreOwner(const std::string& path, const std::optional<TFileOwner>& before);

// Replaces `path` with `bytes` (a temporary file of mode 0600, flushed, renamed over it, the
// folder flushed), keeps its owner, and widens the mode to 0644 when `publicFile` is set.
void replaceAdminFile(const std::string& path, std::string_view bytes, bool publicFile);

}  // namespace tilara
