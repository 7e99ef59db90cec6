// A temporary folder that tests use as the server's base folder; removed with everything in it.
// On Windows its name holds Cyrillic letters and a space, as a folder under C:\Users\Анна would,
// so every test there also proves that such paths work.
#pragma once

#include <filesystem>
#include <string>

namespace tilara::test {

// A path from UTF-8 text, the form every path takes inside the program (on Windows a plain
// std::string would be read in the system's ANSI code page instead).
[[nodiscard]] inline std::filesystem::path utf8Path(const std::string& text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// The UTF-8 text of a path, with '/' as the separator.
[[nodiscard]] inline std::string utf8Text(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder with a trailing '/', the form the server's base folder takes.
  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] std::filesystem::path path(const std::string& relative = "") const {
    return utf8Path(base_) / utf8Path(relative);
  }
  // Writes `content` to `relative`, creating parent folders.
  void write(const std::string& relative, const std::string& content) const;
  // The whole file, or throws.
  [[nodiscard]] std::string read(const std::string& relative) const;
  [[nodiscard]] bool exists(const std::string& relative) const;

 private:
  std::string base_;
};

}  // namespace tilara::test
