/*
 * Checks a message store from two sides: what load() makes of the text file under a base folder,
 * and what histories, polls and read marks return and change in memory. The file tests build
 * records of seven lines and compare Items field by field. The later tests fill a store with
 * addMessage and mostly name messages by their time or text, so an expected list reads as a list
 * of numbers or strings. History and poll calls mark messages delivered as they return them, so
 * the order of calls within a test is part of what it checks.
 */
#include "storage/db_messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

using test::TempDir;

// The seven lines of one file record, each ended by `eol`.
std::string fileRecord(const std::string& id, const std::string& when, const std::string& sender,
                       const std::string& recipient, const std::string& delivered,
                       const std::string& type, const std::string& text,
                       const std::string& eol = "\n") {
  return id + eol + when + eol + sender + eol + recipient + eol + delivered + eol + type + eol +
         text + eol;
}

// Builds an expected record. The arguments do not follow the order of the file lines: time, text
// and type come first and the identifier comes near the end, so a row copied from fileRecord has
// to be rearranged.
TMessageRec message(std::int64_t when, std::string text, std::uint8_t type, std::string sender,
                    std::string recipient, std::string id, bool delivered) {
  TMessageRec m;
  m.When = when;
  m.Text = std::move(text);
  m.MsgType = type;
  m.Sender = std::move(sender);
  m.Recipient = std::move(recipient);
  m.MessageID = std::move(id);
  m.Delivered = delivered;
  return m;
}

// Compares the seven fields that the file format carries. The Read mark is not among them, so
// tests that care about it look at it directly.
void expectSame(const TMessageRec& got, const TMessageRec& want) {
  EXPECT_EQ(got.When, want.When);
  EXPECT_EQ(got.Text, want.Text);
  EXPECT_EQ(got.MsgType, want.MsgType);
  EXPECT_EQ(got.Sender, want.Sender);
  EXPECT_EQ(got.Recipient, want.Recipient);
  EXPECT_EQ(got.MessageID, want.MessageID);
  EXPECT_EQ(got.Delivered, want.Delivered);
}

void expectRecords(const TMessageRecArray& got, const std::vector<TMessageRec>& want) {
  // A wrong size has to leave this function before the loop, which would otherwise index past the
  // end of the shorter list. ASSERT returns from this helper alone; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    expectSame(got[i], want[i]);
  }
}

// One store serves all loads of a test, so loading several contents in a row also shows that each
// load replaces the earlier records instead of adding to them.
class MessagesFileTest : public ::testing::Test {
 protected:
  // Writes the bytes as they are and loads them back. The store is given the base folder and finds
  // database/messages below it by itself.
  void loadFile(const std::string& content) {
    dir.write("database/messages", content);
    db.load(dir.base());
  }

  TempDir dir;
  TMessagesDB db;
};

// The pair of records covers a positive and a negative time, both delivered marks, quotes and
// multibyte characters that must come through unescaped, and an empty text whose line still has to
// be counted.
TEST_F(MessagesFileTest, EveryLineEndReadsTheSameRecords) {
  const std::string eols[] = {"\n", "\r\n", "\r"};
  const std::vector<TMessageRec> want = {
      message(1609837623, "Привет, \"мир\"", 3, "ann", "bob", "id-1", true),
      message(-5, "", 0, "bob", "ann", "id-2", false),
  };
  for (const auto& eol : eols) {
    // PrintToString writes the control characters as escapes; the raw bytes would make the trace
    // unreadable.
    SCOPED_TRACE(testing::PrintToString(eol));
    loadFile(fileRecord("id-1", "1609837623", "ann", "bob", "1", "3", "Привет, \"мир\"", eol) +
             fileRecord("id-2", "-5", "bob", "ann", "0", "0", "", eol));
    expectRecords(db.Items, want);
  }
  // Mixed line ends within one file.
  loadFile("id-1\r\n1609837623\rann\nbob\r\n1\r3\nПривет, \"мир\"\r\n" +
           fileRecord("id-2", "-5", "bob", "ann", "0", "0", "", "\r"));
  // The same two records must come out when the line end changes from line to line. A "\r\n" pair
  // has to count as one end, or an extra empty line would shift the fields after it.
  expectRecords(db.Items, want);
}

