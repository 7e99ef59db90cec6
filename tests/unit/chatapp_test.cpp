/*
 * Drives TChatApp over real files in a temporary folder and compares its replies line by line,
 * with JSON escaping tested on its own. The fixture writes a configuration and three users but
 * leaves loadData to the tests, since some replace the files first or look at the state before
 * loading. State that no reply shows is read or set through withLock. Time comes from a manual
 * clock, so activity stamps and online counts are exact.
 */
#include "chat/chatapp_class.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "chat/jsontext.h"
#include "platform/errors.h"
#include "settings/passwords.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

using test::TempDir;

struct User {
  std::string uid, login, password, name;
};

// The text opens with a comment line, so each load with it also shows that the reader accepts one.
// Values pass through jsonString, so quotes or control bytes in them cannot break the file.
std::string usersJSON(const std::vector<User>& users) {
  std::string text = "// accounts for the test\n{\n\"Users\": [\n";
  for (std::size_t i = 0; i < users.size(); ++i) {
    const auto& u = users[i];
    text += (i ? ",\n" : "") + std::string("{\"UID\": ") + jsonString(u.uid) +
            ", \"Login\": " + jsonString(u.login) + ", \"Password\": " + jsonString(u.password) +
            ", \"DisplayName\": " + jsonString(u.name) + "}";
  }
  return text + "\n]\n}\n";
}

std::string configJSON(int port) {
  return "{\n\"BindPort\": " + std::to_string(port) + ",\n\"StaticFileURIs\": []\n}\n";
}

// A file record of the message store.
std::string messageRecord(const std::string& id, std::int64_t when, const std::string& sender,
                          const std::string& recipient, const std::string& text) {
  // One field per line, seven in all, with the text last. A text containing a line break would not
  // fit this helper, which does not escape it.
  return id + "\n" + std::to_string(when) + "\n" + sender + "\n" + recipient + "\n0\n1\n" + text +
         "\n";
}

// The position in this list is the index the application returns: "u1" is 0, "u2" is 1 and "u3" is
// 2.
const std::vector<User> kThreeUsers = {
    {"u1", "ann", "pw-ann", "Ann"}, {"u2", "bob", "pw-bob", "Bob"}, {"u3", "cid", "pw-cid", "Cid"}};

class ChatAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("config/webserver.json", configJSON(8443));
    dir.write("config/users.json", usersJSON(kThreeUsers));
  }

  // Skips the login, so no password is checked and the user's activity stays untouched. The UID
  // need not belong to a known user.
  std::string openSession(const std::string& uid) {
    return app.withLock([&](TChatApp::TState& s) { return s.Sessions.createSession(uid); });
  }
  // The caller chooses the time, which need not agree with the clock. The index returned is the
  // message's place in the store.
  int addMessage(std::int64_t when, const std::string& from, const std::string& to,
                 const std::string& text, std::uint8_t type = 0) {
    return app.withLock([&](TChatApp::TState& s) {
      return s.Messages.addMessage(when, from, to, type, text).index;
    });
  }
  // 0 stands for a user without activity since the load; an index outside the directory throws.
  std::int64_t lastActivity(int index) {
    return app.withLock([&](TChatApp::TState& s) {
      return s.Users.Entries.at(static_cast<std::size_t>(index)).LastActivity;
    });
  }

  TempDir dir;
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(encodeDateTime(2021, 1, 5, 9, 7, 3));
  TChatApp app{dir.base(), clock};
};

TEST(JsonTextTest, EscapesByteByByte) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x0B", "\\u000B"},
      {"\x1A\x1F", "\\u001A\\u001F"},
      {"a/b </script>", "a/b </script>"},
      {"Привет ✓ \x7F", "Привет ✓ \x7F"},
      {"\xFF\xC3", "\xFF\xC3"},  // not UTF-8, still passed on unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(jsonEscape(c.in), c.out);
    EXPECT_EQ(jsonString(c.in), "\"" + c.out + "\"");
  }
}

