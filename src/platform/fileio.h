// Whole-file reads, durable whole-file replacement and folder creation, with every OS failure
// turned into an EInOutError that names the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tilara {

// The whole content of `path`, read in one go; std::nullopt when no such file exists.
// Throws EInOutError when the file exists but cannot be opened or read (a folder, no rights).
[[nodiscard]] std::optional<std::string> readWholeFile(const std::string& path);

// Replaces the file at `path` with exactly `bytes` so that a crash leaves either the old or the
// new content: a temporary file (mode 0600) in the same folder is written, flushed to disk and
// renamed over `path`, then the folder is flushed. On failure throws EInOutError naming `path`
// and leaves no temporary file behind; `path` keeps its old content unless the rename happened.
void replaceFileDurably(const std::string& path, std::string_view bytes);

// Removes the temporary files that replaceFileDurably(`path`, ...) leaves behind when the process
// dies between creating and renaming one. Only for a moment when no replacement of `path` runs.
// Failures are ignored: a leftover file harms nothing but space.
void removeStaleTemporaries(const std::string& path);

// Creates the folder `path` (one level) with mode 0700 when it does not exist yet. Returns true
// when it was created. Throws EInOutError when it is missing and cannot be created, or when
// something that is not a folder stands in its place.
bool createFolderIfMissing(const std::string& path);

}  // namespace tilara
