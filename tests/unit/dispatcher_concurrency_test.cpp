// The dispatcher on several threads at once: a synchronous transmit ended by the recipient's poll
// from another thread, and a mixed load of users polling, listing and sending together.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace tilara
