/*
 * Drives a session store against a real file in a temporary folder and compares the file byte for
 * byte with records assembled by hand. A test usually loads the store from the folder first,
 * because a login on a store that was never loaded raises. It then changes the records through
 * logins, closes or direct edits of the array, and checks both the look-ups and what reached the
 * disk. Where equal bytes cannot show whether a write happened, the file's inode is compared
 * before and after.
 */
#include "storage/db_sessions.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/fileio.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

using test::TempDir;

// One length byte and 32 text bytes for the identifier, the same for the UID, and one open byte: 1
// + 32 + 1 + 32 + 1 = 67. The texts therefore start at offsets 1 and 34, and the open byte is at
// 66.
constexpr std::size_t kRecordSize = 67;

// One file record built by hand, so the tests check the layout rather than repeat the code.
// `filler` goes into the unused tail of both text areas.
std::string record(const std::string& id, const std::string& uid, unsigned char active,
                   char filler = '\0') {
  // The filler covers the whole record first, so only bytes not overwritten below keep it. Each
  // replace swaps equal counts and the size stays 67. Both texts must fit in 32 bytes, or they
  // would run into the next field.
  std::string r(kRecordSize, filler);
  r[0] = static_cast<char>(id.size());
  r.replace(1, id.size(), id);
  r[33] = static_cast<char>(uid.size());
  r.replace(34, uid.size(), uid);
  r[66] = static_cast<char>(active);
  return r;
}

bool isLowerHexID(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The order of a directory listing is unspecified, so comparing the result with a fixed list is
// only reliable for at most one entry.
std::vector<std::string> folderEntries(const TempDir& dir, const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path(folder))) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// Tells a rewritten file from an untouched one: a save that renames a new file into place changes
// the inode even when the bytes are equal. The checks are EXPECT because ASSERT cannot be used in
// a function that returns a value.
std::uint64_t inodeOf(const std::filesystem::path& p) {
#ifdef _WIN32
  const auto identity = fileIdentity(test::utf8Text(p));
  EXPECT_TRUE(identity.has_value());
  return identity ? identity->inode : 0;
#else
  struct stat info {};
  EXPECT_EQ(::stat(p.c_str(), &info), 0);
  return info.st_ino;
#endif
}

class SessionsTest : public ::testing::Test {
 protected:
  // Creates the folder but no sessions file. GoogleTest builds a new fixture for each test, so
  // neither files nor records carry over.
  void SetUp() override { std::filesystem::create_directory(dir.path("database")); }
  [[nodiscard]] std::string fileBytes() const { return dir.read("database/sessions"); }
  void writeFile(const std::string& bytes) const { dir.write("database/sessions", bytes); }

  TempDir dir;
  TSessionsDB db;
};

TEST_F(SessionsTest, NoFileGivesEmptyStoreAndFirstLoginWritesOneExactRecord) {
  db.load(dir.base());
  EXPECT_TRUE(db.Items.empty());
  EXPECT_FALSE(dir.exists("database/sessions"));

  const std::string id = db.createSession("user-1");
  EXPECT_TRUE(isLowerHexID(id)) << id;
  EXPECT_EQ(fileBytes(), record(id, "user-1", 1));
  EXPECT_EQ(db.getSessionUID(id), "user-1");

#ifndef _WIN32  // the access list on Windows: fileio_test
  struct stat info {};
  ASSERT_EQ(::stat(dir.path("database/sessions").c_str(), &info), 0);
  // The mask drops the file type and keeps the permission and special bits, so this demands
  // exactly read and write for the owner and nothing else.
  EXPECT_EQ(info.st_mode & 07777, 0600);
#endif
  EXPECT_EQ(folderEntries(dir, "database"), std::vector<std::string>{"sessions"});
}

TEST_F(SessionsTest, LoadDropsClosedRecordsAndNextLoginRewritesTheRestByteForByte) {
  // Leftover bytes behind the texts and an unusual open byte must survive the round trip.
  const std::string first = record("aaaa", "ann", 1, '\x5A');
  const std::string closed = record("bbbb", "bob", 0);
  const std::string third = record("cccc", "cid", 7, '\x01');
  writeFile(first + closed + third);

  db.load(dir.base());
  ASSERT_EQ(db.Items.size(), 2u);
  EXPECT_EQ(db.getSessionUID("aaaa"), "ann");
  EXPECT_EQ(db.getSessionUID("bbbb"), "");
  EXPECT_EQ(db.getSessionUID("cccc"), "cid");

  const std::string id = db.createSession("dan");
  // Three records of 67 bytes: the two kept by load and the new one. The closed record leaves the
  // file only with this write, not during load.
  EXPECT_EQ(fileBytes().size(), 201u);
  EXPECT_EQ(fileBytes(), first + third + record(id, "dan", 1));
}

