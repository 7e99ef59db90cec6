// The real headless program and real TLS clients: messages and their marks survive a clean stop
// and a kill, every session of a user receives what arrives for the user, and the per-sender limits
// stop only the sender who floods.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/chatclient.h"
#include "support/childserver.h"
#include "support/filesizebound.h"
#include "support/testserver.h"

namespace tilara::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string formEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

class Chat {
 public:
  explicit Chat(ChildServer& server) : server_(server) {}

  std::string login(const std::string& name) {
    const std::string id = loginSession(server_.port(), name, ChildServer::passwordOf(name));
    EXPECT_FALSE(id.empty()) << "login of " << name;
    return id;
  }
  HttpReply send(const std::string& session, const std::string& to, const std::string& text,
                 int type = 0, const std::string& how = "asynctransmit") {
    return chatRequest(server_.port(), formPost("/chat",
                                                "type=" + how + "&target=u-" + to +
                                                    "&msgType=" + std::to_string(type) +
                                                    "&msgData=" + formEncode(text),
                                                session));
  }
  int sendCode(const std::string& session, const std::string& to, const std::string& text) {
    const HttpReply reply = send(session, to, text);
    if (!reply.complete) return -1;
    return nlohmann::json::parse(reply.body).at("code").get<int>();
  }
  std::string poll(const std::string& session, bool marks = false) {
    const HttpReply reply = chatRequest(
        server_.port(), getRequest(marks ? "/newmessages?marks=1" : "/newmessages", session));
    EXPECT_TRUE(isJsonCode(reply, 0)) << reply.body;
    return reply.body;
  }
  std::vector<std::string> pollTexts(const std::string& session, bool marks = false) {
    std::vector<std::string> texts;
    for (const auto& m : messagesOf(poll(session, marks))) texts.push_back(m.text);
    return texts;
  }
  std::string history(const std::string& session, const std::string& with) {
    const HttpReply reply = chatRequest(
        server_.port(), getRequest("/history?contact=u-" + with + "&limit=50&marks=1", session));
    EXPECT_TRUE(isJsonCode(reply, 0)) << reply.body;
    return reply.body;
  }

 private:
  ChildServer& server_;
};

using Texts = std::vector<std::string>;

void startServing(ChildServer& server) {
  server.start();
  ASSERT_TRUE(server.waitUntilServing()) << server.errorOutput();
}

// For each way the program ends: what was answered before the end is there after the restart, with
// the same identifiers, order and marks; a session gets what it had not taken, and nothing twice.
TEST(MessagesAcrossRestartTest, SigtermAndSigkillKeepMessagesMarksAndCursors) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    ChildServer server(TILARA_SERVER_BINARY, {{"DebugMode", true}}, {"anna", "boris"});
    // The read-only file: loaded at every start, never written.
    const std::string fileRecord =
        "0123456789abcdef0123456789abcdef\n1000\nu-anna\nu-boris\n1\n0\nfrom the file\n";
    fs::create_directories(server.dir.path("app/database"));
    server.dir.write("app/database/messages", fileRecord);
    startServing(server);
    Chat chat(server);
    const std::string anna = chat.login("anna");
    const std::string phone = chat.login("boris");
    const std::string laptop = chat.login("boris");
    ASSERT_EQ(chat.sendCode(anna, "boris", "one"), 0);
    ASSERT_EQ(chat.sendCode(anna, "boris", "two\nlines \"quoted\""), 0);
    EXPECT_EQ(chat.pollTexts(phone), (Texts{"one", "two\nlines \"quoted\""}));
    ASSERT_EQ(chat.sendCode(anna, "boris", "three"), 0);
    const std::string before = chat.history(anna, "boris");
    ASSERT_NE(before.find("\"state\" : \"delivered\""), std::string::npos) << before;
    ASSERT_NE(before.find("\"state\" : \"sent\""), std::string::npos) << before;

    if (killed) {
      server.kill();
    } else {
      server.requestStop();
    }
    EXPECT_EQ(server.wait(30s), killed ? ChildServer::kKilledExitCode : 0) << server.errorOutput();
    if (killed) {
      // A record torn by the end: the start goes on without it and says so in the debug log.
      const std::string journal = "app/database/messages.journal";
      server.dir.write(journal, server.dir.read(journal) + std::string("\x40\0\0\0\x01\x02", 6));
    }
    startServing(server);
    if (killed) {
      EXPECT_EQ(server.debugLinesStartingWith("message journal: record at byte"), 1);
    }
    EXPECT_EQ(chat.history(anna, "boris"), before);
    // The phone took one and two: only three now. The laptop never polled: all three, once.
    EXPECT_EQ(chat.pollTexts(phone), (Texts{"three"}));
    EXPECT_EQ(chat.pollTexts(laptop), (Texts{"one", "two\nlines \"quoted\"", "three"}));
    EXPECT_EQ(chat.pollTexts(laptop), Texts{});
    EXPECT_EQ(server.dir.read("app/database/messages"), fileRecord);
    EXPECT_NE(chat.history(anna, "boris").find("from the file"), std::string::npos);
    server.requestStop();
    EXPECT_EQ(server.wait(30s), 0);
  }
}