// Each row gives the file's bytes and the records they must produce, including input that is cut
// short: fields that were not reached stay empty, zero or false.
TEST_F(MessagesFileTest, FieldsReadAsTheirLinesSay) {
  // Eight bytes over the 32 that identifier, sender and recipient keep, so the cut shows in all
  // three.
  const std::string long40(40, 'x');
  // Long enough to show that the text line is not cut the way the short fields are.
  const std::string text10k(10'000, 't');
  // Worked values: type 300 is 256 + 44 and keeps 44, 18446744073709551615 has all bits set and
  // keeps 255, and "0256" is decimal 256 and keeps 0, not an octal number. In the row with the
  // empty number line, the time skips two empty lines and takes 5, the " x" after it is dropped,
  // and the next line, B, is the sender.
  const struct {
    const char* name;
    // Where a control byte is followed by a character that is also a hex digit, the literal is
    // split, as in "\x01" "7" and "\x1A" + "b". Joined, the escape would swallow that character
    // and the file would hold other bytes.
    std::string content;
    std::vector<TMessageRec> want;
  } cases[] = {
      {"only exactly 1 is delivered",
       fileRecord("a", "1", "s", "r", "1 ", "0", "t") +
           fileRecord("b", "1", "s", "r", " 1", "0", "t") +
           fileRecord("c", "1", "s", "r", "", "0", "t") +
           fileRecord("d", "1", "s", "r", "01", "0", "t"),
       {message(1, "t", 0, "s", "r", "a", false), message(1, "t", 0, "s", "r", "b", false),
        message(1, "t", 0, "s", "r", "c", false), message(1, "t", 0, "s", "r", "d", false)}},
      {"message type keeps its low eight bits",
       fileRecord("a", "1", "s", "r", "0", "300", "t") +
           fileRecord("b", "1", "s", "r", "0", "+255", "t") +
           fileRecord("c", "1", "s", "r", "0", "18446744073709551615", "t") +
           fileRecord("d", "1", "s", "r", "0", "0256", "t"),
       {message(1, "t", 44, "s", "r", "a", false), message(1, "t", 255, "s", "r", "b", false),
        message(1, "t", 255, "s", "r", "c", false), message(1, "t", 0, "s", "r", "d", false)}},
      {"time limits and signs",
       fileRecord("a", "-9223372036854775808", "s", "r", "0", "1", "t") +
           fileRecord("b", "+9223372036854775807", "s", "r", "0", "1", "t"),
       {message(INT64_MIN, "t", 1, "s", "r", "a", false),
        message(INT64_MAX, "t", 1, "s", "r", "b", false)}},
      {"a number ends at a blank or control character and the rest of its line is skipped",
       fileRecord("a", " \t42 and more", "s", "r", "1",
                  "\x01"
                  "7\x02junk",
                  "t"),
       {message(42, "t", 7, "s", "r", "a", true)}},
      {"an empty number line takes the next line's token",
       "a\n\n\n5 x\nB\nC\n1\n2\nhello\n",
       {message(5, "hello", 2, "B", "C", "a", true)}},
      {"short texts keep 32 bytes, the text keeps everything",
       fileRecord(long40, "1", long40, long40, "0", "1", text10k),
       {message(1, text10k, 1, long40.substr(0, 32), long40.substr(0, 32), long40.substr(0, 32),
                false)}},
      {"byte 1A ends the file",
       fileRecord("a", "1", "s", "r", "1", "1", "t") + "\x1A" + "b\n2\n",
       {message(1, "t", 1, "s", "r", "a", true)}},
      {"byte 1A inside a record",
       "a\n9\nsender\x1Arest\nr\n1\n1\nt\n",
       {message(9, "", 0, "sender", "", "a", false)}},
      {"file ending inside a record", "a\n5\nann", {message(5, "", 0, "ann", "", "a", false)}},
      {"file ending before its number", "a\n", {message(0, "", 0, "", "", "a", false)}},
      {"last line without line end",
       "a\n1\ns\nr\n1\n1\nlast",
       {message(1, "last", 1, "s", "r", "a", true)}},
      {"an empty line after the last record adds an empty record",
       fileRecord("a", "1", "s", "r", "1", "1", "t") + "\n",
       {message(1, "t", 1, "s", "r", "a", true), message(0, "", 0, "", "", "", false)}},
      {"empty file", "", {}},
  };
  // The rows share the store, so the last one, an empty file, also shows that the records of the
  // row before it are gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loadFile(c.content);
    expectRecords(db.Items, c.want);
  }
}

