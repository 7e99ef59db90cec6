// Windows file primitives for the stores; the one place where GetLastError() becomes an
// EInOutError. Secret files get an access list that admits only the account running the program,
// set when the file is created, the Windows form of mode 0600.
#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <memory>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/fileio.h"
#include "platform/pathtext.h"
#include "platform/platform.h"
#include "platform/wintext.h"

namespace tilara {
namespace {

[[noreturn]] void throwIOError(const std::string& action, const std::string& path, DWORD err) {
  throw EInOutError("cannot " + action + " " + path + ": " + win::errorText(err));
}

// Owns one open file handle.
class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  [[nodiscard]] HANDLE get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] bool close() {
    const BOOL ok = ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok != 0;
  }

 private:
  HANDLE h_;
};

// A file this process made that is deleted again unless it was kept.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::wstring path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!kept_) ::DeleteFileW(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void keep() { kept_ = true; }

 private:
  std::wstring path_;
  bool kept_ = false;
};

// A security descriptor whose access list grants full access to the account this process runs
// as, and to nobody else; inherited entries of the folder are blocked. For folders the entry is
// inherited by what is created inside.
class OwnerOnlySecurity {
 public:
  explicit OwnerOnlySecurity(bool forFolder) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) fail();
    FileHandle tokenGuard(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (!::GetTokenInformation(token, TokenUser, user_.data(), size, &size)) fail();
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;

    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = forFolder ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = static_cast<LPWSTR>(sid);
    PACL acl = nullptr;
    if (const DWORD err = ::SetEntriesInAclW(1, &access, nullptr, &acl); err != ERROR_SUCCESS) {
      fail(err);
    }
    acl_.reset(acl);
    if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      fail();
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  [[nodiscard]] SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  [[noreturn]] static void fail(DWORD err = ::GetLastError()) {
    throw EInOutError("cannot build an access list for the current account: " +
                      win::errorText(err));
  }
  struct FreeLocal {
    void operator()(ACL* p) const { ::LocalFree(p); }
  };
  std::vector<unsigned char> user_;
  std::unique_ptr<ACL, FreeLocal> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

std::wstring widePath(const std::string& path) {
  try {
    return win::widen(path);
  } catch (const std::runtime_error&) {
    throw EInOutError("cannot use the path " + path + ": it is not valid UTF-8");
  }
}

void writeAll(HANDLE h, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD put = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &put, nullptr)) {
      throwIOError("write", path, ::GetLastError());
    }
    bytes.remove_prefix(put);
  }
}

std::int64_t ticksOf(LARGE_INTEGER t) {
  return static_cast<std::int64_t>(t.QuadPart);
}

// Fills `identity` from an open handle; false when it is no regular file.
bool identityOf(HANDLE h, TFileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(h, &info) ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  identity.device = info.dwVolumeSerialNumber;
  identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                            info.nFileSizeLow);
  // 100-nanosecond ticks; only equality matters.
  identity.mtimeNs = ticksOf(basic.LastWriteTime) * 100;
  identity.ctimeNs = ticksOf(basic.ChangeTime) * 100;
  return true;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isMissing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

}  // namespace

