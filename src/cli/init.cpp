// Lays out a first-start folder: sample configuration, browser application, demo accounts, and a
// local certificate authority with a server certificate it signed. Existing files are never
// touched.
#include "cli/init.h"

#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/certificates.h"
#include "cli/embedded.h"
#include "platform/fileio.h"
#include "platform/platform.h"
#include "settings/passwords.h"

namespace tilara {
namespace {

namespace fs = std::filesystem;

// Paths are UTF-8 text with '/' everywhere in the program; a std::filesystem path made from a
// narrow string would read it in the ANSI code page on Windows.
fs::path pathOf(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string textOf(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// Secret files get their owner-only mode when they are created, never after their bytes: a
// local user who opened a wider file in between would keep reading it.
void writeNewFile(const fs::path& path, std::string_view content, TFileAccess access) {
  fs::create_directories(path.parent_path());
  createNewFile(textOf(path), content, access);
}

struct DemoUser {
  const char* uid;
  const char* displayName;
};

void writeDemoUsers(const fs::path& path, std::ostream& out) {
  const DemoUser demo[] = {{"anna", "Анна"}, {"boris", "Борис"}};
  nlohmann::json users = nlohmann::json::array();
  std::string report;
  for (const auto& user : demo) {
    const std::string password = randomPassword();
    users.push_back({{"UID", user.uid},
                     {"Login", user.uid},
                     {"Password", hashPassword(password)},
                     {"DisplayName", user.displayName}});
    report += std::string("  ") + user.uid + " / " + password + "\n";
  }
  const std::string text =
      "// Учётные записи чата. Password — пароль или хэш argon2id из «tilara-server "
      "hash-password».\n" +
      nlohmann::json{{"Users", users}}.dump(2, ' ', false) + "\n";
  writeNewFile(path, text, TFileAccess::OwnerOnly);
  out << "Создан " << textOf(path) << " с демонстрационными учётными записями.\n"
      << "Пароли показаны один раз, в файле хранятся только их хэши:\n"
      << report;
}

}  // namespace

void initFolder(const std::string& baseDir, std::ostream& out) {
  const fs::path base = pathOf(baseDir);
  int written = 0;
  for (const auto& file : embeddedFiles()) {
    const fs::path target = base / file.path;
    if (fs::exists(target)) continue;
    writeNewFile(target, std::string_view(reinterpret_cast<const char*>(file.data), file.size),
                 TFileAccess::Public);
    out << "Создан " << textOf(target) << "\n";
    ++written;
  }
  if (!fs::exists(base / "config/users.json")) {
    writeDemoUsers(base / "config/users.json", out);
    ++written;
  }
  const bool haveCert = fs::exists(base / "server.crt");
  const bool haveKey = fs::exists(base / "server.key");
  if (!haveCert && !haveKey) {
    initCertificates(baseDir, out);
    ++written;
  } else if (haveCert != haveKey) {
    out << "Внимание: есть только один из файлов server.crt и server.key; сертификат не создан.\n";
  }
  if (written == 0) out << "Всё уже на месте; ничего не изменено.\n";
}

}  // namespace tilara
