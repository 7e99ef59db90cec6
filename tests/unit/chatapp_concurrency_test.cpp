/*
 * Puts one TChatApp under load from several threads and checks that messages arrive once and in
 * order, and that a wait for delivery ends when it should. The fixture writes a configuration and
 * six users to a temporary folder and loads them. Messages are added under the application's lock
 * and delivered by fetching them, which is also what wakes a waiter. Waiting times are measured
 * with the steady clock, because the application's own clock is manual and stands still here.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/chatapp_class.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test::TempDir;

// The expected status texts spell this number out as 6, so they have to change with it.
constexpr int kUsers = 6;

class ChatAppConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("config/webserver.json", "{\n\"StaticFileURIs\": []\n}\n");
    std::string users = "{\"Users\": [\n";
    for (int i = 0; i < kUsers; ++i) {
      const std::string n = std::to_string(i);
      users += (i ? ",\n" : "") + std::string("{\"UID\": \"u") + n + "\", \"Login\": \"l" + n +
               "\", \"Password\": \"p" + n + "\", \"DisplayName\": \"User " + n + "\"}";
    }
    dir.write("config/users.json", users + "\n]}\n");
    app.loadData();
  }

  // The result carries both the message's ID and its index, the two values waitForDelivery takes.
  TMessagesDB::Added addMessage(const std::string& from, const std::string& to,
                                const std::string& text) {
    return app.withLock(
        [&](TChatApp::TState& s) { return s.Messages.addMessage(app.now(), from, to, 0, text); });
  }

  // The order matters: `app` is built from `dir` and `clock`, and is destroyed before them.
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  TChatApp app{dir.base(), clock};
};

// The "text" members of a reply's element lines, in reply order.
std::vector<std::string> textsOf(const TLineList& lines) {
  static const std::string kStart = "\"text\" : \"", kEnd = "\", \"msgType\"";
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    const auto start = line.find(kStart);
    if (start == std::string::npos) continue;
    const auto from = start + kStart.size();
    // The text ends where the msgType member begins. Escapes are not undone, which is enough for
    // the plain texts used here.
    texts.push_back(line.substr(from, line.find(kEnd, from) - from));
  }
  return texts;
}

// The users form a ring, u0 to u1 and so on to u5 to u0, so each recipient has a single sender and
// that sender's order is the expected one.
TEST_F(ChatAppConcurrencyTest, EveryMessageReachesItsRecipientOnceAndInOrderUnderLoad) {
  constexpr int kRounds = 150;
  std::vector<std::string> sessions;
  for (int i = 0; i < kUsers; ++i) {
    sessions.push_back(app.withLock(
        [&](TChatApp::TState& s) { return s.Sessions.createSession("u" + std::to_string(i)); }));
  }

  // Each thread appends to its own element and the outer vector keeps its size, so no lock is
  // needed.
  std::vector<std::vector<std::string>> received(kUsers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kUsers; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      const std::string own = "u" + std::to_string(t);
      const std::string next = "u" + std::to_string((t + 1) % kUsers);
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(app.getUserIndexBySession(sessions[static_cast<std::size_t>(t)]), t);
        (void)addMessage(own, next, std::to_string(i));
        for (auto& text : textsOf(app.getNewMessagesJSON(own))) {
          received[static_cast<std::size_t>(t)].push_back(std::move(text));
        }
        // Histories with nobody mark nothing, so they only add traffic on the lock.
        EXPECT_EQ(app.getHistoryJSON(own, "nobody", 5).size(), 2u);
        if (i % 15 == 0) {
          EXPECT_EQ(app.checkLogin("l" + std::to_string(t), "p" + std::to_string(t)), t);
          // Only the start of the text is compared, as the number online still varies while
          // threads get going.
          EXPECT_EQ(app.getStatusText().rfind("Всего пользователей: 6, онлайн ", 0), 0u);
          // The configuration file names no port, so this is the default.
          EXPECT_EQ(app.configCopy().BindPort, 443);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::string> want;
  for (int i = 0; i < kRounds; ++i) want.push_back(std::to_string(i));
  for (int t = 0; t < kUsers; ++t) {
    SCOPED_TRACE(t);
    auto& got = received[static_cast<std::size_t>(t)];
    // A neighbour may have sent its last messages after this user's final poll; they are collected
    // here. Comparing whole lists then catches a lost, doubled or reordered message.
    for (auto& text : textsOf(app.getNewMessagesJSON("u" + std::to_string(t)))) {
      got.push_back(std::move(text));
    }
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(app.getStatusText(), "Всего пользователей: 6, онлайн 6");
}

TEST_F(ChatAppConcurrencyTest, DeliveryWaitWakesAsSoonAsAnotherThreadEndsIt) {
  // Far above the 500 ms allowed below, so a wait that merely ran out cannot pass for one that was
  // woken.
  app.setDeliveryWaitBound(30s);
  const struct {
    const char* name;
    std::function<void()> event;
  } cases[] = {
      {"recipient polls new messages", [&] { (void)app.getNewMessagesJSON("u1"); }},
      {"recipient reads the history", [&] { (void)app.getHistoryJSON("u1", "u0", 0); }},
      {"a new start without the journal drops the message",
       [&] {
         dir.write("config/webserver.json", "{\"KeepMessages\": false, \"StaticFileURIs\": []}");
         app.loadData();
       }},
      {"a failed start drops the message",
       [&] {
         dir.write("database/messages", "id\nnot-a-time\n");
         EXPECT_ANY_THROW(app.loadData());
       }},
  };
  // The cases share one application and run in order, so a later one starts from the files the
  // earlier ones left. Each adds a fresh message to wait for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto added = addMessage("u0", "u1", "wait for me");
    std::atomic<bool> returned{false};
    Steady::time_point returnedAt;
    auto waiter = std::async(std::launch::async, [&] {
      app.waitForDelivery(added.messageID, added.index);
      returnedAt = Steady::now();
      returned = true;
    });
    // Long enough for the waiter to be inside its wait, well short of its one-second check.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned) << "returned before the message was delivered";

    const auto eventAt = Steady::now();
    c.event();
    // The future being ready also makes the plain variable `returnedAt` safe to read from this
    // thread.
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready) << "the wait hung";
    // Without a wake-up the waiter would notice only at its check one second after it began.
    EXPECT_LT(returnedAt - eventAt, 500ms) << "not woken by the event";
  }
}

TEST_F(ChatAppConcurrencyTest, DeliveryWaitEndsAtItsBoundDespiteOtherDeliveries) {
  // Longer than the waiter's one-second check, so the wait must get past that check as well as the
  // wake-ups.
  constexpr auto kBound = 1500ms;
  app.setDeliveryWaitBound(kBound);
  constexpr int kWaiters = 4;
  std::vector<TMessagesDB::Added> waited;
  for (int i = 0; i < kWaiters; ++i) waited.push_back(addMessage("u0", "u1", "never fetched"));

  const auto start = Steady::now();
  std::vector<std::future<Steady::duration>> waiters;
  for (const auto& w : waited) {
    waiters.push_back(std::async(std::launch::async, [&app = app, w] {
      const auto begin = Steady::now();
      app.waitForDelivery(w.messageID, w.index);
      return Steady::now() - begin;
    }));
  }
  // Deliveries to another user keep waking the waiters, which must go back to waiting.
  std::atomic<bool> stop{false};
  // Declared after `stop`, which it reads, and joined by its destructor. Its 10,000 rounds of at
  // least 5 ms would last 50 seconds, so `stop` is set before leaving early too.
  std::jthread chatter([&] {
    for (int i = 0; i < 10'000 && !stop; ++i) {
      (void)addMessage("u3", "u2", "chatter");
      (void)app.getNewMessagesJSON("u2");
      std::this_thread::sleep_for(5ms);
    }
  });

  for (auto& w : waiters) {
    if (w.wait_for(60s) != std::future_status::ready) {
      stop = true;
      FAIL() << "the wait hung";
    }
    EXPECT_GE(w.get(), kBound);
  }
  stop = true;
  EXPECT_GE(Steady::now() - start, kBound);
  // Still undelivered, so the waits ended by time and not because another user's delivery was
  // mistaken for theirs.
  app.withLock([&](TChatApp::TState& s) {
    for (const auto& w : waited)
      EXPECT_FALSE(s.Messages.Items[static_cast<std::size_t>(w.index)].Delivered);
  });
}

}  // namespace
}  // namespace tilara