std::optional<TFileIdentity> fileIdentity(const std::string& path) {
  FileHandle h(::CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  TFileIdentity identity;
  if (!h.valid() || !identityOf(h.get(), identity)) return std::nullopt;
  return identity;
}

std::optional<std::string> readWholeFile(const std::string& path, TFileIdentity* identity) {
  // Sharing delete as well: a reader must never keep the stores from replacing the file.
  FileHandle h(::CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD err = ::GetLastError();
    if (isMissing(err)) return std::nullopt;
    throwIOError("open", path, err);
  }
  TFileIdentity found;
  if (!identityOf(h.get(), found)) throwIOError("read", path, ERROR_INVALID_FUNCTION);
  if (identity != nullptr) *identity = found;

  std::string content(static_cast<std::size_t>(found.size > 0 ? found.size : 0) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(content.size() * 2);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(content.size() - used, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(h.get(), content.data() + used, want, &got, nullptr)) {
      throwIOError("read", path, ::GetLastError());
    }
    if (got == 0) break;
    used += got;
  }
  content.resize(used);
  return content;
}

void createNewFile(const std::string& path, std::string_view bytes, TFileAccess access) {
  const std::wstring wide = widePath(path);
  // CREATE_NEW: the file is ours from its first moment, with the access list already in place,
  // and nothing that stood there before (a link planted by someone) is opened.
  std::unique_ptr<OwnerOnlySecurity> security;
  if (access == TFileAccess::OwnerOnly) security = std::make_unique<OwnerOnlySecurity>(false);
  FileHandle h(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0,
                             security ? security->attributes() : nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) throwIOError("create", path, ::GetLastError());
  TemporaryFile created(wide);
  writeAll(h.get(), bytes, path);
  if (!::FlushFileBuffers(h.get())) throwIOError("flush", path, ::GetLastError());
  if (!h.close()) throwIOError("close", path, ::GetLastError());
  created.keep();
}

void replaceFileDurably(const std::string& path, std::string_view bytes) {
  // A dot name, so that a temporary file a crash leaves behind is never mistaken for the real
  // one; six random letters like mkostemp's.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  OwnerOnlySecurity security(false);
  std::wstring tempWide;
  HANDLE made = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && made == INVALID_HANDLE_VALUE; ++attempt) {
    unsigned char random[6];
    secureRandomBytes(random, sizeof random);
    std::string tempPath = folderOf(path) + "." + fileNameOf(path) + ".";
    for (unsigned char r : random) tempPath.push_back(kLetters[r % (sizeof kLetters - 1)]);
    tempWide = widePath(tempPath);
    made = ::CreateFileW(tempWide.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      throwIOError("create a temporary file for", path, ::GetLastError());
    }
  }
  FileHandle h(made);
  if (!h.valid()) throwIOError("create a temporary file for", path, ERROR_FILE_EXISTS);
  TemporaryFile temp(tempWide);
  writeAll(h.get(), bytes, path);
  if (!::FlushFileBuffers(h.get())) throwIOError("flush", path, ::GetLastError());
  if (!h.close()) throwIOError("close", path, ::GetLastError());
  // Write-through: the call returns once the rename itself is on the disk, which is what
  // flushing the folder does on Linux.
  if (!::MoveFileExW(tempWide.c_str(), widePath(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throwIOError("replace", path, ::GetLastError());
  }
  temp.keep();
}

bool appendToFile(const std::string& path, std::string_view bytes) {
  try {
    // With FILE_APPEND_DATA alone every write goes to the file's end.
    FileHandle h(::CreateFileW(widePath(path).c_str(), FILE_APPEND_DATA, kShareAll, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return false;
    writeAll(h.get(), bytes, path);
  } catch (const EInOutError&) {
    return false;
  }
  return true;
}

void removeStaleTemporaries(const std::string& path) {
  const std::string prefix = "." + fileNameOf(path) + ".";
  constexpr std::size_t kRandomPart = 6;
  const std::string folder = folderOf(path);
  std::wstring pattern;
  try {
    pattern = win::widen(folder + prefix + "*");
  } catch (const std::runtime_error&) {
    return;
  }
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  std::vector<std::string> stale;
  do {
    try {
      const std::string name = win::narrow(found.cFileName);
      if (name.size() == prefix.size() + kRandomPart && name.starts_with(prefix)) {
        stale.push_back(name);
      }
    } catch (const std::runtime_error&) {
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  for (const auto& name : stale) ::DeleteFileW(win::widen(folder + name).c_str());
}

bool isFolder(const std::string& path) {
  try {
    const DWORD attributes = ::GetFileAttributesW(widePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  } catch (const EInOutError&) {
    return false;
  }
}

bool createFolderIfMissing(const std::string& path) {
  const std::wstring wide = widePath(path);
  OwnerOnlySecurity security(true);
  if (::CreateDirectoryW(wide.c_str(), security.attributes())) return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return false;
    }
    throwIOError("create the folder", path, ERROR_DIRECTORY);
  }
  throwIOError("create the folder", path, err);
}

}  // namespace tilara
#endif  // _WIN32
