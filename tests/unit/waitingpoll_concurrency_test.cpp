// The waiting poll, GET /newmessages?wait=N, through the dispatcher on several threads: it ends
// with a message as soon as one is stored, empty when its time passes, a newer poll of its
// session pushes it out or the server stops; without a valid wait the route is the plain poll;
// and a login's session-file write leaves other users' requests alone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fileio.h"

#include "support/chatclient.h"
#include "support/chatsite.h"

namespace tilara {
namespace {

using test::ChatSite;
using test::DispatchedReply;
using namespace std::chrono_literals;

constexpr const char* kEmpty = "{\"code\": 0, \"data\": [\r\n]}\r\n";
// Far beyond what any step here takes: only catches a wait that missed its wake-up.
constexpr auto kHangBound = 20s;

std::future<DispatchedReply> pollAsync(ChatSite& site, const std::string& uri,
                                       const std::string& session) {
  return std::async(std::launch::async, [&site, uri, session] { return site.get(uri, session); });
}

// Waits until `count` polls wait.
bool waitersReach(ChatSite& site, std::size_t count) {
  for (int i = 0; i < 4000; ++i) {
    if (site.app.pollWaiters().count() == count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class WaitingPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ann = site.login("ann", "pw-ann");
    bob = site.login("bob", "pw-bob");
    ASSERT_FALSE(ann.empty());
    ASSERT_FALSE(bob.empty());
  }
  void TearDown() override { site.app.releaseDeliveryWaits(); }

  ChatSite site;
  std::string ann;
  std::string bob;
};

TEST_F(WaitingPollTest, AnswersAsSoonAsAMessageForItsUserIsStored) {
  auto polling = pollAsync(site, "/newmessages?wait=30", bob);
  ASSERT_TRUE(waitersReach(site, 1));
  EXPECT_EQ(polling.wait_for(50ms), std::future_status::timeout);

  // A message to another user does not end it.
  ASSERT_EQ(
      site.postForm("/chat", "type=asynctransmit&target=u-ann&msgType=0&msgData=self", bob).status,
      200);
  EXPECT_EQ(polling.wait_for(50ms), std::future_status::timeout);

  ASSERT_EQ(
      site.postForm("/chat", "type=asynctransmit&target=u-bob&msgType=0&msgData=hello", ann).status,
      200);
  ASSERT_EQ(polling.wait_for(kHangBound), std::future_status::ready);
  const DispatchedReply reply = polling.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers, std::vector<std::string>{"Content-Type: application/json"});
  const auto messages = test::messagesOf(reply.body);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "hello");
  // Delivered as the plain poll delivers: the next poll finds nothing.
  EXPECT_EQ(site.get("/newmessages", bob).body, kEmpty);
  EXPECT_EQ(site.app.pollWaiters().count(), 0u);
}

TEST_F(WaitingPollTest, WhatIsAlreadyThereIsAnsweredAtOnceAsThePlainPollWould) {
  const auto send = [&] {
    for (const char* form : {"type=asynctransmit&target=u-bob&msgType=3&msgData=a%0Ab",
                             "type=asynctransmit&target=u-bob&msgType=4&msgData=c"}) {
      ASSERT_EQ(site.postForm("/chat", form, ann).status, 200);
    }
  };
  send();
  const DispatchedReply waited = site.get("/newmessages?wait=30", bob);
  // The same messages at the same time again, through the plain poll, for a comparison byte for
  // byte.
  send();
  const DispatchedReply plain = site.get("/newmessages", bob);
  EXPECT_EQ(waited.status, plain.status);
  EXPECT_EQ(waited.headers, plain.headers);
  EXPECT_EQ(waited.body, plain.body);
  EXPECT_EQ(test::messagesOf(plain.body).size(), 2u);
}

TEST_F(WaitingPollTest, ANonValidWaitIsThePlainPoll) {
  for (const char* query :
       {"", "?wait=0", "?wait=31", "?wait=-5", "?wait=abc", "?wait=", "?wait=2.5", "?wait=+3"}) {
    SCOPED_TRACE(query);
    auto polling = pollAsync(site, std::string("/newmessages") + query, bob);
    ASSERT_EQ(polling.wait_for(kHangBound), std::future_status::ready);
    const DispatchedReply reply = polling.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers, std::vector<std::string>{"Content-Type: application/json"});
    EXPECT_EQ(reply.body, kEmpty);
  }
  // Without a session the waiting poll is refused like the plain one.
  const DispatchedReply anonymous = site.get("/newmessages?wait=5");
  EXPECT_EQ(anonymous.body, site.get("/newmessages").body);
}

TEST_F(WaitingPollTest, EndsEmptyWhenItsTimePasses) {
  const auto started = std::chrono::steady_clock::now();
  auto polling = pollAsync(site, "/newmessages?wait=1", bob);
  ASSERT_EQ(polling.wait_for(kHangBound), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  const DispatchedReply reply = polling.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kEmpty);
  EXPECT_EQ(site.app.pollWaiters().count(), 0u);
}

