// The message journal with real files: what a store writes comes back whole after a restart, a
// torn or damaged tail is skipped and cut off, retention and rewrites keep what is live.
#include "storage/messagejournal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "storage/db_messages.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

using test::TempDir;

constexpr const char* kJournal = "database/messages.journal";

// A store in a temporary folder with its journal, as the chat application runs one.
struct StoreRun {
  explicit StoreRun(const TempDir& dir) : path(dir.base() + kJournal) {
    std::filesystem::create_directories(dir.path("database"));
    db.load(dir.base());
    replayed = db.replay(path);
    journal = std::make_unique<TMessageJournal>(path, replayed.goodBytes);
    db.attachJournal(journal.get());
  }
  // Everything queued reaches the file, as at a stop.
  void stop() {
    db.attachJournal(nullptr);
    journal.reset();
  }
  std::string path;
  TMessagesDB db;
  TJournalReplay replayed;
  std::unique_ptr<TMessageJournal> journal;
};

void expectSameStore(const TMessagesDB& got, const TMessagesDB& want) {
  ASSERT_EQ(got.Items.size(), want.Items.size());
  for (std::size_t i = 0; i < want.Items.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const TMessageRec& g = got.Items[i];
    const TMessageRec& w = want.Items[i];
    EXPECT_EQ(g.When, w.When);
    EXPECT_EQ(g.Text, w.Text);
    EXPECT_EQ(g.MsgType, w.MsgType);
    EXPECT_EQ(g.Sender, w.Sender);
    EXPECT_EQ(g.Recipient, w.Recipient);
    EXPECT_EQ(g.MessageID, w.MessageID);
    EXPECT_EQ(g.Delivered, w.Delivered);
    EXPECT_EQ(g.Read, w.Read);
    EXPECT_EQ(g.Event, w.Event);
  }
}

std::vector<std::string> textsOf(const TMessageRecArray& newestFirst) {
  std::vector<std::string> texts;
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) texts.push_back(it->Text);
  return texts;
}

TEST(MessageJournalTest, ARestartRestoresMessagesIdentifiersOrderMarksAndCursors) {
  TempDir dir;
  // A file message: its marks live in the journal, the file stays as it is.
  dir.write("database/messages", "f1\n100\nann\nbob\n0\n0\nfrom the file\n");
  const std::string fileBefore = dir.read("database/messages");
  StoreRun first(dir);
  TMessagesDB& db = first.db;
  db.openCursor("phone", "bob");
  db.openCursor("laptop", "bob");
  (void)db.addMessage(200, "ann", "bob", 0, "line one\nline two\r\n\x01\xFF");
  (void)db.addMessage(201, "bob", "ann", 1, "{\"callId\": \"c\"}", "laptop");
  (void)db.addMessage(202, "ann", "bob", 0, "third");
  // The phone takes everything, the file message too; the laptop has not polled yet.
  EXPECT_EQ(textsOf(db.getNewMessages("bob", "phone", false).messages),
            (std::vector<std::string>{"from the file", "line one\nline two\r\n\x01\xFF", "third"}));
  EXPECT_EQ(db.markRead("bob", "ann", db.Items[1].MessageID), 2u);
  EXPECT_TRUE(first.journal->waitDurable(db.lastTicket()));
  // What the store holds now is what a restart must give back, without a clean stop: the
  // journal's file is read while the first run's writer is still open.
  StoreRun second(dir);
  EXPECT_TRUE(second.replayed.note.empty()) << second.replayed.note;
  expectSameStore(second.db, db);
  EXPECT_EQ(dir.read("database/messages"), fileBefore);

  // The phone has taken everything: nothing comes twice. The laptop has not polled since the
  // messages arrived: it gets them now, once, but not its own call offer.
  EXPECT_TRUE(second.db.getNewMessages("bob", "phone", true).messages.empty());
  EXPECT_EQ(textsOf(second.db.getNewMessages("bob", "laptop", true).messages),
            (std::vector<std::string>{"line one\nline two\r\n\x01\xFF", "third"}));
  EXPECT_TRUE(second.db.getNewMessages("bob", "laptop", true).messages.empty());
  // A message after the restart reaches both.
  (void)second.db.addMessage(300, "ann", "bob", 0, "after");
  EXPECT_EQ(textsOf(second.db.getNewMessages("bob", "phone", false).messages),
            (std::vector<std::string>{"after"}));
  EXPECT_EQ(textsOf(second.db.getNewMessages("bob", "laptop", false).messages),
            (std::vector<std::string>{"after"}));
  // The sender's session learns the marks as receipts: delivered for each, read for two.
  second.db.openCursor("ann-pc", "ann");
  EXPECT_EQ(second.db.markRead("bob", "ann", ""), 2u);
  const TNewMessages forAnn = second.db.getNewMessages("ann", "ann-pc", true);
  ASSERT_EQ(forAnn.receipts.size(), 2u);
  EXPECT_EQ(forAnn.receipts[0].messageID, second.db.Items[3].MessageID);
  EXPECT_EQ(forAnn.receipts[1].messageID, second.db.Items[4].MessageID);
  EXPECT_TRUE(forAnn.receipts[0].read && forAnn.receipts[1].read);
}