TEST_F(SessionsTest, FileOfClosedRecordsLoadsEmptyAndStaysUntilTheNextLogin) {
  const std::string allClosed = record("aaaa", "ann", 0) + record("bbbb", "bob", 0);
  writeFile(allClosed);
  const std::uint64_t before = inodeOf(dir.path("database/sessions"));

  db.load(dir.base());
  EXPECT_TRUE(db.Items.empty());
  // With no records in memory, neither a save nor a close may touch the file, so the closed
  // records stay on disk.
  db.save();
  db.closeSession("aaaa");
  EXPECT_EQ(fileBytes(), allClosed);
  EXPECT_EQ(inodeOf(dir.path("database/sessions")), before) << "an empty store wrote the file";

  const std::string id = db.createSession("ann");
  EXPECT_EQ(fileBytes(), record(id, "ann", 1));
}

TEST_F(SessionsTest, TornFileFailsAfterKeepingItsWholeRecords) {
  // The sizes are 3, 67 + 3 = 70 and 67 + 67 + 66 = 200 bytes. The last holds two whole records,
  // but one is closed and is dropped, which leaves one.
  const struct {
    std::string bytes;
    std::size_t keptRecords;
  } cases[] = {
      {std::string(3, '\1'), 0},
      {record("aaaa", "ann", 1) + "xyz", 1},  // the 70-byte file
      {record("aaaa", "ann", 1) + record("bbbb", "bob", 0) + std::string(66, '\1'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    writeFile(c.bytes);
    try {
      db.load(dir.base());
      ADD_FAILURE() << "a torn file loaded";
    } catch (const EInOutError& e) {
      EXPECT_NE(std::string(e.what()).find((dir.base() + "database/sessions")), std::string::npos)
          << e.what();
    }
    // The same store serves all cases, so the last count also shows that load starts afresh:
    // adding to the previous case's record would give 2.
    EXPECT_EQ(db.Items.size(), c.keptRecords);
    EXPECT_EQ(fileBytes(), c.bytes);
  }
}

TEST_F(SessionsTest, LookupsCompareWholeIdentifiersByCaseAndOnlyOpenRecords) {
  const std::string known = "0123456789abcdef0123456789abcdef";
  writeFile(record(known, "ann", 1));
  db.load(dir.base());
  const std::string first = db.createSession("bob");
  const std::string second = db.createSession("bob");  // the same user logging in twice
  ASSERT_NE(first, second);

  // The misses differ from the known identifier only in letter case, by one character less or by
  // one more, so a prefix or case-blind comparison would be caught.
  const struct {
    std::string id;
    std::string uid;
  } lookups[] = {
      {known, "ann"},
      {first, "bob"},
      {second, "bob"},
      {"0123456789ABCDEF0123456789ABCDEF", ""},
      {known.substr(0, 31), ""},
      {known + "0", ""},
      {"", ""},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.id);
    EXPECT_EQ(db.getSessionUID(l.id), l.uid);
  }

  db.closeSession(first);
  EXPECT_EQ(db.getSessionUID(first), "");
  EXPECT_EQ(db.getSessionUID(second), "bob");
  // A close only sets the open byte to 0. The record keeps its place in the file until a later
  // load drops it.
  EXPECT_EQ(fileBytes(),
            record(known, "ann", 1) + record(first, "bob", 0) + record(second, "bob", 1));
}

TEST_F(SessionsTest, CloseWithUnknownIdentifierStillRewritesTheFileUnchanged) {
  db.load(dir.base());
  const std::string id = db.createSession("ann");
  const std::string bytes = fileBytes();
  const std::uint64_t before = inodeOf(dir.path("database/sessions"));

  db.closeSession("no-such-session");
  EXPECT_EQ(fileBytes(), bytes);
  EXPECT_NE(inodeOf(dir.path("database/sessions")), before) << "the file was not rewritten";
  EXPECT_EQ(db.getSessionUID(id), "ann");
}

TEST_F(SessionsTest, CloseTakesTheFirstRecordWithTheIdentifierEvenWhenItIsClosed) {
  db.load(dir.base());
  // Value initialization zeroes every field, so the first record counts as closed without setting
  // Active.
  TSessionRec closed{}, open{};
  closed.SessionIDLength = open.SessionIDLength = 1;
  closed.SessionID[0] = open.SessionID[0] = 's';
  closed.UIDLength = open.UIDLength = 1;
  closed.UID[0] = 'a';
  open.UID[0] = 'b';
  open.Active = 1;
  db.Items = {closed, open};

  EXPECT_EQ(db.getSessionUID("s"), "b");
  // The look-up skips the closed record, but the close stops at the first match, which is already
  // closed. The open record behind it stays open.
  db.closeSession("s");
  EXPECT_EQ(db.getSessionUID("s"), "b");
}

// Lookups go through an index of the identifiers; it must follow every way the records change:
// sessions added and closed, a file loaded, and the array changed from outside.
TEST_F(SessionsTest, LookupsFollowEveryChangeOfTheRecords) {
  db.load(dir.base());
  std::vector<std::string> ids;
  // Seven users share the 300 sessions, so a look-up has to tell sessions of one user apart.
  for (int i = 0; i < 300; ++i) ids.push_back(db.addSession("user" + std::to_string(i % 7)));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(db.getSessionUID(ids[i]), "user" + std::to_string(i % 7)) << i;
  }
  db.markClosed(ids[150]);
  EXPECT_EQ(db.getSessionUID(ids[150]), "");
  EXPECT_EQ(db.getSessionUID(ids[151]), "user" + std::to_string(151 % 7));
  EXPECT_EQ(db.getSessionUID(std::string(32, '0')), "");
  EXPECT_EQ(db.getSessionUID(""), "");

  // Appended, cut and replaced from outside, as the offline user commands and tests do.
  TSessionRec extra{};
  extra.SessionIDLength = 1;
  extra.SessionID[0] = 'x';
  extra.UIDLength = 1;
  extra.UID[0] = 'e';
  extra.Active = 1;
  db.Items.push_back(extra);
  EXPECT_EQ(db.getSessionUID("x"), "e");
  // Cuts off the records from index 10 on, including the appended one and that of ids[200]. The
  // record at index 9 remains, and 9 % 7 = 2 gives user2.
  db.Items.resize(10);
  EXPECT_EQ(db.getSessionUID("x"), "");
  EXPECT_EQ(db.getSessionUID(ids[200]), "");
  EXPECT_EQ(db.getSessionUID(ids[9]), "user2");
  db.Items = {extra};
  EXPECT_EQ(db.getSessionUID(ids[0]), "");
  EXPECT_EQ(db.getSessionUID("x"), "e");
  TSessionRec other = extra;
  other.SessionID[0] = 'y';
  // An index that watched only the array's address and size would still find x here and miss y.
  db.Items = {other};  // the same storage and size, rewritten in place
  EXPECT_EQ(db.getSessionUID("y"), "e");
  EXPECT_EQ(db.getSessionUID("x"), "");

  // What was saved comes back through load with the closed record dropped.
  db.Items.clear();
  for (int i = 0; i < 5; ++i) ids[static_cast<std::size_t>(i)] = db.addSession("ann");
  db.markClosed(ids[2]);
  db.save();
  // A second store is used so that the answers can only come from the file.
  TSessionsDB loaded;
  loaded.load(dir.base());
  ASSERT_EQ(loaded.Items.size(), 4u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(loaded.getSessionUID(ids[static_cast<std::size_t>(i)]), i == 2 ? "" : "ann") << i;
  }
  loaded.clear();
  EXPECT_EQ(loaded.getSessionUID(ids[0]), "");
}

