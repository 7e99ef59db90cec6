// Creating files with their final mode: exact whatever the umask, never over something that is
// already there, and nothing left behind on failure.
#include "platform/fileio.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "platform/folderlock.h"
#include "platform/wintext.h"
#include "support/tempdir.h"

namespace tilara::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

#ifdef _WIN32
// Wine keeps no access lists on Linux files (it derives one from the file's mode), so what the
// code asked for cannot be read back there; real Windows can.
bool accessListsKept() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

// Whether only the account running this test may open `path`: an access list that inherits
// nothing and holds one entry, allowing that account.
bool isOwnerOnly(const std::string& path) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(win::widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "cannot read the access list of " << path;
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  bool ownerOnly = acl != nullptr && acl->AceCount == 1 && (control & SE_DACL_PROTECTED) != 0;
  if (ownerOnly) {
    void* entry = nullptr;
    ::GetAce(acl, 0, &entry);
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    unsigned char user[256];
    DWORD size = sizeof user;
    ::GetTokenInformation(token, TokenUser, user, size, &size);
    ::CloseHandle(token);
    ownerOnly = allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                ::EqualSid(const_cast<DWORD*>(&allowed->SidStart),
                           reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
  }
  ::LocalFree(descriptor);
  return ownerOnly;
}
#else
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sets the process's umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

bool isOwnerOnly(const std::string& path) {
  return modeOf(path) == 0600;
}

TEST(CreateNewFileTest, GivesTheExactModeWhateverTheUmask) {
  TempDir dir;
  const struct {
    mode_t umask;
    TFileAccess access;
    mode_t expected;
  } cases[] = {
      {0000, TFileAccess::OwnerOnly, 0600}, {0022, TFileAccess::OwnerOnly, 0600},
      {0277, TFileAccess::OwnerOnly, 0600}, {0000, TFileAccess::Public, 0644},
      {0077, TFileAccess::Public, 0644},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
    const fs::path path = dir.path("file" + std::to_string(n++));
    {
      const ScopedUmask mask(c.umask);
      createNewFile(path, "bytes\n", c.access);
    }
    EXPECT_EQ(modeOf(path), c.expected);
    EXPECT_EQ(dir.read(path.filename()), "bytes\n");
  }
}

#endif  // _WIN32

// Secret files admit only their owner from the moment they exist, also when the file they
// replace was readable by others.
TEST(SecretFileTest, KeysAndReplacedStoresAreOwnerOnly) {
#ifdef _WIN32
  if (!accessListsKept()) GTEST_SKIP() << "wine keeps no access lists";
#endif
  TempDir dir;
  createSecretFile(dir.base() + "server.key", "-----BEGIN PRIVATE KEY-----\n");
  EXPECT_TRUE(isOwnerOnly(dir.base() + "server.key"));
  createNewFile(dir.base() + "server.crt", "certificate", TFileAccess::Public);
  EXPECT_FALSE(isOwnerOnly(dir.base() + "server.crt"));
  replaceFileDurably(dir.base() + "server.crt", "sessions");
  EXPECT_TRUE(isOwnerOnly(dir.base() + "server.crt"));
  EXPECT_EQ(dir.read("server.crt"), "sessions");
}

// Folders and files under a path with Cyrillic letters and spaces, as the executable's folder
// under C:\Users\Анна would be; the bytes come back exactly, CR LF included.
TEST(FilePathTest, CyrillicLettersAndSpacesWork) {
  TempDir dir;
  const std::string folder = dir.base() + "Папка Анны с пробелами/";
  EXPECT_TRUE(createFolderIfMissing(folder));
  EXPECT_FALSE(createFolderIfMissing(folder));
  const std::string bytes = "строка один\r\nline two\n\r\n\x00\xff end"s;
  const std::string file = folder + "сообщения файл";
  createNewFile(file, bytes, TFileAccess::Public);
  TFileIdentity identity;
  EXPECT_EQ(readWholeFile(file, &identity), bytes);
  EXPECT_EQ(fileIdentity(file), identity);
  EXPECT_EQ(identity.size, static_cast<std::int64_t>(bytes.size()));

  replaceFileDurably(file, "новое\r\n");
  EXPECT_EQ(readWholeFile(file), "новое\r\n");
  EXPECT_NE(fileIdentity(file), identity);
  EXPECT_EQ(readWholeFile(folder + "нет такого"), std::nullopt);
  EXPECT_EQ(fileIdentity(folder), std::nullopt);  // a folder is no regular file
  EXPECT_THROW((void)readWholeFile(folder), EInOutError);

  // A temporary file that a crash left behind goes; the store and other files stay.
  dir.write("Папка Анны с пробелами/.сообщения файл.ab12cd", "left over");
  dir.write("Папка Анны с пробелами/.сообщения файл.keep", "not ours");
  removeStaleTemporaries(file);
  EXPECT_FALSE(dir.exists("Папка Анны с пробелами/.сообщения файл.ab12cd"));
  EXPECT_TRUE(dir.exists("Папка Анны с пробелами/.сообщения файл.keep"));
  EXPECT_EQ(readWholeFile(file), "новое\r\n");
}

TEST(CreateNewFileTest, AFailureNamesTheFileAndLeavesNothing) {
  TempDir dir;
  try {
    createSecretFile(dir.base() + "missing/folder/key", "x");
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_NE(std::string(e.what()).find("missing/folder/key"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(dir.exists("missing"));
}

TEST(FolderLockTest, OneHolderAtATimeUntilReleased) {
  TempDir dir;
  const std::string path = dir.base() + "блок файл.lock";
  {
    auto first = TFolderLock::tryAcquire(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(TFolderLock::tryAcquire(path).has_value());
    TFolderLock moved = std::move(*first);
    first.reset();  // the moved-from lock releases nothing
    EXPECT_FALSE(TFolderLock::tryAcquire(path).has_value());
  }
  EXPECT_TRUE(TFolderLock::tryAcquire(path).has_value());
}

#ifndef _WIN32
TEST(CreateNewFileTest, CreateSecretFileIsOwnerOnly) {
  TempDir dir;
  const ScopedUmask mask(0);
  createSecretFile(dir.path("server.key"), "-----BEGIN PRIVATE KEY-----\n");
  EXPECT_EQ(modeOf(dir.path("server.key")), 0600u);
}

TEST(CreateNewFileTest, RefusesWhatIsAlreadyThereAndLeavesItAlone) {
  TempDir dir;
  dir.write("existing", "old");
  dir.write("target", "someone else's");
  fs::create_symlink(dir.path("target"), dir.path("link"));
  EXPECT_THROW(createSecretFile(dir.path("existing"), "new"), EInOutError);
  EXPECT_EQ(dir.read("existing"), "old");
  // A planted link is not followed: its target keeps its bytes and its mode.
  const mode_t targetMode = modeOf(dir.path("target"));
  EXPECT_THROW(createSecretFile(dir.path("link"), "secret"), EInOutError);
  EXPECT_EQ(dir.read("target"), "someone else's");
  EXPECT_EQ(modeOf(dir.path("target")), targetMode);
}

TEST(ReplaceFileDurablyTest, TheReplacementIsOwnerOnlyEvenOverAWiderFile) {
  TempDir dir;
  dir.write("sessions", "old");
  ::chmod(dir.path("sessions").c_str(), 0644);
  const ScopedUmask mask(0);
  replaceFileDurably(dir.path("sessions"), "new");
  EXPECT_EQ(dir.read("sessions"), "new");
  EXPECT_EQ(modeOf(dir.path("sessions")), 0600u);
}

#endif  // _WIN32

}  // namespace
}  // namespace tilara::test
