// Splitting a path that uses '/' as its separator (on every system; see executableDir).
#pragma once

#include <string>

namespace tilara {

// The folder part of `path` with its trailing '/', or "." when there is none.
inline std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// The part of `path` after its last '/'.
inline std::string fileNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace tilara