// The time is signed and the type is unsigned: "-5" is a valid time elsewhere, while even "-0"
// fails as a type. The long numbers lie one step outside their range, such as 9223372036854775808,
// which is one above the largest signed 64-bit value. "12abc" fails because a number must end at a
// blank, a control character or the line's end.
TEST_F(MessagesFileTest, BadNumberFailsNamingFileAndRecordAndKeepsEarlierRecords) {
  // A valid first record makes the bad one number 2, since the message counts records from one,
  // and gives the load something to keep when it fails.
  const std::string good = fileRecord("a", "1", "s", "r", "0", "1", "t");
  const struct {
    std::string when, type;
  } cases[] = {
      {"abc", "1"},
      {"12abc", "1"},
      {"--5", "1"},
      {"+-5", "1"},
      {"-", "1"},
      {"1.5", "1"},
      {"0x10", "1"},
      {"9223372036854775808", "1"},
      {"-9223372036854775809", "1"},
      {"1", "-1"},
      {"1", "-0"},
      {"1", "abc"},
      {"1", "18446744073709551616"},
      {"1", "++1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when + " / " + c.type);
    dir.write("database/messages", good + fileRecord("b", c.when, "s", "r", "0", c.type, "t"));
    try {
      db.load(dir.base());
      // Reached when load() returns without throwing. Without this line a bad number that was
      // accepted would skip the catch block and its checks.
      ADD_FAILURE() << "a bad number loaded";
    } catch (const EInOutError& e) {
      const std::string what = e.what();
      // The path is expected exactly as base and relative name joined without a separator, so
      // base() has to end in one.
      EXPECT_NE(what.find(dir.base() + "database/messages"), std::string::npos) << what;
      EXPECT_NE(what.find("record 2"), std::string::npos) << what;
    }
    // One record, not one more per round: a failed load has already replaced the former contents
    // and then keeps what it read before the bad record.
    expectRecords(db.Items, {message(1, "t", 1, "s", "r", "a", false)});
  }
}

TEST_F(MessagesFileTest, MissingFileEmptiesTheStoreAndAFolderInItsPlaceFails) {
  (void)db.addMessage(1, "a", "b", 0, "x");
  // Nothing has written the file in this test, so this is the missing-file case. The message added
  // before it makes the emptied store visible.
  db.load(dir.base());
  EXPECT_TRUE(db.Items.empty());

  // A folder at the file's path exists but cannot be read as a file. That must be reported and not
  // be taken for a missing file, which counts as an empty store.
  std::filesystem::create_directories(dir.path("database/messages"));
  EXPECT_THROW(db.load(dir.base()), EInOutError);
}

// Delivered marks read from the file decide what a poll returns after a load, just as they do for
// messages added in memory.
TEST_F(MessagesFileTest, LoadedUndeliveredRecordsAreNewForTheirRecipientOnly) {
  // Added before the load: gone with everything else the load replaces.
  (void)db.addMessage(1, "cat", "bob", 0, "before the load");
  loadFile(fileRecord("old", "1", "ann", "bob", "0", "1", "hello") +
           fileRecord("seen", "2", "ann", "bob", "1", "1", "read long ago") +
           fileRecord("mine", "3", "bob", "ann", "0", "0", "to ann"));
  const auto got = db.getNewMessages("bob");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].MessageID, "old") << "a newer delivered message hides nothing";
  // The poll changed the stored record, not just the returned copy; the message to ann keeps its
  // mark until her own poll.
  EXPECT_TRUE(db.Items[0].Delivered);
  EXPECT_FALSE(db.Items[2].Delivered);
  EXPECT_TRUE(db.getNewMessages("bob").empty());
  EXPECT_EQ(db.getNewMessages("ann").size(), 1u);
}

