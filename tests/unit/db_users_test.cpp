// The user directory: loading config/users.json from a real file, logins, look-ups and the
// online count.
#include "settings/db_users.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/raised.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

using test::raisedBy;
using test::TempDir;

constexpr const char* kUsersFile = "config/users.json";
// A fixed time makes the limits of the online window exact, and being far from 0 it keeps a login
// apart from an entry without activity.
constexpr std::int64_t kNow = 1700000000;

// Puts every field of every entry into one text, so a single comparison covers count, order and
// content. An empty directory gives an empty text.
std::string describe(const TUserDB& db) {
  std::ostringstream s;
  for (const TUserDBRec& e : db.Entries) {
    s << "UID=" << e.UID << " Login=" << e.Login << " Password=" << e.Password
      << " DisplayName=" << e.DisplayName << " LastActivity=" << e.LastActivity << "\n";
  }
  return s.str();
}

TUserDB loadText(const TempDir& dir, const std::string& content) {
  dir.write(kUsersFile, content);
  TUserDB db;
  db.load(dir.base());
  return db;
}

// Duplicate and case-differing logins, an empty password, an empty UID, numbers for text.
const char* const kDirectory = R"(// the test users
{
  "Users": [
    {"UID": "u1", "Login": "Ann", "Password": "first", "DisplayName": "Анна"},
    {"UID": 42, "Login": "bob", "Password": "", "DisplayName": "Боб"},
    {"DisplayName": "Анна 2", "Password": "second", "Login": "Ann", "UID": "u3"},
    {"UID": "", "Login": "eve", "Password": "eve pw", "DisplayName": "Ева", "Extra": [1]},
    {"UID": "u5", "Login": "carl", "Password": 12345, "DisplayName": 1.5},
    {"uid": "lower", "Login": "dan"}
  ]
})";

TEST(UserDBTest, LoadsEveryEntryInFileOrderWithNoActivity) {
  TempDir dir;
  // Numbers become their text, as 42 and 1.5 show. Keys are matched by case, so the lower-case uid
  // of dan is not read, and missing fields stay empty.
  EXPECT_EQ(describe(loadText(dir, kDirectory)),
            "UID=u1 Login=Ann Password=first DisplayName=Анна LastActivity=0\n"
            "UID=42 Login=bob Password= DisplayName=Боб LastActivity=0\n"
            "UID=u3 Login=Ann Password=second DisplayName=Анна 2 LastActivity=0\n"
            "UID= Login=eve Password=eve pw DisplayName=Ева LastActivity=0\n"
            "UID=u5 Login=carl Password=12345 DisplayName=1.5 LastActivity=0\n"
            "UID= Login=dan Password= DisplayName= LastActivity=0\n");
}

TEST(UserDBTest, TheFirstEntryWithTheLoginAloneDecides) {
  struct Case {
    std::string login;
    std::string password;
    // The entry picked by login before its password is compared, or -1. It can be set while index
    // is -1: dan with password x gives candidate 5 but no login.
    int candidate;
    int index;
  };
  const std::vector<Case> cases = {
      {"Ann", "first", 0, 0},   {"Ann", "second", 0, -1},  // the second "Ann" is never tried
      {"ann", "first", -1, -1}, {"ANN", "first", -1, -1},
      {"Ann", "First", 0, -1},  {"Ann", "firs", 0, -1},
      {"Ann", "first ", 0, -1}, {"bob", "", -1, -1},  // an empty password never logs in
      {"", "first", -1, -1},    {"", "", -1, -1},
      {"eve", "eve pw", 3, 3},  {"carl", "12345", 4, 4},
      {"dan", "x", 5, -1},      {"nobody", "first", -1, -1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login + " / " + c.password);
    // Loaded anew for each case, so that a time stamped by an earlier login cannot reach the check
    // below.
    TUserDB db = loadText(dir, kDirectory);
    EXPECT_EQ(db.loginCandidate(c.login, c.password), c.candidate);
    EXPECT_EQ(db.checkLogin(c.login, c.password, kNow), c.index);
    for (std::size_t i = 0; i < db.Entries.size(); ++i) {
      SCOPED_TRACE(i);
      // Only a successful login stamps its entry. Picking a candidate or failing on the password
      // leaves every entry at 0.
      EXPECT_EQ(db.Entries[i].LastActivity, static_cast<int>(i) == c.index ? kNow : 0);
    }
  }
}