TEST_F(WaitingPollTest, AStopEndsEveryWaitingPollAndLaterOnesAtOnce) {
  auto first = pollAsync(site, "/newmessages?wait=30", bob);
  auto second = pollAsync(site, "/newmessages?wait=30", ann);
  ASSERT_TRUE(waitersReach(site, 2));
  site.app.releaseDeliveryWaits();
  for (auto* polling : {&first, &second}) {
    ASSERT_EQ(polling->wait_for(kHangBound), std::future_status::ready);
    EXPECT_EQ(polling->get().body, kEmpty);
  }
  auto late = pollAsync(site, "/newmessages?wait=30", bob);
  ASSERT_EQ(late.wait_for(kHangBound), std::future_status::ready);
  EXPECT_EQ(late.get().body, kEmpty);

  // After a new start the poll waits again.
  site.app.resumeDeliveryWaits();
  auto resumed = pollAsync(site, "/newmessages?wait=30", bob);
  ASSERT_TRUE(waitersReach(site, 1));
  EXPECT_EQ(resumed.wait_for(50ms), std::future_status::timeout);
  site.app.releaseDeliveryWaits();
  ASSERT_EQ(resumed.wait_for(kHangBound), std::future_status::ready);
}

TEST_F(WaitingPollTest, ASessionKeepsAtMostFourAndAFifthEndsTheOldest) {
  std::vector<std::future<DispatchedReply>> polls;
  for (std::size_t i = 0; i < 4; ++i) {
    polls.push_back(pollAsync(site, "/newmessages?wait=30", bob));
    ASSERT_TRUE(waitersReach(site, i + 1));
  }
  // Another session of the same user does not count against this one's share.
  const std::string bobElsewhere = site.login("bob", "pw-bob");
  auto other = pollAsync(site, "/newmessages?wait=30", bobElsewhere);
  ASSERT_TRUE(waitersReach(site, 5));
  for (auto& polling : polls) EXPECT_EQ(polling.wait_for(0ms), std::future_status::timeout);

  polls.push_back(pollAsync(site, "/newmessages?wait=30", bob));
  // The oldest gives way with the empty reply; the other four (and the other session's) wait on.
  ASSERT_EQ(polls[0].wait_for(kHangBound), std::future_status::ready);
  EXPECT_EQ(polls[0].get().body, kEmpty);
  ASSERT_TRUE(waitersReach(site, 5));
  for (std::size_t i = 1; i < polls.size(); ++i) {
    EXPECT_EQ(polls[i].wait_for(0ms), std::future_status::timeout) << i;
  }
  EXPECT_EQ(other.wait_for(0ms), std::future_status::timeout);
  // Ended here, before the futures wait for them.
  site.app.releaseDeliveryWaits();
}

TEST_F(WaitingPollTest, ASynchronousTransmitIsAnsweredWhenAWaitingPollTakesItsMessage) {
  auto polling = pollAsync(site, "/newmessages?wait=30", bob);
  ASSERT_TRUE(waitersReach(site, 1));
  auto sending = std::async(std::launch::async, [&] {
    return site.postForm("/chat", "type=synctransmit&target=u-bob&msgType=5&msgData=ring", ann);
  });
  ASSERT_EQ(polling.wait_for(kHangBound), std::future_status::ready);
  const auto messages = test::messagesOf(polling.get().body);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "ring");
  // Far below the synchronous wait's own bound of about 101 s.
  ASSERT_EQ(sending.wait_for(kHangBound), std::future_status::ready);
  const DispatchedReply sent = sending.get();
  EXPECT_EQ(sent.status, 200);
  EXPECT_NE(sent.body.find("{\"code\": 0, "), std::string::npos) << sent.body;
}

TEST_F(WaitingPollTest, AUserWithAWaitingPollStaysOnline) {
  auto polling = pollAsync(site, "/newmessages?wait=30", bob);
  ASSERT_TRUE(waitersReach(site, 1));
  // Long past the ten seconds of the online rule since bob's last request.
  site.clock->advanceSeconds(60);
  bool online = false;
  for (int i = 0; i < 200 && !online; ++i) {  // the wait stamps bob every few seconds
    std::this_thread::sleep_for(50ms);
    online = site.get("/contacts", ann).body.find("\"online\" : true") != std::string::npos;
  }
  EXPECT_TRUE(online);
  site.app.releaseDeliveryWaits();
  ASSERT_EQ(polling.wait_for(kHangBound), std::future_status::ready);
}

// The session file is written after the chat lock is let go: while one login's write is slow,
// other users' requests are answered.
TEST(SessionFileWriteTest, ASlowWriteDoesNotStallOtherRequests) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  ASSERT_FALSE(ann.empty());
  std::promise<void> entered;
  std::promise<void> proceed;
  std::shared_future<void> go = proceed.get_future().share();
  bool first = true;
  site.app.setSessionFileWriter([&](const std::string& path, std::string_view bytes) {
    if (std::exchange(first, false)) {
      entered.set_value();
      go.wait();
    }
    replaceFileDurably(path, bytes);
  });
  auto login = std::async(std::launch::async, [&] { return site.login("bob", "pw-bob"); });
  ASSERT_EQ(entered.get_future().wait_for(kHangBound), std::future_status::ready);

  auto contacts = std::async(std::launch::async, [&] { return site.get("/contacts", ann); });
  const bool answered = contacts.wait_for(kHangBound) == std::future_status::ready;
  proceed.set_value();
  ASSERT_TRUE(answered) << "the contacts waited for the session file";
  EXPECT_NE(contacts.get().body.find("\"code\": 0"), std::string::npos);

  const std::string bob = login.get();
  ASSERT_FALSE(bob.empty());
  // The file holds both sessions once the write has ended: a reload keeps them.
  site.app.loadData();
  EXPECT_NE(site.get("/contacts", bob).body.find("\"code\": 0"), std::string::npos);
  EXPECT_NE(site.get("/contacts", ann).body.find("\"code\": 0"), std::string::npos);
}

}  // namespace
}  // namespace tilara