TEST_F(SessionsTest, LongTextsKeepTheirFirst32Bytes) {
  db.load(dir.base());
  const std::string uid40(40, 'u');
  const std::string id = db.createSession(uid40);
  EXPECT_EQ(db.getSessionUID(id), uid40.substr(0, 32));
  EXPECT_EQ(fileBytes(), record(id, uid40.substr(0, 32), 1));

  // A length byte past 32 can only come from a damaged file; the text is then the whole area.
  std::string damaged = record(std::string(32, 'i'), "ann", 1);
  // The length byte claims 200, but the area holds 32 bytes, so the identifier is read as all 32
  // of them.
  damaged[0] = static_cast<char>(200);
  writeFile(damaged);
  db.load(dir.base());
  EXPECT_EQ(db.getSessionUID(std::string(32, 'i')), "ann");
}

TEST_F(SessionsTest, FailedSaveRaisesNamesTheFileKeepsTheChangeAndLeavesNoTemporaryFile) {
  // Load has to come before the folder is created, since loading with a folder in the file's place
  // raises too.
  db.load(dir.base());
  // A folder where the file belongs makes the final rename fail after the data was written.
  std::filesystem::create_directory(dir.path("database/sessions"));

  try {
    (void)db.createSession("ann");
    ADD_FAILURE() << "the save did not fail";
  } catch (const EInOutError& e) {
    EXPECT_NE(std::string(e.what()).find((dir.base() + "database/sessions")), std::string::npos)
        << e.what();
  }
  // The record is added before the save is tried and is not taken back when the save fails.
  ASSERT_EQ(db.Items.size(), 1u);
  EXPECT_EQ(db.Items[0].Active, 1);
  EXPECT_EQ(folderEntries(dir, "database"), std::vector<std::string>{"sessions"});
  // No record matches x, yet the close still tries to save and so raises.
  EXPECT_THROW(db.closeSession("x"), EInOutError);
  EXPECT_EQ(db.Items[0].Active, 1);
}

TEST_F(SessionsTest, UnreadableFileOrStoreWithoutFolderRaises) {
  std::filesystem::create_directory(dir.path("database/sessions"));
  EXPECT_THROW(db.load(dir.base()), EInOutError);

  TSessionsDB neverLoaded;
  EXPECT_THROW((void)neverLoaded.createSession("ann"), EInOutError);
}

}  // namespace
}  // namespace tilara