// Anna, and Boris logged in on two devices.
class MessagesPerDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startServing(server);
    anna = chat.login("anna");
    phone = chat.login("boris");
    laptop = chat.login("boris");
  }
  ChildServer server{TILARA_SERVER_BINARY, {}, {"anna", "boris"}};
  Chat chat{server};
  std::string anna, phone, laptop;
};

TEST_F(MessagesPerDeviceTest, TwoSessionsBothGetAMessageACallOfferAndTheirOwnMessages) {
  const std::string tablet = chat.login("boris");
  ASSERT_EQ(chat.sendCode(anna, "boris", "hello"), 0);
  const HttpReply offer = chat.send(anna, "boris", R"({"callId": "c1", "sdp": "v=0"})", 1);
  ASSERT_TRUE(isJsonCode(offer, 0)) << offer.body;
  ASSERT_EQ(chat.sendCode(tablet, "anna", "sent from the tablet"), 0);

  const Texts all{"hello", R"({"callId": "c1", "sdp": "v=0"})", "sent from the tablet"};
  for (const std::string* session : {&phone, &laptop}) {
    const auto messages = messagesOf(chat.poll(*session, true));
    Texts texts;
    for (const auto& m : messages) texts.push_back(m.text);
    EXPECT_EQ(texts, all);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].msgType, 1);
    EXPECT_EQ(messages[2].sender, "u-boris");
    EXPECT_EQ(chat.pollTexts(*session, true), Texts{});
  }
  // The tablet gets what was sent to it, but not its own message back; anna's session learns
  // that "hello" was delivered.
  EXPECT_EQ(chat.pollTexts(tablet, true), (Texts{"hello", R"({"callId": "c1", "sdp": "v=0"})"}));
  const auto receipts = nlohmann::json::parse(chat.poll(anna, true));
  EXPECT_EQ(receipts.at("data").size(), 1u);
  ASSERT_EQ(receipts.at("receipts").size(), 1u);
  EXPECT_EQ(receipts.at("receipts")[0].at("state"), "delivered");
  const std::string helloID = receipts.at("receipts")[0].at("id");
  // Boris reads it on the phone: anna learns it, and her history shows it after a reload.
  const HttpReply read = chatRequest(
      server.port(), formPost("/chat", "type=markread&target=u-anna&msgData=" + helloID, phone));
  EXPECT_TRUE(isJsonCode(read, 0)) << read.body;
  const auto readReceipts = nlohmann::json::parse(chat.poll(anna, true)).at("receipts");
  ASSERT_EQ(readReceipts.size(), 1u);
  EXPECT_EQ(readReceipts[0].at("id"), helloID);
  EXPECT_EQ(readReceipts[0].at("state"), "read");
  const auto history = nlohmann::json::parse(chat.history(anna, "boris")).at("data");
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].at("id"), helloID);
  EXPECT_EQ(history[0].at("state"), "read");
  // The plain poll keeps its form: no own messages and no receipts member.
  ASSERT_EQ(chat.sendCode(tablet, "anna", "plain"), 0);
  EXPECT_EQ(chat.poll(phone), "{\"code\": 0, \"data\": [\r\n]}\r\n");
}