TEST_F(ChatAppTest, LoadDataReadsEveryStoreAndCreatesAPrivateDatabaseFolder) {
  // Constructing the application reads nothing: the users file exists already, yet none are
  // counted.
  EXPECT_EQ(app.getStatusText(), "Всего пользователей: 0, онлайн 0");
  app.loadData();

#ifdef _WIN32  // its access list: fileio_test
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("database")));
#else
  struct stat info {};
  ASSERT_EQ(::stat(dir.path("database").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask keeps the permission bits, and 0700 leaves the owner alone with access.
  EXPECT_EQ(info.st_mode & 0777, 0700);
#endif
  EXPECT_EQ(app.configCopy().BindPort, 8443);
  EXPECT_EQ(app.getStatusText(), "Всего пользователей: 3, онлайн 0");

  const std::string session = openSession("u2");
  dir.write("database/messages", messageRecord("m1", 5, "u1", "u2", "from the file"));
  app.loadData();  // the folder exists now, and is used as it is
  // The session was opened before the second load and still resolves, so a reload does not lose
  // it.
  EXPECT_EQ(app.getUserIndexBySession(session), 1);
  EXPECT_EQ(app.withLock([](TChatApp::TState& s) { return s.Messages.Items.size(); }), 1u);
}

// Loading goes through the configuration, the users, the database folder, the sessions and the
// messages in that order. A step that throws leaves the stores after it as they were.
TEST_F(ChatAppTest, FailedLoadStopsAtItsStepAndLaterStoresKeepTheirContents) {
  app.loadData();
  (void)openSession("u1");
  (void)addMessage(7, "u1", "u2", "kept in memory");

  struct Snapshot {
    int port;
    std::size_t users, sessions, messages;
  };
  const auto snapshot = [&] {
    return app.withLock([](TChatApp::TState& s) {
      return Snapshot{s.Config.BindPort, s.Users.Entries.size(), s.Sessions.Items.size(),
                      s.Messages.Items.size()};
    });
  };

  // Each case breaks one step after changing what the earlier steps read, so a result shows
  // which steps ran.
  const struct {
    const char* name;
    std::function<void()> breakIt;
    Snapshot after;
  } cases[] = {
      {"configuration missing",
       [&] { std::filesystem::remove(dir.path("config/webserver.json")); },
       {8443, 3, 1, 1}},
      {"users not JSON",
       [&] {
         // A valid file with a new port: 9000 in the result shows the configuration was taken over
         // before the users failed.
         dir.write("config/webserver.json", configJSON(9000));
         dir.write("config/users.json", "{ \"Users\": [ \n");
       },
       {9000, 3, 1, 1}},
      {"database is a file",
       [&] {
         dir.write("config/users.json", usersJSON({kThreeUsers[0]}));
         // Moved aside and not deleted, because the next case puts the folder back with its files.
         std::filesystem::rename(dir.path("database"), dir.path("database-away"));
         dir.write("database", "not a folder");
       },
       {9000, 1, 1, 1}},
      {"messages file damaged",
       [&] {
         std::filesystem::remove(dir.path("database"));
         std::filesystem::rename(dir.path("database-away"), dir.path("database"));
         // The emptied file brings the session count to 0, which shows that sessions are read
         // before the damaged messages.
         dir.write("database/sessions", "");
         dir.write("database/messages", "id\nnot-a-time\n");
       },
       {9000, 1, 0, 0}},
  };
  // The rows build on each other, so their order is fixed. The port turns to 9000 in the second,
  // the users drop from 3 to 1 in the third, and the sessions and messages fall to 0 in the
  // fourth. The messages end up empty even though reading them failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    EXPECT_ANY_THROW(app.loadData());
    const Snapshot got = snapshot();
    EXPECT_EQ(got.port, c.after.port);
    EXPECT_EQ(got.users, c.after.users);
    EXPECT_EQ(got.sessions, c.after.sessions);
    EXPECT_EQ(got.messages, c.after.messages);
  }
}

