// Whole-file reads, durable whole-file replacement and folder creation, with every OS failure
// turned into an EInOutError that names the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tilara {

// What tells one version of a file from another without reading it: a file replaced by rename
// has another inode, one rewritten in place another size or modification time, and any write or
// change of its status moves its status-change time.
struct TFileIdentity {
  std::uint64_t device = 0;  // on Windows: the volume's serial number
  std::uint64_t inode = 0;   // on Windows: the file's index on its volume
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  bool operator==(const TFileIdentity&) const = default;
};

// The identity of the regular file at `path`; std::nullopt when there is none (missing, not a
// regular file, not reachable).
[[nodiscard]] std::optional<TFileIdentity> fileIdentity(const std::string& path);

// The whole content of `path`, read in one go; std::nullopt when no such file exists. With
// `identity`, also the identity of the file that was read (taken from the open file).
// Throws EInOutError when the file exists but cannot be opened or read (a folder, no rights).
[[nodiscard]] std::optional<std::string> readWholeFile(const std::string& path,
                                                       TFileIdentity* identity = nullptr);

// Replaces the file at `path` with exactly `bytes` so that a crash leaves either the old or the
// new content: a temporary file (mode 0600) in the same folder is written, flushed to disk and
// renamed over `path`, then the folder is flushed. The result therefore has mode 0600 whatever
// mode the old file had, and may hold a secret. On failure throws EInOutError naming `path`
// and leaves no temporary file behind; `path` keeps its old content unless the rename happened.
void replaceFileDurably(const std::string& path, std::string_view bytes);

// Who may read a file that createNewFile makes.
enum class TFileAccess {
  OwnerOnly,  // mode 0600: keys, password lists, sessions
  Public,     // mode 0644: certificates, pages, sample configuration
};

// Creates the file `path`, which must not exist yet, with exactly the mode `access` names from
// the moment it exists (the umask does not widen or narrow it; no other process can open it
// under a wider mode first), writes `bytes` and flushes them to disk. A symbolic link at `path`
// is not followed. On failure throws EInOutError naming `path` (also when it exists) and removes
// what it created.
void createNewFile(const std::string& path, std::string_view bytes, TFileAccess access);

// The file for a secret (a private key, a user list, anything a local user must not read):
// createNewFile with TFileAccess::OwnerOnly.
inline void createSecretFile(const std::string& path, std::string_view bytes) {
  createNewFile(path, bytes, TFileAccess::OwnerOnly);
}

// Appends `bytes` at the end of the file `path`, created (mode 0644) when missing. False when the
// file cannot be opened or written; nothing is thrown, for a log that must never stop its program.
bool appendToFile(const std::string& path, std::string_view bytes);

// Removes the temporary files that replaceFileDurably(`path`, ...) leaves behind when the process
// dies between creating and renaming one. Only for a moment when no replacement of `path` runs.
// Failures are ignored: a leftover file harms nothing but space.
void removeStaleTemporaries(const std::string& path);

// Whether `path` is a folder (a link to one counts).
[[nodiscard]] bool isFolder(const std::string& path);

// Creates the folder `path` (one level) with mode 0700 when it does not exist yet. Returns true
// when it was created. Throws EInOutError when it is missing and cannot be created, or when
// something that is not a folder stands in its place.
bool createFolderIfMissing(const std::string& path);

}  // namespace tilara
