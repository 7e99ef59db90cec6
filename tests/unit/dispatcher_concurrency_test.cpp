// The dispatcher on several threads at once: a synchronous transmit ended by the recipient's poll
// from another thread, a mixed load of users polling, listing and sending together, and requests
// while starts reload the user directory in another order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/chatclient.h"

#include "support/chatsite.h"

namespace tilara {
namespace {

using test::ChatSite;
using test::DispatchedReply;
using namespace std::chrono_literals;

std::size_t messageCount(ChatSite& site) {
  return site.app.withLock([](const TChatApp::TState& s) { return s.Messages.Items.size(); });
}

TEST(DispatcherConcurrencyTest, SynchronousTransmitEndsWhenTheRecipientPolls) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  const std::string bob = site.login("bob", "pw-bob");
  ASSERT_FALSE(ann.empty());
  ASSERT_FALSE(bob.empty());

  auto sending = std::async(std::launch::async, [&] {
    return site.postForm("/chat", "type=synctransmit&target=u-bob&msgType=5&msgData=ring", ann);
  });
  // The message is stored before the wait begins.
  for (int i = 0; i < 2000 && messageCount(site) == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(messageCount(site), 1u);
  const std::string messageID =
      site.app.withLock([](const TChatApp::TState& s) { return s.Messages.Items[0].MessageID; });
  // The sender is still waiting: nothing has fetched the message yet.
  EXPECT_EQ(sending.wait_for(50ms), std::future_status::timeout);

  // Bob polls a few seconds later; the reply keeps the time of the request, not of the delivery.
  site.clock->advanceSeconds(3);
  const DispatchedReply polled = site.get("/newmessages", bob);
  ASSERT_EQ(polled.status, 200);
  EXPECT_NE(polled.body.find("\"ring\""), std::string::npos);

  // Far below the wait's own bound of about 101 s: this only catches a wait that missed the poll.
  ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
  const DispatchedReply sent = sending.get();
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.headers, std::vector<std::string>{"Content-Type: application/json"});
  EXPECT_EQ(sent.body,
            "{\"code\": 0, \"timestamp\": 1609502400, \"uid\": \"" + messageID + "\"}\r\n");
}

TEST(DispatcherConcurrencyTest, UsersPollListAndSendAtTheSameTime) {
  ChatSite site;
  const std::vector<std::pair<std::string, std::string>> users{
      {"ann", "u-ann"}, {"bob", "u-bob"}, {"cat", "u-cat"}};
  std::vector<std::string> sessions;
  for (const auto& [login, uid] : users) sessions.push_back(site.login(login, "pw-" + login));
  constexpr int kRounds = 25;

  std::vector<std::future<int>> workers;
  for (std::size_t u = 0; u < users.size(); ++u) {
    workers.push_back(std::async(std::launch::async, [&, u] {
      const std::string& target = users[(u + 1) % users.size()].second;
      int failures = 0;
      for (int round = 0; round < kRounds; ++round) {
        const DispatchedReply list = site.get("/contacts", sessions[u]);
        if (list.status != 200 || list.body.rfind("{\"code\": 0,", 0) != 0) ++failures;
        const DispatchedReply sent = site.postForm(
            "/chat", "type=asynctransmit&msgType=1&msgData=m&target=" + target, sessions[u]);
        if (sent.status != 200) ++failures;
        if (site.get("/newmessages", sessions[u]).status != 200) ++failures;
      }
      return failures;
    }));
  }
  for (auto& w : workers) {
    ASSERT_EQ(w.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(w.get(), 0);
  }

  const auto messages =
      site.app.withLock([](const TChatApp::TState& s) { return s.Messages.Items; });
  ASSERT_EQ(messages.size(), users.size() * kRounds);
  for (std::size_t u = 0; u < users.size(); ++u) {
    const std::string& sender = users[u].second;
    const std::string& recipient = users[(u + 1) % users.size()].second;
    int sent = 0;
    for (const auto& m : messages) {
      if (m.Sender == sender) {
        EXPECT_EQ(m.Recipient, recipient);
        ++sent;
      }
    }
    EXPECT_EQ(sent, kRounds) << sender;
  }
}

// Each request acts for the user its session named when it began, even when a start reloads the
// directory in another order while the request runs: the login's session, the sender of a message,
// the contact list's own user and the new messages all belong to that user.
TEST(DispatcherConcurrencyTest, ARequestKeepsItsUserWhileTheDirectoryIsReloadedInAnotherOrder) {
  const std::string user[] = {
      R"({"UID": "u-ann", "Login": "ann", "Password": "pw-ann", "DisplayName": "Ann"})",
      R"({"UID": "u-bob", "Login": "bob", "Password": "pw-bob", "DisplayName": "Bob"})",
      R"({"UID": "u-cat", "Login": "cat", "Password": "pw-cat", "DisplayName": "Cat"})"};
  const std::string inOrder = "{\"Users\": [" + user[0] + "," + user[1] + "," + user[2] + "]}";
  const std::string rotated = "{\"Users\": [" + user[2] + "," + user[0] + "," + user[1] + "]}";
  ChatSite site(inOrder);
  site.dir.write("users-in-order.json", inOrder);
  site.dir.write("users-rotated.json", rotated);
  // Loaded at every start, undelivered again each time: one message for each user.
  std::string file;
  for (const std::string uid : {"u-ann", "u-bob", "u-cat"}) {
    file += std::string(32, 'a') + "\n1\nu-zed\n" + uid + "\n0\n0\nfor " + uid + "\n";
  }
  site.dir.write("database/messages", file);
  site.app.loadData();
  const std::string bob = site.login("bob", "pw-bob");
  ASSERT_FALSE(bob.empty());

  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int round = 0; !done.load(); ++round) {
      // Renamed into place, so that every load reads one whole file.
      site.dir.write("users-next.json", round % 2 ? inOrder : rotated);
      std::filesystem::rename(site.dir.path("users-next.json"), site.dir.path("config/users.json"));
      site.app.loadData();
    }
  });

  constexpr int kRounds = 500;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> wrong;
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    const std::string ann = site.login("ann", "pw-ann");
    if (ann.empty()) {
      wrong.push_back("ann's login was refused");
      continue;
    }
    const std::string owner =
        site.app.withLock([&](const TChatApp::TState& s) { return s.Sessions.getSessionUID(ann); });
    if (owner != "u-ann") wrong.push_back("a login of ann opened a session for " + owner);

    const std::string contacts = site.get("/contacts", ann).body;
    if (contacts.rfind(R"({"code": 0, "current": {"UID": "u-ann")", 0) != 0) {
      wrong.push_back("ann's contact list: " + contacts.substr(0, 50));
    }

    const DispatchedReply sent =
        site.postForm("/chat", "type=asynctransmit&target=u-cat&msgType=0&msgData=x", ann);
    const std::string id = sent.body.substr(sent.body.find("\"uid\": \"") + 8, 32);
    const std::string sender = site.app.withLock([&](const TChatApp::TState& s) {
      const int at = s.Messages.indexOfMessage(id);
      return at == -1 ? std::string("u-ann")
                      : s.Messages.Items[static_cast<std::size_t>(at)].Sender;
    });
    if (sender != "u-ann") wrong.push_back("ann's message went out from " + sender);

    for (const auto& m : test::messagesOf(site.get("/newmessages", bob).body)) {
      if (m.recipient != "u-bob") wrong.push_back("bob received " + m.text);
    }
  }
  done = true;
  reloader.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " mix-ups, the first: " << wrong.front();
}

}  // namespace
}  // namespace tilara
