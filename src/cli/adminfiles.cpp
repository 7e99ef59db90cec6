// Durable replacement with the owner kept: a command that root runs in a folder that belongs to
// the service account must not leave files behind that the service cannot read.
#ifndef _WIN32
#include "cli/adminfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/fileio.h"

namespace tilara {

std::optional<TFileOwner> ownerOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return TFileOwner{info.st_uid, info.st_gid};
}

void restoreOwner(const std::string& path, const std::optional<TFileOwner>& before) {
  if (!before || ::geteuid() != 0) return;
  if (before->user == 0 && before->group == 0) return;
  if (::chown(path.c_str(), before->user, before->group) != 0) {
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
#endif  // !_WIN32