TEST(MessagesTest, AddedMessagesGetIndexAndFreshIdentifierAndAreFoundByIt) {
  TMessagesDB db;
  // -1 stands for an unknown identifier, here in a store without messages.
  EXPECT_EQ(db.indexOfMessage("anything"), -1);
  for (int i = 0; i < 5; ++i) (void)db.addMessage(i, "ann", "bob", 1, "m");
  const auto added = db.addMessage(77, "ann", std::string(40, 'r'), 9, "text");
  // The index is the zero-based place in Items: five messages came before, so the sixth has index
  // 5.
  EXPECT_EQ(added.index, 5);
  // The store makes the identifier itself, as 32 lowercase hex digits, which exactly fills the 32
  // bytes a stored identifier may have.
  EXPECT_EQ(added.messageID.size(), 32u);
  EXPECT_EQ(added.messageID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(added.messageID, db.Items[4].MessageID);
  EXPECT_EQ(db.indexOfMessage(added.messageID), 5);
  expectSame(db.Items[5],
             message(77, "text", 9, "ann", std::string(32, 'r'), added.messageID, false));

  // The first of two equal identifiers wins.
  db.Items[2].MessageID = added.messageID;
  // The identifier was changed directly in Items, so the lookup must go by what the records hold
  // now and return the lower index.
  EXPECT_EQ(db.indexOfMessage(added.messageID), 2);
}

// Reduces messages to their times, which the tests choose so that a time tells which message it
// is.
std::vector<std::int64_t> timesOf(const TMessageRecArray& list) {
  std::vector<std::int64_t> times;
  for (const auto& m : list) times.push_back(m.When);
  return times;
}

TEST(MessagesTest, HistoryGivesTheTenNewestOfThePairInBothDirectionsAndMarksThem) {
  TMessagesDB db;
  EXPECT_TRUE(db.getHistory("ann", "bob").empty());
  for (int i = 1; i <= 12; ++i) {
    (void)db.addMessage(i, i % 2 ? "ann" : "bob", i % 2 ? "bob" : "ann", 0, "m");
    (void)db.addMessage(100 + i, "ann", "cid", 0, "other pair");
  }

  // Twelve messages pass between ann and bob, odd times from ann and even times from bob. Ten fit
  // in a history, so 1 and 2 fall out, and the messages to cid at 101 to 112 do not belong to the
  // pair.
  const std::vector<std::int64_t> newestTen = {12, 11, 10, 9, 8, 7, 6, 5, 4, 3};
  // Each reader receives only the messages addressed to it: ann's look marks bob's messages to
  // her (the even times), bob's look then his.
  EXPECT_EQ(timesOf(db.getHistory("ann", "bob")), newestTen);
  for (const auto& m : db.Items) {
    SCOPED_TRACE(m.When);
    // Marked here are 4, 6, 8, 10 and 12. Time 2 was also sent to ann, but it lies outside the ten
    // returned and stays undelivered.
    EXPECT_EQ(m.Delivered, m.When >= 3 && m.When <= 12 && m.When % 2 == 0);
  }
  EXPECT_EQ(timesOf(db.getHistory("bob", "ann")), newestTen);
  for (const auto& m : db.Items) {
    SCOPED_TRACE(m.When);
    // Bob's look adds the odd times 3 to 11. Time 1 stays undelivered because his history did not
    // return it.
    EXPECT_EQ(m.Delivered, m.When >= 3 && m.When <= 12);
  }
  // A user paired with itself matches messages it sent to itself, not everything it took part in;
  // ann sent herself none.
  EXPECT_TRUE(db.getHistory("ann", "ann").empty());
}

TEST(MessagesTest, HistoryPageGivesTheNewestBeforeATimeUpToItsLimit) {
  TMessagesDB db;
  for (int i = 1; i <= 30; ++i) {
    (void)db.addMessage(i, i % 2 ? "ann" : "bob", i % 2 ? "bob" : "ann", 0, "m");
    (void)db.addMessage(i, "ann", "cid", 0, "other pair");
  }
  // Expected times from the newest down to the oldest, both ends included.
  const auto range = [](std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> times;
    for (std::int64_t t = from; t >= to; --t) times.push_back(t);
    return times;
  };
  struct Case {
    const char* name;
    // The bound excludes its own time: before 21 starts at 20, and with the default limit of ten
    // it ends at 11. A negative bound is a real time and gives an empty page; it does not mean "no
    // bound".
    THistoryPage page;
    std::vector<std::int64_t> times;
  } cases[] = {
      {"defaults: the plain history", {}, range(30, 21)},
      {"a larger limit", {.limit = 25}, range(30, 6)},
      {"limit beyond what there is", {.limit = 100}, range(30, 1)},
      {"before a time", {.before = 21}, range(20, 11)},
      {"before a time, with a limit", {.before = 21, .limit = 3}, range(20, 18)},
      {"before the oldest", {.before = 1}, {}},
      {"before a time older than every message", {.before = -5}, {}},
  };
  // The rows share one store although each look marks messages delivered, because a history
  // chooses by pair, time and limit and not by the mark.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(timesOf(db.getHistory("ann", "bob", c.page)), c.times);
  }
}

