// LockFileEx on a lock file: released by the system when the holder closes it or dies, so a
// crashed server never leaves a stale lock behind.
#ifdef _WIN32
#include <windows.h>

#include "platform/errors.h"
#include "platform/folderlock.h"
#include "platform/wintext.h"

namespace tilara {

std::optional<TFolderLock> TFolderLock::tryAcquire(const std::string& path) {
  std::wstring wide;
  try {
    wide = win::widen(path);
  } catch (const std::runtime_error&) {
    throw EInOutError("cannot open the lock file " + path + ": not valid UTF-8");
  }
  // Every kind of sharing: the lock is the byte range, not the open file, and another account's
  // command must still be able to open and test it.
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw EInOutError("cannot open the lock file " + path + ": " +
                      win::errorText(::GetLastError()));
  }
  TFolderLock lock(reinterpret_cast<std::intptr_t>(h));
  OVERLAPPED whole{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::nullopt;
    throw EInOutError("cannot lock " + path + ": " + win::errorText(err));
  }
  return lock;
}

TFolderLock::~TFolderLock() {
  if (fd_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(fd_));
}

}  // namespace tilara
#endif  // _WIN32