bool onlyZeros(std::string_view bytes) {
  return bytes.find_first_not_of('\0') == std::string_view::npos;
}

// Where the whole records of a journal file end.
std::size_t recordsEnd(const std::string& path) {
  return replayJournal(path, [](const TJournalRecord&) {}).goodBytes;
}

// The file is written ahead with zeros, and files that an earlier version wrote end with their
// last record: both are read to their last record without a word, and appends go on after it.
TEST(MessageJournalTest, ZerosWrittenAheadEndTheRecordsAndAFileWithoutThemIsStillRead) {
  TempDir setup;
  std::string asWritten;
  std::size_t end = 0;
  {
    StoreRun run(setup);
    (void)run.db.addMessage(1, "a", "b", 0, "one");
    (void)run.db.addMessage(2, "a", "b", 0, "two");
    run.stop();
    asWritten = setup.read(kJournal);
    end = recordsEnd(run.path);
  }
  ASSERT_GT(asWritten.size(), end);
  EXPECT_TRUE(onlyZeros(std::string_view(asWritten).substr(end)));
  EXPECT_FALSE(onlyZeros(std::string_view(asWritten).substr(end - 1)));
  for (const std::string& content : {asWritten, asWritten.substr(0, end)}) {
    SCOPED_TRACE("file of " + std::to_string(content.size()) + " bytes");
    TempDir dir;
    dir.write(kJournal, content);
    StoreRun run(dir);
    EXPECT_TRUE(run.replayed.note.empty()) << run.replayed.note;
    EXPECT_EQ(run.replayed.goodBytes, end);
    EXPECT_EQ(textsOf(run.db.getNewMessages("b")), (std::vector<std::string>{"one", "two"}));
    (void)run.db.addMessage(3, "a", "b", 0, "three");
    run.stop();
    // Written ahead again, whichever file it began with.
    EXPECT_GT(std::filesystem::file_size(run.path), recordsEnd(run.path));
    StoreRun next(dir);
    EXPECT_TRUE(next.replayed.note.empty()) << next.replayed.note;
    EXPECT_EQ(textsOf(next.db.getNewMessages("b")), (std::vector<std::string>{"three"}));
  }
}

// Tears the last record at every byte, both as an earlier version's file ends (cut short) and as
// this one's does (inside the zeros written ahead), and damages its bytes one at a time: the
// records before it always come back, the start never fails and says why it left bytes behind,
// and what is appended after the cut is read back at the next start.
TEST(MessageJournalTest, ATornOrDamagedLastRecordIsSkippedAndCutOff) {
  TempDir setup;
  std::size_t wholeBytes = 0;
  std::size_t lastBytes = 0;
  std::string asWritten;
  {
    StoreRun run(setup);
    (void)run.db.addMessage(1, "a", "b", 0, "kept one");
    (void)run.db.addMessage(2, "a", "b", 0, "kept two");
    run.stop();
    wholeBytes = recordsEnd(run.path);
    StoreRun more(setup);
    (void)more.db.addMessage(3, "a", "b", 0, "the last, torn");
    more.stop();
    asWritten = setup.read(kJournal);
    lastBytes = recordsEnd(run.path);
  }
  ASSERT_GT(lastBytes, wholeBytes);
  ASSERT_GT(asWritten.size(), lastBytes);
  std::vector<std::string> damaged;
  for (std::size_t cut = wholeBytes; cut < lastBytes; ++cut) {
    damaged.push_back(asWritten.substr(0, cut));
    std::string zeroed = asWritten;
    std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(cut),
              zeroed.begin() + static_cast<std::ptrdiff_t>(lastBytes), '\0');
    damaged.push_back(zeroed);
  }
  for (std::size_t at = wholeBytes; at < lastBytes; at += 3) {
    std::string flipped = asWritten;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
    damaged.push_back(flipped);
    damaged.push_back(flipped.substr(0, lastBytes));
  }
  for (const std::string& content : damaged) {
    SCOPED_TRACE("file of " + std::to_string(content.size()) + " bytes");
    TempDir dir;
    dir.write(kJournal, content);
    StoreRun run(dir);
    EXPECT_EQ(textsOf(run.db.getNewMessages("b")),
              (std::vector<std::string>{"kept one", "kept two"}));
    EXPECT_EQ(run.replayed.goodBytes, wholeBytes);
    // Nothing but zeros after the records is the end of a file written ahead, not a torn record.
    EXPECT_EQ(run.replayed.note.empty(), onlyZeros(std::string_view(content).substr(wholeBytes)))
        << run.replayed.note;
    (void)run.db.addMessage(4, "a", "b", 0, "after the cut");
    run.stop();
    StoreRun next(dir);
    EXPECT_TRUE(next.replayed.note.empty()) << next.replayed.note;
    EXPECT_EQ(textsOf(next.db.getNewMessages("b")), (std::vector<std::string>{"after the cut"}));
  }
}