TEST(MessagesTest, NewMessagesAreEveryUndeliveredMessageToTheUserNewestFirst) {
  TMessagesDB db;
  EXPECT_TRUE(db.getNewMessages("u").empty());
  (void)db.addMessage(1, "x", "u", 0, "X");
  (void)db.addMessage(2, "y", "u", 0, "Y");
  // Marks Y as delivered by hand so that X, which is older, lies behind a delivered message.
  db.Items.back().Delivered = true;
  (void)db.addMessage(3, "u", "other", 0, "to someone else");
  (void)db.addMessage(4, "z", "u", 0, "Z1");
  (void)db.addMessage(5, "u", "other", 0, "to someone else");
  (void)db.addMessage(6, "z", "u", 0, "Z2");

  // X lies behind a delivered message and still comes.
  EXPECT_EQ(timesOf(db.getNewMessages("u")), (std::vector<std::int64_t>{6, 4, 1}));
  EXPECT_TRUE(db.getNewMessages("u").empty());
  // These are the four messages to u; index 1 is the one marked by hand, the others were marked by
  // the poll.
  for (const std::size_t i : {0u, 1u, 3u, 5u}) EXPECT_TRUE(db.Items[i].Delivered) << i;
  EXPECT_FALSE(db.Items[2].Delivered);
  EXPECT_EQ(timesOf(db.getNewMessages("other")), (std::vector<std::int64_t>{5, 3}));

  // Added after a poll: only the new one comes, also after one older than it was marked.
  (void)db.addMessage(7, "x", "u", 0, "later");
  (void)db.addMessage(8, "x", "u", 0, "read elsewhere");
  db.Items.back().Delivered = true;
  // Time 8 is newer but already marked, so the search must pass it and still reach 7.
  EXPECT_EQ(timesOf(db.getNewMessages("u")), (std::vector<std::int64_t>{7}));
  db.clear();
  EXPECT_TRUE(db.getNewMessages("u").empty());
}