TEST_F(MessagesPerDeviceTest, ASynchronousTransmitIsAnsweredWhenTheFirstSessionTakesIt) {
  auto reply = std::async(std::launch::async, [&] {
    return chat.send(anna, "boris", "wait for me", 0, "synctransmit");
  });
  EXPECT_EQ(reply.wait_for(500ms), std::future_status::timeout) << "answered before any poll";
  EXPECT_EQ(chat.pollTexts(laptop), (Texts{"wait for me"}));
  // Bounded only to catch a hang: the wait itself would last about 101 seconds.
  ASSERT_EQ(reply.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(isJsonCode(reply.get(), 0));
  EXPECT_EQ(chat.pollTexts(phone), (Texts{"wait for me"}));
}

// A waiting poll with marks answers as soon as there is news for its device, not when its wait runs
// out: a receipt for the sender when the recipient's device takes the message and when the
// recipient reads it, and a message that the person sent from another device.
TEST_F(MessagesPerDeviceTest, ReceiptsAndOwnMessagesWakeAWaitingPoll) {
  ASSERT_EQ(chat.sendCode(anna, "boris", "hello"), 0);
  (void)chat.poll(anna, true);  // nothing yet: the poll's cursor stands after the send
  const auto waitingPoll = [&](const std::string& session, const std::function<void()>& act) {
    auto reply = std::async(std::launch::async, [&] {
      return chatRequest(server.port(), getRequest("/newmessages?wait=25&marks=1", session), 40000);
    });
    EXPECT_EQ(reply.wait_for(500ms), std::future_status::timeout) << "answered before any news";
    act();
    // Bounded well below the 25 seconds of the wait, which an unwoken poll would last.
    EXPECT_EQ(reply.wait_for(10s), std::future_status::ready);
    const HttpReply answered = reply.get();
    EXPECT_TRUE(isJsonCode(answered, 0)) << answered.body;
    return nlohmann::json::parse(answered.body);
  };
  const auto receiptState = [&](const std::function<void()>& recipientActs) {
    const auto receipts = waitingPoll(anna, recipientActs).at("receipts");
    return receipts.empty() ? std::string() : receipts[0].at("state").get<std::string>();
  };
  EXPECT_EQ(receiptState([&] { EXPECT_EQ(chat.pollTexts(phone), Texts{"hello"}); }), "delivered");
  EXPECT_EQ(receiptState([&] {
              const HttpReply read = chatRequest(
                  server.port(), formPost("/chat", "type=markread&target=u-anna&msgData=", laptop));
              EXPECT_TRUE(isJsonCode(read, 0)) << read.body;
            }),
            "read");
  // The phone took "hello" above; the laptop's message reaches it at once.
  const auto own = waitingPoll(phone, [&] {
                     EXPECT_EQ(chat.sendCode(laptop, "anna", "from the laptop"), 0);
                   }).at("data");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].at("text"), "from the laptop");
}

// Each limit with a small bound: the sender beyond it is refused with its code, another sender to
// the same recipient goes on.
TEST(MessagesLimitsTest, ShareAndRateRefuseOnlyTheFloodingSender) {
  const struct {
    const char* name;
    nlohmann::json config;
    int code;
    std::size_t textBytes;
  } cases[] = {
      {"share", {{"MaxMessageStoreSize", 200000}, {"MaxSenderStoreShare", 10}}, 5, 2000},
      {"rate", {{"MaxMessagesPerSecond", 5}}, 6, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildServer server(TILARA_SERVER_BINARY, c.config, {"anna", "boris", "vera"});
    startServing(server);
    Chat chat(server);
    const std::string anna = chat.login("anna");
    const std::string vera = chat.login("vera");
    int accepted = 0;
    int code = 0;
    for (int i = 0; i < 200 && code == 0; ++i) {
      code = chat.sendCode(anna, "boris", std::string(c.textBytes, 'x'));
      if (code == 0) ++accepted;
    }
    EXPECT_EQ(code, c.code);
    EXPECT_GE(accepted, 5);
    EXPECT_EQ(chat.sendCode(vera, "boris", "from someone else"), 0);
    if (c.code == 5) {
      // The share frees only as boris takes messages; the refusal says so in words.
      const std::string more(c.textBytes, 'y');
      const HttpReply refused = chat.send(anna, "boris", more);
      EXPECT_NE(refused.body.find("\"code\": 5"), std::string::npos) << refused.body;
      EXPECT_NE(refused.body.find("не доставлено"), std::string::npos) << refused.body;
      const std::string boris = chat.login("boris");
      EXPECT_FALSE(chat.pollTexts(boris).empty());
      EXPECT_EQ(chat.sendCode(anna, "boris", more), 0);
    }
    std::printf("[ figures  ] %s limit: %d messages accepted before code %d\n", c.name, accepted,
                c.code);
  }
}

#ifndef _WIN32
// On the event loops a reply waits for the journal through a callback: a message the journal could
// not write is answered there too with the store's refusal, never as stored.
TEST(MessagesJournalFailureTest, AMessageTheJournalCannotWriteIsRefusedOverTls) {
  TestServer server;
  const std::string anna = loginSession(server.port(), "anna", "pw-anna");
  ASSERT_FALSE(anna.empty());
  const auto send = [&](const std::string& text) {
    return chatRequest(
        server.port(),
        formPost("/chat", "type=asynctransmit&target=u-boris&msgType=0&msgData=" + text, anna));
  };
  ASSERT_TRUE(isJsonCode(send("kept"), 0));
  // The file is written ahead: messages fill that part first, the first beyond it is refused.
  const auto journalSize = fs::file_size(server.dir.path("database/messages.journal"));
  const std::string large(60000, 'x');
  HttpReply refused;
  {
    const FileSizeBound bound(journalSize);
    for (auto tries = journalSize / large.size() + 2; tries > 0; --tries) {
      refused = send(large);
      if (!isJsonCode(refused, 0)) break;
    }
  }
  ASSERT_TRUE(isJsonCode(refused, 4)) << refused.body;
  EXPECT_NE(refused.body.find("не смог сохранить"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find("\"uid\""), std::string::npos) << refused.body;
}
#endif

}  // namespace
}  // namespace tilara::test
