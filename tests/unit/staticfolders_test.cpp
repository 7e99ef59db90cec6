// Static files served by folder: plain names under the folder only, a type by extension, the
// folder's own access rule, listed files first, and the "web/" folder implied for a configuration
// that lists files of it.
#include "server/staticfolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/chatsite.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

using test::ChatSite;
using test::TempDir;

TStaticFileURI entry(std::string uri, std::string filePath, bool requireAuthorized = false) {
  return {std::move(uri), std::move(filePath), "text/plain", requireAuthorized};
}

TEST(StaticFoldersTest, ContentTypeFollowsTheExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"main.js", "text/javascript; charset=utf-8"},
      {"rtc/link.mjs", "text/javascript; charset=utf-8"},
      {"page.HTML", "text/html; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"favicon.svg", "image/svg+xml"},
      {"ring.ogg", "audio/ogg"},
      {"data.json", "application/json"},
      {"ca.crt", "application/x-x509-ca-cert"},
      {"README", "application/octet-stream"},
      {"archive.tar.xz", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contentTypeForName(c.name), c.type);
  }
}

class StaticFolderLookup : public ::testing::Test {
 protected:
  StaticFolderLookup() {
    dir.write("web/main.js", "main");
    dir.write("web/rtc/link.js", "link");
    dir.write("web/.hidden.js", "hidden");
    dir.write("web/.git/config", "git");
    dir.write("web/a%2e.js", "percent");
    dir.write("secret.txt", "outside");
    dir.write("private/notes.txt", "notes");
    std::filesystem::create_symlink(dir.path("secret.txt"), dir.path("web/leak.txt"));
    std::filesystem::create_symlink(dir.path("web/main.js"), dir.path("web/alias.js"));
    std::filesystem::create_symlink(dir.path(""), dir.path("web/up"));
    config.BaseDir = dir.base();
    config.StaticFileURIs = {entry("/main.js", "web/other.js"), entry("/", "web/"),
                             entry("/p/", "private/", true)};
  }

  std::string served(const std::string& path, bool authorized = false) const {
    const auto file = findInStaticFolders(config, path, authorized);
    if (!file) return "-";
    return dir.read(std::filesystem::relative(file->path, dir.path("")).string());
  }

  TempDir dir;
  TWebServerConfig config;
};

TEST_F(StaticFolderLookup, ServesPlainNamesInsideTheFolderOnly) {
  struct Case {
    const char* path;
    const char* content;  // "-": nothing served
  } cases[] = {
      {"/main.js", "-"},  // the list names it, so the list answers, not the folder
      {"/rtc/link.js", "link"},
      {"/alias.js", "main"},  // a link that stays inside
      {"/leak.txt", "-"},     // a link that leads out
      {"/up/secret.txt", "-"},
      {"/../secret.txt", "-"},
      {"/rtc/../main.js", "-"},
      {"/./main.js", "-"},
      {"//main.js", "-"},
      {"/rtc//link.js", "-"},
      {"/rtc/", "-"},
      {"/rtc", "-"},  // a folder is no file
      {"/.hidden.js", "-"},
      {"/.git/config", "-"},
      {"/a%2e.js", "-"},
      {"/main.js\\..\\x", "-"},
      {"/C:main.js", "-"},
      {"/missing.js", "-"},
      {"/", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(served(c.path), c.content);
  }
}

TEST_F(StaticFolderLookup, FolderKeepsItsAccessRuleAndItsType) {
  EXPECT_EQ(served("/p/notes.txt"), "-");
  EXPECT_EQ(served("/p/notes.txt", true), "notes");
  const auto file = findInStaticFolders(config, "/rtc/link.js", false);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->contentType, "text/javascript; charset=utf-8");
  // A folder entry never answers its own URI as if it were a file.
  EXPECT_EQ(config.findStaticFile("/", true), -1);
  EXPECT_EQ(config.findStaticFile("/p/", true), -1);
}

TEST(StaticFoldersTest, WebFolderIsImpliedOnlyForAnOldListOfItsFiles) {
  TWebServerConfig config;
  config.StaticFileURIs = {entry("/login", "web/login.html"), entry("/ca.crt", "ca.crt")};
  auto folders = staticFolders(config);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].URI, "/");
  EXPECT_EQ(folders[0].FilePath, "web/");
  EXPECT_FALSE(folders[0].RequireAuthorized);

  config.StaticFileURIs.push_back(entry("/app/", "web/", true));
  folders = staticFolders(config);
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].URI, "/app/");

  config.StaticFileURIs = {entry("/ca.crt", "ca.crt")};
  EXPECT_TRUE(staticFolders(config).empty());
}

// The sample configuration serves every file of the browser application by its name, each with a
// type of its own kind.
TEST(StaticFoldersTest, SampleConfigurationServesEveryWebFile) {
  const auto repo =
      std::filesystem::canonical(std::filesystem::path(__FILE__).parent_path() / "../..");
  TempDir dir;
  std::filesystem::create_directories(dir.path("config"));
  std::filesystem::copy_file(repo / "config/webserver.json", dir.path("config/webserver.json"));
  TWebServerConfig config;
  config.load(dir.base());
  config.BaseDir = repo.string() + "/";
  std::size_t files = 0;
  for (const auto& file : std::filesystem::recursive_directory_iterator(repo / "web")) {
    // Hidden files (a folder keeper) are never served.
    if (!file.is_regular_file() || file.path().filename().string().starts_with('.')) continue;
    const std::string name = std::filesystem::relative(file.path(), repo / "web").generic_string();
    SCOPED_TRACE(name);
    const auto found = findInStaticFolders(config, "/" + name, true);
    ASSERT_TRUE(found);
    EXPECT_NE(found->contentType, "application/octet-stream");
    ++files;
  }
  EXPECT_GT(files, 10u);
  // The main page, which the list offers only with a session, is no more open by its own name.
  EXPECT_FALSE(findInStaticFolders(config, "/main.html", false));
  EXPECT_TRUE(findInStaticFolders(config, "/login.html", false));
}

// Through the dispatcher, with a configuration that lists some files of "web/" as earlier
// versions wrote it: a module it never listed is served with the same header lines as a listed
// file, and the listed entries keep their own rules.
TEST(StaticFoldersTest, UpgradedConfigurationServesModulesItNeverListed) {
  ChatSite site;
  site.dir.write("web/rtc/link.js", "export const link = 1;\n");
  const test::DispatchedReply module = site.get("/rtc/link.js");
  EXPECT_EQ(module.status, 200);
  EXPECT_EQ(module.body, "export const link = 1;\n");
  EXPECT_EQ(module.headers, (std::vector<std::string>{
                                "Content-Type: text/javascript; charset=utf-8",
                                "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer",
                                "Content-Security-Policy: frame-ancestors 'none'"}));
  EXPECT_EQ(site.get("/main").status, 404);  // listed with RequireAuthorized: still refused
  // The list decides for a path it names, even when a folder holds a file of that name.
  site.dir.write("web/private", "in the folder");
  EXPECT_EQ(site.get("/private").status, 404);
  EXPECT_EQ(site.get("/nothing.js").status, 404);
  EXPECT_EQ(site.get("/../config/webserver.json").status, 404);
}

}  // namespace
}  // namespace tilara
