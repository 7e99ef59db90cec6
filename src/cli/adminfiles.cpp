// Durable replacement with the owner kept: a command that root runs in a folder that belongs to
// the service account must not leave files behind that the service cannot read.
#include "cli/adminfiles.h"

#include <unistd.h>

#include <stdexcept>

#include "platform/fileio.h"

namespace tilara {

std::optional<struct stat> ownerOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

void restoreOwner(const std::string& path, const std::optional<struct stat>& before) {
  if (!before || ::geteuid() != 0) return;
  if (before->st_uid == 0 && before->st_gid == 0) return;
  if (::chown(path.c_str(), before->st_uid, before->st_gid) != 0) {
    throw std::runtime_error("не удалось вернуть прежнего владельца файлу " + path);
  }
}

void replaceAdminFile(const std::string& path, std::string_view bytes, bool publicFile) {
  // A new file takes the owner of its folder, as init made it.
  auto before = ownerOf(path);
  if (!before) before = ownerOf(path.substr(0, path.rfind('/') + 1) + ".");
  replaceFileDurably(path, bytes);
  if (publicFile && ::chmod(path.c_str(), 0644) != 0) {
    throw std::runtime_error("не удалось открыть для чтения файл " + path);
  }
  restoreOwner(path, before);
}

}  // namespace tilara