// Three users: c writes to b, then a writes to b and looks at the conversation with b before b has
// polled. Only b's own look at a conversation takes messages out of b's new messages.
TEST(MessagesTest, AHistoryDeliversOnlyWhatWasSentToItsReader) {
  // Each row names who looks and at whom, the times that history shows, and what is left for b
  // afterwards. When b looks at a, it receives 1 and 2, so its poll brings just 3; when a looks at
  // b, a receives 4 and b's three messages stay new.
  const struct {
    const char* name;
    std::string own, contact;
    std::vector<std::int64_t> history;
    std::vector<std::int64_t> newForB;
  } cases[] = {
      {"the sender looks", "a", "b", {4, 2, 1}, {3, 2, 1}},
      {"another sender looks", "c", "b", {3}, {3, 2, 1}},
      {"the recipient looks at one sender", "b", "a", {4, 2, 1}, {3}},
      {"a third user looks at a pair it is not in", "c", "a", {}, {3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMessagesDB db;
    (void)db.addMessage(1, "a", "b", 1, "call offer");
    (void)db.addMessage(2, "a", "b", 0, "hi");
    (void)db.addMessage(3, "c", "b", 0, "important");
    (void)db.addMessage(4, "b", "a", 0, "to a");
    // The history has to come before the poll, because the poll marks everything it returns and
    // would hide what the history had marked.
    EXPECT_EQ(timesOf(db.getHistory(c.own, c.contact)), c.history);
    EXPECT_EQ(timesOf(db.getNewMessages("b")), c.newForB);
  }
}

// Stored names are cut to 32 bytes but the name asked for is not, so the 40-byte name equals no
// stored one, while its first 32 bytes find both messages.
TEST(MessagesTest, UIDLongerThan32BytesNeverMatchesInFull) {
  TMessagesDB db;
  const std::string long40(40, 'L');
  (void)db.addMessage(1, long40, "bob", 0, "a");
  (void)db.addMessage(2, "bob", long40, 0, "b");
  EXPECT_TRUE(db.getHistory(long40, "bob").empty());
  EXPECT_TRUE(db.getNewMessages(long40).empty());
  EXPECT_EQ(timesOf(db.getNewMessages(long40.substr(0, 32))), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(db.getHistory(long40.substr(0, 32), "bob").size(), 2u);
}

// Polls return the newest first; turning the list round lets the expected texts stand in the order
// in which they were added.
std::vector<std::string> textsOldestFirst(const TMessageRecArray& newestFirst) {
  std::vector<std::string> texts;
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) texts.push_back(it->Text);
  return texts;
}

using Texts = std::vector<std::string>;

// Each session of a user receives every message to the user that arrives while it exists, once,
// whichever session polls first; a session that begins later sees only what nobody has taken.
TEST(MessagesPerSessionTest, EverySessionReceivesEachMessageOnce) {
  TMessagesDB db;
  (void)db.addMessage(1, "ann", "bob", 0, "before any session");
  // Both sessions open after message 1 and before 2 and 3. That order decides the results: 1 goes
  // to one session, 2 and 3 go to both.
  db.openCursor("phone", "bob");
  db.openCursor("laptop", "bob");
  (void)db.addMessage(2, "ann", "bob", 0, "to both");
  (void)db.addMessage(3, "ann", "bob", 1, "{\"callId\":\"c1\"}");
  (void)db.addMessage(4, "ann", "cid", 0, "not for bob");

  EXPECT_EQ(textsOldestFirst(db.getNewMessages("bob", "phone", false).messages),
            (Texts{"before any session", "to both", "{\"callId\":\"c1\"}"}));
  EXPECT_TRUE(db.Items[1].Delivered && db.Items[2].Delivered);
  EXPECT_TRUE(db.getNewMessages("bob", "phone", false).messages.empty());
  // The laptop existed when they arrived: it gets them too, though they are delivered; the one
  // from before both sessions went to whichever polled first.
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("bob", "laptop", false).messages),
            (Texts{"to both", "{\"callId\":\"c1\"}"}));
  EXPECT_TRUE(db.getNewMessages("bob", "laptop", false).messages.empty());

  // A later session starts at the present; an undelivered message from before it still comes.
  (void)db.addMessage(5, "cid", "bob", 0, "while nobody polled");
  // Opened after message 5, so the tablet gets it because it is still undelivered. The phone's
  // next poll gets it too, although the tablet's poll has marked it by then, because the phone's
  // session was there when it arrived.
  db.openCursor("tablet", "bob");
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("bob", "tablet", false).messages),
            (Texts{"while nobody polled"}));
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("bob", "phone", false).messages),
            (Texts{"while nobody polled"}));
  // The plain per-user poll keeps its meaning: nothing undelivered is left.
  EXPECT_TRUE(db.getNewMessages("bob").empty());

  // What a waiting poll asks, for each session, before and after a message arrives.
  EXPECT_TRUE(db.hasNewMessages("bob", "laptop", false));
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("bob", "laptop", false).messages),
            (Texts{"while nobody polled"}));
  // With the flag set, the question also covers the user's own messages sent from other sessions;
  // all three sessions are level with the store here.
  for (const char* session : {"phone", "laptop", "tablet"}) {
    EXPECT_FALSE(db.hasNewMessages("bob", session, true)) << session;
  }
  (void)db.addMessage(6, "bob", "ann", 0, "own, from the phone", "phone");
  // Message 6 names the phone as its sending session, so the phone is not told of its own message.
  // The laptop is told when the flag asks for own messages, and not otherwise.
  EXPECT_FALSE(db.hasNewMessages("bob", "phone", true));
  EXPECT_FALSE(db.hasNewMessages("bob", "laptop", false));
  EXPECT_TRUE(db.hasNewMessages("bob", "laptop", true));
  (void)db.addMessage(7, "ann", "bob", 0, "last");
  EXPECT_TRUE(db.hasNewMessages("bob", "phone", false));
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("bob", "phone", true).messages), (Texts{"last"}));
  EXPECT_FALSE(db.hasNewMessages("bob", "phone", true));
  // The phone's poll has delivered message 7, yet it is still new to the tablet, whose position
  // moves with its own polls.
  EXPECT_TRUE(db.hasNewMessages("bob", "tablet", false));
}