TEST(UserDBTest, IndexOfUIDFindsTheFirstExactMatch) {
  TempDir dir;
  TUserDB db = loadText(dir, kDirectory);
  struct Case {
    std::string uid;
    int index;
  };
  // Both eve and dan have an empty UID, and the empty look-up must give the earlier one, 3 rather
  // than 5.
  const std::vector<Case> cases = {
      {"u1", 0}, {"42", 1}, {"u3", 2}, {"", 3}, {"u5", 4}, {"U1", -1}, {"u", -1}, {"lower", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(db.indexOfUID(c.uid), c.index);
  }
}

TEST(UserDBTest, ALoginCountsAsOnlineForTenSecondsAndAReloadForgetsIt) {
  TempDir dir;
  TUserDB db = loadText(dir, kDirectory);
  ASSERT_EQ(db.checkLogin("Ann", "first", kNow), 0);
  ASSERT_EQ(db.checkLogin("eve", "eve pw", kNow + 5), 3);
  ASSERT_EQ(db.checkLogin("bob", "", kNow + 5), -1);
  struct Case {
    std::int64_t now;
    int online;
  };
  // The window includes its tenth second. Ann, stamped at kNow, counts at +10 and is gone at +11;
  // eve, stamped at +5, counts until +15. At kNow itself eve's stamp lies 5 seconds ahead and
  // still counts.
  const std::vector<Case> cases = {
      {kNow, 2}, {kNow + 10, 2}, {kNow + 11, 1}, {kNow + 15, 1}, {kNow + 16, 0}, {kNow + 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now - kNow);
    EXPECT_EQ(db.countOnline(c.now), c.online);
  }
  db.load(dir.base());
  EXPECT_EQ(db.countOnline(kNow), 0);
}

TEST(UserDBTest, DocumentsWithoutUsersLoadEmpty) {
  const std::vector<std::string> files = {
      R"({"Users": []})",
      R"({})",
      R"({"users": [{"UID": "x", "Login": "x", "Password": "x", "DisplayName": "x"}]})",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    TempDir dir;
    // Starts from a full directory, so the checks below also prove that the old entries and their
    // look-ups are gone. The empty UID, for example, was at index 3 before.
    TUserDB db = loadText(dir, kDirectory);
    dir.write(kUsersFile, file);
    db.load(dir.base());
    EXPECT_TRUE(db.Entries.empty());
    EXPECT_EQ(db.checkLogin("x", "x", kNow), -1);
    EXPECT_EQ(db.indexOfUID("x"), -1);
    EXPECT_EQ(db.indexOfUID(""), -1);
    EXPECT_EQ(db.countOnline(kNow), 0);
  }
}

TEST(UserDBTest, UnreadableOrInvalidFilesKeepThePreviousEntries) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: a folder stands where the file should be
    std::string kind;
  };
  // A // line is accepted at the very start of a line, as in kDirectory, but not after blanks. A
  // file of comments alone has no JSON document left to parse.
  const std::vector<Case> cases = {
      {"a folder", std::nullopt, "EInOutError"},
      {"invalid JSON", R"({"Users": [})", "EJSONParseError"},
      {"blank before //", "{\n  // users\n\"Users\": []}", "EJSONParseError"},
      {"only comments", "// none\n", "EJSONParseError"},
      {"top-level array", R"([{"UID": "x"}])", "EJSONParseError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TUserDB db = loadText(dir, kDirectory);
    // The login gives one entry a nonzero time, so the comparison at the end also shows that a
    // failed load keeps activity.
    ASSERT_EQ(db.checkLogin("Ann", "first", kNow), 0);
    const std::string before = describe(db);
    // The old file must go first, because a folder cannot be created under a name that a file
    // still holds.
    std::filesystem::remove(dir.path(kUsersFile));
    if (c.file) {
      dir.write(kUsersFile, *c.file);
    } else {
      std::filesystem::create_directories(dir.path(kUsersFile));
    }

    const auto raised = raisedBy([&] { db.load(dir.base()); });
    EXPECT_EQ(raised.kind, c.kind) << raised.message;
    EXPECT_NE(raised.message.find(dir.base() + kUsersFile), std::string::npos) << raised.message;
    EXPECT_EQ(describe(db), before);
  }

  // A missing user file is an error, unlike a missing sessions file, which gives an empty store.
  TempDir empty;
  TUserDB db;
  db.Entries.push_back({"kept", "kept", "kept", "kept", 7});
  EXPECT_EQ(raisedBy([&] { db.load(empty.base()); }).kind, "EInOutError");
  ASSERT_EQ(db.Entries.size(), 1u);
  EXPECT_EQ(db.Entries[0].UID, "kept");
}

