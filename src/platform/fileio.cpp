// POSIX file primitives for the stores; the one place where errno becomes an EInOutError.
#ifndef _WIN32
#include "platform/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/errors.h"
#include "platform/pathtext.h"

namespace tilara {
namespace {

[[noreturn]] void throwIOError(const std::string& action, const std::string& path, int err) {
  throw EInOutError("cannot " + action + " " + path + ": " +
                    std::error_code(err, std::generic_category()).message());
}

// Owns one open file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  // Closes now so that a failing close (the last chance to hear of a lost write) is seen.
  [[nodiscard]] int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// A file this process made that is removed again unless it was kept (renamed into place, or
// written whole).
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

void writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throwIOError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace

namespace {

TFileIdentity identityOf(const struct stat& info) {
  const auto nanoseconds = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return {info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
          nanoseconds(info.st_ctim)};
}

}  // namespace

std::optional<TFileIdentity> fileIdentity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return identityOf(info);
}

std::optional<std::string> readWholeFile(const std::string& path, TFileIdentity* identity) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throwIOError("open", path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throwIOError("read", path, errno);
  if (identity != nullptr) *identity = identityOf(info);

  // The size is only a hint: the loop reads until end of file, however long that turns out.
  std::string content(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(content.size() * 2);
    const ssize_t got = ::read(fd.get(), content.data() + used, content.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      throwIOError("read", path, errno);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  content.resize(used);
  return content;
}

void createNewFile(const std::string& path, std::string_view bytes, TFileAccess access) {
  const mode_t mode = access == TFileAccess::OwnerOnly ? 0600 : 0644;
  // O_EXCL: the file is ours from its first moment, with `mode` at most (the umask can only
  // narrow it), and nothing that stood there before (a link planted by someone) is opened.
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) throwIOError("create", path, errno);
  TemporaryFile created(path);
  // The exact mode before the first byte: a umask of 077 would otherwise hide a public file, and
  // one of 0277 would leave a secret file unwritable for its owner.
  if (::fchmod(fd.get(), mode) != 0) throwIOError("set the mode of", path, errno);
  writeAll(fd.get(), bytes, path);
  if (::fsync(fd.get()) != 0) throwIOError("flush", path, errno);
  if (fd.close() != 0) throwIOError("close", path, errno);
  created.keep();
}

void replaceFileDurably(const std::string& path, std::string_view bytes) {
  const std::string folder = folderOf(path);
  // A dot name, so that a temporary file a crash leaves behind is never mistaken for the real one.
  std::string tempPath = folder + "." + fileNameOf(path) + ".XXXXXX";
  FileDescriptor fd(::mkostemp(tempPath.data(), O_CLOEXEC));  // mkostemp creates with mode 0600
  if (fd.get() < 0) throwIOError("create a temporary file for", path, errno);
  TemporaryFile temp(tempPath);
  writeAll(fd.get(), bytes, path);
  if (::fsync(fd.get()) != 0) throwIOError("flush", path, errno);
  if (fd.close() != 0) throwIOError("close", path, errno);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) throwIOError("replace", path, errno);
  temp.keep();

  // Without this the rename itself may not survive a power cut.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) throwIOError("flush the folder of", path, errno);
}

bool appendToFile(const std::string& path, std::string_view bytes) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  try {
    writeAll(fd.get(), bytes, path);
  } catch (const EInOutError&) {
    return false;
  }
  return true;
}

void removeStaleTemporaries(const std::string& path) {
  const std::string prefix = "." + fileNameOf(path) + ".";
  constexpr std::size_t kRandomPart = 6;  // the XXXXXX of mkostemp
  const std::string folder = folderOf(path);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  const std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name.size() == prefix.size() + kRandomPart && name.starts_with(prefix)) {
      stale.emplace_back(name);
    }
  }
  for (const auto& name : stale) ::unlink((folder + name).c_str());
}

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool createFolderIfMissing(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  const int err = errno;
  struct stat info {};
  if (err == EEXIST && ::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return false;
    throwIOError("create the folder", path, ENOTDIR);
  }
  throwIOError("create the folder", path, err);
}

}  // namespace tilara

#endif  // _WIN32