TEST(MessagesPerSessionTest, OwnMessagesAndReceiptsReachTheOtherSessionsWhenAskedFor) {
  TMessagesDB db;
  db.openCursor("ann-phone", "ann");
  db.openCursor("ann-pc", "ann");
  db.openCursor("bob-pc", "bob");
  (void)db.addMessage(1, "ann", "bob", 0, "from the phone", "ann-phone");
  (void)db.addMessage(2, "ann", "bob", 1, "{\"callId\":\"c\"}", "ann-phone");

  // Not in the plain form; in the full form on the other session only.
  EXPECT_TRUE(db.getNewMessages("ann", "ann-pc", false).messages.empty());
  // Opened after the first two messages, so its later poll returns "second" alone: own messages
  // from before a session are not made up for, unlike undelivered messages to the user.
  db.openCursor("ann-pc2", "ann");
  EXPECT_TRUE(db.getNewMessages("ann", "ann-phone", true).messages.empty());
  (void)db.addMessage(3, "ann", "bob", 0, "second", "ann-phone");
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("ann", "ann-pc2", true).messages),
            (Texts{"second"}));

  // Bob's poll delivers; Bob reads the first; Ann's sessions learn both marks of the texts
  // (the call offer makes no receipt).
  EXPECT_EQ(db.getNewMessages("bob", "bob-pc", false).messages.size(), 3u);
  // The arguments are the reader, the sender and the message identifier; the result is the number
  // of messages newly marked as read.
  EXPECT_EQ(db.markRead("bob", "ann", db.Items[0].MessageID), 1u);
  const TNewMessages receipts = db.getNewMessages("ann", "ann-phone", true);
  EXPECT_TRUE(receipts.messages.empty());
  // Two delivery receipts, for items 0 and 2, then one read receipt for item 0. Item 1 has type 1
  // and makes none, though Bob's poll returned it as the third message.
  ASSERT_EQ(receipts.receipts.size(), 3u);
  EXPECT_EQ(receipts.receipts[0].messageID, db.Items[0].MessageID);
  EXPECT_FALSE(receipts.receipts[0].read);
  EXPECT_EQ(receipts.receipts[1].messageID, db.Items[2].MessageID);
  EXPECT_FALSE(receipts.receipts[1].read);
  EXPECT_EQ(receipts.receipts[2].messageID, db.Items[0].MessageID);
  EXPECT_TRUE(receipts.receipts[2].read);
  EXPECT_TRUE(db.Items[0].Read);
  EXPECT_FALSE(db.Items[2].Read);
  // Read marks are once: a second look marks nothing.
  EXPECT_EQ(db.markRead("bob", "ann", db.Items[0].MessageID), 0u);
}

TEST(MessagesPerSessionTest, WhatAHistoryReplyGaveASessionItsPollDoesNotRepeat) {
  TMessagesDB db;
  db.openCursor("s1", "bob");
  db.openCursor("s2", "bob");
  (void)db.addMessage(1, "ann", "bob", 0, "one");
  (void)db.addMessage(2, "ann", "bob", 0, "two");
  // Naming the session makes the history count as received by s1. Without that, s1 would get "one"
  // and "two" again, since it was open when they arrived.
  EXPECT_EQ(db.getHistory("bob", "ann", {}, "s1").size(), 2u);
  (void)db.addMessage(3, "ann", "bob", 0, "three");
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("bob", "s1", false).messages), (Texts{"three"}));
  // The history marked "one" and "two" as delivered, but s2 has its own position and still gets
  // them.
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("bob", "s2", false).messages),
            (Texts{"one", "two", "three"}));
}