// Here the JSON itself is valid and only a value has the wrong type. The old entries are already
// gone by then, in contrast to a file that cannot be read or parsed.
TEST(UserDBTest, AConversionErrorKeepsTheEntriesReadSoFar) {
  struct Case {
    std::string users;  // the value of "Users"
    std::string key;
    std::string entries;
  };
  // An entry is added before its fields are filled. In the first case b has its UID and Login when
  // the null Password raises, so DisplayName stays empty. A list item that is not an object leaves
  // a blank entry, while a Users value that is not a list leaves none.
  const std::vector<Case> cases = {
      {R"([{"UID": "a", "Login": "a", "Password": "p", "DisplayName": "A"},
           {"UID": "b", "Login": "b", "Password": null, "DisplayName": "B"}])",
       "Users[1].Password",
       "UID=a Login=a Password=p DisplayName=A LastActivity=0\n"
       "UID=b Login=b Password= DisplayName= LastActivity=0\n"},
      {R"([{"UID": ["a"], "Login": "a"}])", "Users[0].UID",
       "UID= Login= Password= DisplayName= LastActivity=0\n"},
      {R"([{"UID": "a", "DisplayName": {"ru": "А"}}])", "Users[0].DisplayName",
       "UID=a Login= Password= DisplayName= LastActivity=0\n"},
      {R"([{"UID": "a"}, "b"])", "Users[1]",
       "UID=a Login= Password= DisplayName= LastActivity=0\n"
       "UID= Login= Password= DisplayName= LastActivity=0\n"},
      {R"({"UID": "a"})", "Users", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TempDir dir;
    TUserDB db = loadText(dir, kDirectory);
    dir.write(kUsersFile, R"({"Users": )" + c.users + "}");
    const auto raised = raisedBy([&] { db.load(dir.base()); });
    EXPECT_EQ(raised.kind, "EConvertError") << raised.message;
    // The colon ties the match to the end of the path, so the key Users is not satisfied by a
    // message about Users[0].
    EXPECT_NE(raised.message.find(c.key + ":"), std::string::npos) << raised.message;
    EXPECT_EQ(describe(db), c.entries);
  }
}

// The lookup goes through an index of the UIDs; it must follow the entries however they change.
TEST(UserDBTest, IndexOfUIDFollowsChangesOfTheEntries) {
  TempDir dir;
  TUserDB db = loadText(dir, kDirectory);
  ASSERT_EQ(db.indexOfUID("u3"), 2);
  // Neither the size nor the address of the array changes, so the look-up has to notice the
  // changed text itself.
  db.Entries[2].UID = "renamed";  // in place: same size, same storage
  EXPECT_EQ(db.indexOfUID("u3"), -1);
  EXPECT_EQ(db.indexOfUID("renamed"), 2);
  db.Entries.push_back({"added", "added", "pw", "Added", 0});
  EXPECT_EQ(db.indexOfUID("added"), static_cast<int>(db.Entries.size()) - 1);
  // Every later entry moves down by one: 42 goes from index 1 to 0, and positions remembered from
  // before are wrong.
  db.Entries.erase(db.Entries.begin());
  EXPECT_EQ(db.indexOfUID("u1"), -1);
  EXPECT_EQ(db.indexOfUID("42"), 0);
  EXPECT_EQ(db.indexOfUID("added"), static_cast<int>(db.Entries.size()) - 1);
  // The copy must answer from its own entries, so clearing the original may not affect it.
  const TUserDB copy = db;
  db.Entries.clear();
  EXPECT_EQ(db.indexOfUID("42"), -1);
  EXPECT_EQ(copy.indexOfUID("42"), 0);
  // Growing to 500 entries makes the array move its storage along the way. The step of 37 then
  // samples positions from 0 to 481.
  for (int i = 0; i < 500; ++i) {
    db.Entries.push_back({"user" + std::to_string(i), "l" + std::to_string(i), "pw", "", 0});
  }
  for (int i = 0; i < 500; i += 37) EXPECT_EQ(db.indexOfUID("user" + std::to_string(i)), i);
}

TEST(UserDBTest, TheSampleDirectoryLogsInItsDemoUsersByTheirHashedPasswords) {
  // The sample is found relative to this source file, so the source tree has to be present when
  // the test runs.
  const auto sample = std::filesystem::path(__FILE__).parent_path() / "../../config/users.json";
  TempDir dir;
  // copy_file does not create missing folders, so config has to exist first.
  std::filesystem::create_directories(dir.path("config"));
  std::filesystem::copy_file(sample, dir.path(kUsersFile));
  TUserDB db;
  db.load(dir.base());
  ASSERT_EQ(db.Entries.size(), 2u);
  EXPECT_EQ(db.Entries[0].DisplayName, "Анна");
  EXPECT_EQ(db.Entries[1].DisplayName, "Борис");
  EXPECT_EQ(db.indexOfUID("boris"), 1);
  EXPECT_EQ(db.checkLogin("anna", "anna-demo", kNow), 0);
  // This password is valid for anna, so the refusal shows that it is checked against the entry of
  // the given login.
  EXPECT_EQ(db.checkLogin("boris", "anna-demo", kNow), -1);
}

}  // namespace
}  // namespace tilara
