// A temporary folder that tests use as the server's base folder; removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace tilara::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder with a trailing '/', the form the server's base folder takes.
  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] std::filesystem::path path(const std::string& relative = "") const {
    return std::filesystem::path(base_) / relative;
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