// A session's cursor reaches its user's lists directly: it must still reach the right ones after
// many users and sessions joined the store, after other sessions were dropped, after the indexes
// were rebuilt by the retention, and when the session is taken over by another user.
TEST(MessagesPerSessionTest, ACursorKeepsItsUsersListsWhileUsersAndSessionsComeAndGo) {
  TMessagesDB db;
  db.openCursor("phone", "bob");
  (void)db.addMessage(1, "ann", "bob", 0, "old, kept by nobody");
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("bob", "phone", false).messages),
            (Texts{"old, kept by nobody"}));
  // Enough users and sessions for every table of the store to grow several times over.
  for (int i = 0; i < 3000; ++i) {
    const std::string user = "u" + std::to_string(i);
    db.openCursor("s" + std::to_string(i), user);
    (void)db.addMessage(100 + i, "ann", user, 0, "to " + user);
  }
  (void)db.addMessage(5000, "ann", "bob", 0, "after the crowd");
  EXPECT_TRUE(db.hasNewMessages("bob", "phone", false));
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("bob", "phone", false).messages),
            (Texts{"after the crowd"}));
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("u7", "s7", false).messages), (Texts{"to u7"}));

  // Most sessions closed, then the retention drops the oldest messages and rebuilds the lists.
  db.dropCursorsUnless(
      [](const std::string& session) { return session == "phone" || session == "s9"; });
  (void)db.addMessage(6000, "ann", "bob", 0, "after the closing");
  // The message at time 1 and the 3000 at times 100 to 3099 are older than 4000; those at 5000 and
  // 6000 stay.
  EXPECT_EQ(db.dropOlderThan(4000), 1u + 3000u);
  EXPECT_TRUE(db.hasNewMessages("bob", "phone", false));
  // The one message to u9 had time 109 and was dropped before s9 polled, so the session must not
  // report a message that no longer exists.
  EXPECT_FALSE(db.hasNewMessages("u9", "s9", false));
  // "after the crowd" also survived the retention, but the phone had it before, so its position
  // must still be right after the indexes of the messages have changed.
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("bob", "phone", false).messages),
            (Texts{"after the closing"}));
  (void)db.addMessage(7000, "ann", "bob", 0, "after the rebuild");
  (void)db.addMessage(7001, "ann", "u9", 0, "to u9 after the rebuild");
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("bob", "phone", false).messages),
            (Texts{"after the rebuild"}));
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("u9", "s9", false).messages),
            (Texts{"to u9 after the rebuild"}));

  // The identifier now belongs to another user: it polls that user's lists from the present.
  (void)db.addMessage(8000, "ann", "cid", 0, "to cid, before");
  (void)db.addMessage(8001, "ann", "bob", 0, "to bob, not for cid");
  // Opening a known session identifier for another user starts it afresh. It gets 8000 because
  // that is still undelivered to cid, and it must not carry over 8001, which waits for bob.
  db.openCursor("phone", "cid");
  (void)db.addMessage(8002, "ann", "cid", 0, "to cid, after");
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("cid", "phone", false).messages),
            (Texts{"to cid, before", "to cid, after"}));
  EXPECT_FALSE(db.hasNewMessages("cid", "phone", true));
  // The poll under the taken-over identifier did not use up bob's message.
  EXPECT_EQ(textsOldestFirst(db.getNewMessages("bob")), (Texts{"to bob, not for cid"}));
}

TEST(MessagesPerSessionTest, SenderShareCountsUndeliveredMessagesOnly) {
  TMessagesDB db;
  (void)db.addMessage(1, "ann", "bob", 0, "12345");
  (void)db.addMessage(2, "ann", "cid", 0, "123");
  (void)db.addMessage(3, "cid", "bob", 0, "1");
  // The costs here equal the text lengths: 5 + 3 for ann and 1 for cid.
  EXPECT_EQ(db.undeliveredCostOf("ann"), 8u);
  EXPECT_EQ(db.undeliveredCostOf("cid"), 1u);
  (void)db.getNewMessages("bob");
  // Bob's poll delivers the texts of 5 and 1 bytes, which leaves ann the 3 bytes waiting for cid.
  EXPECT_EQ(db.undeliveredCostOf("ann"), 3u);
  EXPECT_EQ(db.undeliveredCostOf("cid"), 0u);
  // The total covers delivered messages as well, so it is still 5 + 3 + 1 after the poll.
  EXPECT_EQ(db.totalCost(), 9u);
}

}  // namespace
}  // namespace tilara