TEST_F(ChatAppTest, SessionResolvesToItsUserAndStampsOnlyThatUser) {
  dir.write("database/sessions", "");
  app.loadData();
  const std::string bob = openSession("u2");
  // Neither this UID nor the 40-letter one below is in the directory, so both sessions exist but
  // lead to no user.
  const std::string gone = openSession("u9");
  const std::string cut = openSession(std::string(40, 'L'));
  const std::string closed = openSession("u3");
  app.withLock([&](TChatApp::TState& s) { s.Sessions.closeSession(closed); });

  const struct {
    std::string id;
    int index;
  } cases[] = {{"", -1}, {"unknown", -1}, {gone, -1}, {cut, -1}, {closed, -1}, {bob, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(app.getUserIndexBySession(c.id), c.index);
  }
  // Lookups that fail stamp nobody, and neither does opening a session: "u3" had one and stays at
  // 0.
  EXPECT_EQ(lastActivity(0), 0);
  EXPECT_EQ(lastActivity(1), app.now());
  EXPECT_EQ(lastActivity(2), 0);

  // A session whose user left the directory resolves to nobody after the next start.
  dir.write("config/users.json", usersJSON({kThreeUsers[0], kThreeUsers[2]}));
  app.loadData();
  EXPECT_EQ(app.getUserIndexBySession(bob), -1);
}

TEST_F(ChatAppTest, UserStaysOnlineForTenSecondsAfterTheLastRequest) {
  app.loadData();
  const std::string session = openSession("u1");
  ASSERT_EQ(app.getUserIndexBySession(session), 0);
  EXPECT_EQ(app.getStatusText(), "Всего пользователей: 3, онлайн 1");
  // The limit is inclusive: 10 seconds after the request the user still counts, after 11 no
  // longer.
  clock->advanceSeconds(10);
  EXPECT_EQ(app.getStatusText(), "Всего пользователей: 3, онлайн 1");
  clock->advanceSeconds(1);
  EXPECT_EQ(app.getStatusText(), "Всего пользователей: 3, онлайн 0");

  // A new start forgets every activity; the messages sent meanwhile are kept by the journal.
  (void)addMessage(app.now(), "u1", "u2", "before the restart");
  // Puts the user online again, so the 0 after the load comes from the load and not from time
  // passing.
  ASSERT_EQ(app.getUserIndexBySession(session), 0);
  app.loadData();
  EXPECT_EQ(app.getStatusText(), "Всего пользователей: 3, онлайн 0");
  const TLineList kept = app.getHistoryJSON("u1", "u2", 42);
  // An opening line, one message and a closing line.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_NE(kept[1].find("\"before the restart\""), std::string::npos);

  // Without the journal a start reads database/messages alone, and nothing is written.
  dir.write("config/webserver.json",
            "{\"BindPort\": 8443, \"KeepMessages\": false, \"StaticFileURIs\": []}");
  app.loadData();
  // Kept for the comparison at the end, which shows that neither the new message nor its delivery
  // reached the journal.
  const std::string journal = dir.read(TChatApp::kJournalFile);
  (void)addMessage(app.now(), "u1", "u2", "not kept");
  // Three lines again mean one message: the load before dropped "before the restart", which only
  // the journal held.
  EXPECT_EQ(app.getHistoryJSON("u2", "u1", 42).size(), 3u);  // delivered now, and still unwritten
  app.loadData();
  // With nothing to list, the reply hands back the timestamp it was given, here 42.
  EXPECT_EQ(app.getHistoryJSON("u1", "u2", 42),
            (TLineList{"{\"code\": 0, \"data\": [", "], \"lastTimestamp\": 42}"}));
  EXPECT_EQ(dir.read(TChatApp::kJournalFile), journal);
}

TEST_F(ChatAppTest, StatusTextCountsUsersAndThoseOnline) {
  std::vector<User> five;
  for (int i = 1; i <= 5; ++i) {
    five.push_back({"id" + std::to_string(i), "l" + std::to_string(i), "p", "n"});
  }
  dir.write("config/users.json", usersJSON(five));
  app.loadData();
  EXPECT_EQ(app.getStatusText(), "Всего пользователей: 5, онлайн 0");
  // Stamps are set directly: 3 seconds ago is within the ten-second limit and 30 is not, so one of
  // five is online.
  app.withLock([&](TChatApp::TState& s) {
    s.Users.Entries[1].LastActivity = app.now() - 3;
    s.Users.Entries[4].LastActivity = app.now() - 30;
  });
  EXPECT_EQ(app.getStatusText(), "Всего пользователей: 5, онлайн 1");
}

TEST_F(ChatAppTest, LoginChecksThePasswordAndStampsTheUser) {
  std::vector<User> users = kThreeUsers;
  // One user has a hashed password and the others plain ones, so both forms are checked. The last
  // case enters the stored hash itself, which must not work as a password.
  users[2].password = hashPassword("secret");
  dir.write("config/users.json", usersJSON(users));
  app.loadData();

  const struct {
    std::string login, password;
    int index;
  } cases[] = {
      {"ann", "pw-ann", 0},  {"ann", "pw-bob", -1},
      {"Ann", "pw-ann", -1}, {"ann", "", -1},
      {"", "pw-ann", -1},    {"cid", "secret", 2},
      {"cid", "wrong", -1},  {"cid", users[2].password, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login + " / " + c.password);
    // Moves time on before each attempt, so a new stamp cannot equal an older one.
    clock->advanceSeconds(60);
    // Read before the login: a success may change that user's stamp alone, and a failure must
    // change none.
    std::vector<std::int64_t> want = {lastActivity(0), lastActivity(1), lastActivity(2)};
    if (c.index >= 0) want[static_cast<std::size_t>(c.index)] = app.now();
    EXPECT_EQ(app.checkLogin(c.login, c.password), c.index);
    EXPECT_EQ((std::vector<std::int64_t>{lastActivity(0), lastActivity(1), lastActivity(2)}), want);
  }
}

TEST_F(ChatAppTest, HistoryRepliesRunOldestFirstWithExactLines) {
  app.loadData();
  EXPECT_EQ(app.getHistoryJSON("u1", "u2", 1609837623),
            (TLineList{"{\"code\": 0, \"data\": [", "], \"lastTimestamp\": 1609837623}"}));

  for (int i = 1; i <= 12; ++i) {
    (void)addMessage(1000 + i, i % 2 ? "u1" : "u2", i % 2 ? "u2" : "u1", "m" + std::to_string(i),
                     static_cast<std::uint8_t>(i % 10));
  }
  (void)addMessage(5000, "u1", "u3", "another contact");

  TLineList want = {"{\"code\": 0, \"data\": ["};
  // Twelve messages were exchanged and the reply holds the latest ten, so it starts at m3. Odd
  // numbers went from "u1" to "u2", even ones back. The message to "u3" is left out, which is why
  // lastTimestamp is 1012 and not 5000.
  for (int i = 3; i <= 12; ++i) {
    want.push_back(std::string(i == 3 ? "" : ",") + "{ \"when\" : " + std::to_string(1000 + i) +
                   ", \"text\" : \"m" + std::to_string(i) + "\", \"msgType\" : " +
                   std::to_string(i % 10) + ", \"sender\" : \"" + (i % 2 ? "u1" : "u2") +
                   "\", \"recipient\" : \"" + (i % 2 ? "u2" : "u1") + "\" }");
  }
  want.push_back("], \"lastTimestamp\": 1012}");
  EXPECT_EQ(app.getHistoryJSON("u2", "u1", 1609837623), want);
}

TEST_F(ChatAppTest, LastTimestampIsNeverBelowZeroOnceMessagesAreListed) {
  app.loadData();
  (void)addMessage(-20, "u1", "u2", "a");
  (void)addMessage(-10, "u2", "u1", "b");
  const TLineList lines = app.getHistoryJSON("u1", "u2", 99);
  ASSERT_EQ(lines.size(), 4u);
  // The newest message is at -10, which is raised to 0. The 99 passed in plays no part, because
  // there are messages to list.
  EXPECT_EQ(lines.back(), "], \"lastTimestamp\": 0}");
}

TEST_F(ChatAppTest, NewMessagesReplyEscapesTextAndMarksMessagesDelivered) {
  app.loadData();
  // Unlike a history, this reply closes without a lastTimestamp.
  EXPECT_EQ(app.getNewMessagesJSON("u2"), (TLineList{"{\"code\": 0, \"data\": [", "]}"}));

  (void)addMessage(1, "u1", "u2", "q\"b\\t\tn\nr\r/ Ж", 3);
  (void)addMessage(2, "u3", "u2", "", 9);
  (void)addMessage(3, "u2", "u1", "not for u2");
  // Both messages to "u2" are listed, the one with empty text included, while the one "u2" sent is
  // not.
  const TLineList want = {
      "{\"code\": 0, \"data\": [",
      "{ \"when\" : 1, \"text\" : \"q\\\"b\\\\t\\tn\\nr\\r/ Ж\", \"msgType\" : 3, \"sender\" : "
      "\"u1\", \"recipient\" : \"u2\" }",
      ",{ \"when\" : 2, \"text\" : \"\", \"msgType\" : 9, \"sender\" : \"u3\", \"recipient\" : "
      "\"u2\" }",
      "]}",
  };
  EXPECT_EQ(app.getNewMessagesJSON("u2"), want);
  // The same call again finds nothing, because the first one marked the messages delivered.
  EXPECT_EQ(app.getNewMessagesJSON("u2"), (TLineList{"{\"code\": 0, \"data\": [", "]}"}));
}

TEST_F(ChatAppTest, DeliveryWaitReturnsWhenTheMessageIsDeliveredOrGoneWhereverItNowLies) {
  app.loadData();
  // A wait that fails to see the message's state runs into this bound instead of returning.
  app.setDeliveryWaitBound(std::chrono::seconds(30));
  (void)addMessage(1, "u1", "u2", "undelivered, first");
  (void)addMessage(2, "u1", "u3", "the one waited for");
  const std::string id = app.withLock([](TChatApp::TState& s) {
    // Set directly, so no wake-up accompanies it and the wait has to read the state itself. The
    // first message stays undelivered, so a wait that trusted index 0 would block.
    s.Messages.Items[1].Delivered = true;
    return s.Messages.Items[1].MessageID;
  });

  // The ID decides and the index is only a hint. Two messages are stored, so 7 lies past the end,
  // and an ID found nowhere counts as gone.
  const struct {
    const char* name;
    std::string id;
    int index;
  } cases[] = {
      {"index holds it", id, 1},
      {"index holds another message", id, 0},
      {"index past the end", id, 7},
      {"negative index", id, -1},
      {"message not in the store", "ffffffffffffffffffffffffffffffff", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = std::async(std::launch::async, [&] { app.waitForDelivery(c.id, c.index); });
    // 20 seconds is below the 30-second bound, so a wait that ends only at its bound fails here.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "waited for a message that is delivered or gone";
  }
}

}  // namespace
}  // namespace tilara