TEST(MessageJournalTest, AFileThatIsNoJournalFailsTheStartAndAnEmptyOneIsNew) {
  TempDir dir;
  dir.write(kJournal, "not a journal at all");
  TMessagesDB db;
  EXPECT_THROW((void)db.replay(dir.base() + kJournal), EInOutError);
  dir.write(kJournal, "");
  EXPECT_EQ(db.replay(dir.base() + kJournal).goodBytes, 0u);
  EXPECT_TRUE(db.Items.empty());
}

TEST(MessageJournalTest, RetentionDropsOldMessagesAndTheRewriteKeepsTheRest) {
  TempDir dir;
  dir.write("database/messages", "f1\n5\nann\nbob\n0\n0\nold but from the file\n");
  StoreRun run(dir);
  TMessagesDB& db = run.db;
  db.openCursor("s1", "bob");
  (void)db.addMessage(10, "ann", "bob", 0, "old, delivered");
  (void)db.addMessage(11, "ann", "bob", 0, "old, undelivered");
  (void)db.addMessage(1000, "ann", "bob", 0, "new, delivered");
  (void)db.addMessage(1001, "ann", "bob", 0, "new, undelivered");
  // Delivered through the history: the two newest of the pair... and a poll for the first.
  (void)db.getHistory("bob", "ann", THistoryPage{11, 1});
  (void)db.getHistory("bob", "ann", THistoryPage{1001, 1});
  EXPECT_TRUE(db.Items[1].Delivered);
  EXPECT_TRUE(db.Items[3].Delivered);

  EXPECT_EQ(db.dropOlderThan(500), 2u);
  EXPECT_EQ(db.Items.size(), 3u);
  const std::string compact = db.compactJournal();
  run.journal->replaceWith(compact);
  (void)db.addMessage(1002, "ann", "bob", 0, "after the rewrite");
  EXPECT_TRUE(run.journal->waitDurable(db.lastTicket()));
  EXPECT_LT(recordsEnd(run.path), compact.size() + 200);
  StoreRun again(dir);
  expectSameStore(again.db, db);
  // What the session had not taken is still new for it; nothing dropped comes back.
  EXPECT_EQ(textsOf(again.db.getNewMessages("bob", "s1", false).messages),
            (std::vector<std::string>{"old but from the file", "new, delivered", "new, undelivered",
                                      "after the rewrite"}));
}

TEST(MessageJournalTest, ManyMarksAskForARewriteThatReplaysToTheSameStore) {
  TempDir dir;
  StoreRun run(dir);
  TMessagesDB& db = run.db;
  for (int session = 0; session < 3; ++session) db.openCursor("s" + std::to_string(session), "bob");
  for (int i = 0; i < 3000; ++i) {
    (void)db.addMessage(i, "ann", "bob", 0, "m" + std::to_string(i));
    // Each poll writes a cursor and a mark: the journal grows faster than the store.
    (void)db.getNewMessages("bob", "s" + std::to_string(i % 3), false);
  }
  EXPECT_TRUE(db.journalWantsCompaction());
  const std::string compact = db.compactJournal();
  EXPECT_FALSE(db.journalWantsCompaction());
  run.journal->replaceWith(compact);
  run.stop();
  EXPECT_EQ(std::filesystem::file_size(run.path), compact.size());
  StoreRun again(dir);
  expectSameStore(again.db, db);
  // Every session had taken everything up to its last poll, s2 everything.
  EXPECT_TRUE(again.db.getNewMessages("bob", "s2", false).messages.empty());
  EXPECT_EQ(again.db.getNewMessages("bob", "s0", false).messages.size(), 2u);
}

}  // namespace
}  // namespace tilara
