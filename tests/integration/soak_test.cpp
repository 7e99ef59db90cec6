// A soak: twenty users exchange asynchronous and synchronous messages over loopback for a bounded
// time while each also polls. Every accepted message reaches its recipient exactly once through
// "/newmessages", the history agrees, and the process's threads and memory stay flat.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/chatclient.h"
#include "support/childserver.h"
#include "support/testserver.h"

namespace tilara::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 20;

int soakSeconds() {
  const char* text = std::getenv("TILARA_SOAK_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 20;
}

std::string loginOf(int user) {
  char name[16];
  std::snprintf(name, sizeof name, "user%02d", user);
  return name;
}

std::string usersJson() {
  nlohmann::json users = nlohmann::json::array();
  for (int u = 0; u < kUsers; ++u) {
    users.push_back({{"UID", "u-" + loginOf(u)},
                     {"Login", loginOf(u)},
                     {"Password", "pw-" + loginOf(u)},
                     {"DisplayName", loginOf(u)}});
  }
  return nlohmann::json{{"Users", users}}.dump(2);
}

struct Sent {
  int sender = 0;
  int recipient = 0;
  int msgType = 0;
};

// What the clients saw, shared by all of them.
struct Ledger {
  std::mutex mutex;
  std::map<std::string, Sent> accepted;                        // by text; guarded by mutex
  std::map<std::string, std::vector<ChatMessage>> deliveries;  // by text; guarded by mutex
  std::vector<std::string> misdelivered;  // to another user than the poller; guarded by mutex
  std::atomic<int> offline{0};            // synchronous sends refused: not stored
  std::atomic<int> failures{0};
  std::atomic<int> requests{0};
  std::string lastFailure;  // guarded by mutex

  void fail(const std::string& what) {
    ++failures;
    const std::lock_guard lock(mutex);
    lastFailure = what;
  }
};

void poll(int port, int user, const std::string& session, Ledger& ledger) {
  const HttpReply reply = chatRequest(port, getRequest("/newmessages", session));
  ++ledger.requests;
  if (!isJsonCode(reply, 0)) return ledger.fail("poll: " + reply.statusLine + " " + reply.body);
  const auto messages = messagesOf(reply.body);
  const std::lock_guard lock(ledger.mutex);
  for (const auto& m : messages) {
    ledger.deliveries[m.text].push_back(m);
    if (m.recipient != "u-" + loginOf(user)) ledger.misdelivered.push_back(m.text);
  }
}

void send(int port, int user, const std::string& session, std::mt19937& random, int sequence,
          Ledger& ledger) {
  int target = static_cast<int>(random() % (kUsers - 1));
  if (target >= user) ++target;
  const int msgType = static_cast<int>(random() % 10);
  const bool synchronous = random() % 5 == 0;
  // Unique, and readable when a check fails.
  const std::string text = loginOf(user) + "-" + loginOf(target) + "-" + std::to_string(msgType) +
                           "-" + std::to_string(sequence);
  const HttpReply reply =
      chatRequest(port,
                  formPost("/chat",
                           std::string("type=") + (synchronous ? "synctransmit" : "asynctransmit") +
                               "&target=u-" + loginOf(target) +
                               "&msgType=" + std::to_string(msgType) + "&msgData=" + text,
                           session),
                  150000);
  ++ledger.requests;
  static const std::regex accepted(
      R"(^\{"code": 0, "timestamp": \d+, "uid": "[0-9a-f]{32}"\}\r\n$)");
  if (reply.complete && std::regex_match(reply.body, accepted)) {
    const std::lock_guard lock(ledger.mutex);
    ledger.accepted[text] = {user, target, msgType};
  } else if (synchronous && isJsonCode(reply, 2)) {
    ++ledger.offline;
  } else {
    ledger.fail("send: " + reply.statusLine + " " + reply.body);
  }
}

TEST(SoakTest, ManyUsersExchangeMessagesExactlyOnceWithFlatThreadsAndMemory) {
  const int seconds = soakSeconds();
  // A sanitizer's runtime starts a helper thread with the first thread of the process; it must
  // not count as one the server left behind.
  std::thread([] {}).join();
  const int threadsBefore = processStats(::getpid()).threads;
  // Twenty users from one address, each with a sender and a poller and synchronous sends that
  // wait: more than one machine's share of connections, so that limit is lifted.
  auto server = std::make_unique<TestServer>(
      nlohmann::json{{"DebugMode", false}, {"MaxConnectionsPerAddress", 1000}}, false);
  server->dir.write("config/users.json", usersJson());
  server->start();
  const int port = server->port();

  std::vector<std::string> sessions;
  for (int u = 0; u < kUsers; ++u) {
    sessions.push_back(loginSession(port, loginOf(u), "pw-" + loginOf(u)));
    ASSERT_EQ(sessions.back().size(), 32u) << loginOf(u);
  }

  Ledger ledger;
  std::atomic<bool> stopSending{false};
  std::atomic<bool> stopPolling{false};
  std::vector<std::thread> senders;
  std::vector<std::thread> pollers;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int u = 0; u < kUsers; ++u) {
    pollers.emplace_back([&, u] {
      for (int i = 0; i < 1000000 && !stopPolling; ++i) {
        poll(port, u, sessions[u], ledger);
        std::this_thread::sleep_for(200ms);
      }
      // Every sender has finished: one more poll collects whatever is left.
      poll(port, u, sessions[u], ledger);
    });
    senders.emplace_back([&, u] {
      std::mt19937 random(seed + static_cast<unsigned>(u));
      for (int i = 0; i < 1000000 && !stopSending; ++i) {
        send(port, u, sessions[u], random, i, ledger);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 200));
      }
    });
  }

  std::vector<ProcessStats> samples;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(500ms);
    samples.push_back(processStats(::getpid()));
  }
  stopSending = true;
  for (auto& t : senders) t.join();
  stopPolling = true;
  for (auto& t : pollers) t.join();

  // Exactly once, to the right user, with what the sender sent.
  int received = 0;
  {
    const std::lock_guard lock(ledger.mutex);
    for (const auto& [text, sent] : ledger.accepted) {
      SCOPED_TRACE(text);
      const auto it = ledger.deliveries.find(text);
      ASSERT_NE(it, ledger.deliveries.end()) << "accepted but never delivered";
      ASSERT_EQ(it->second.size(), 1u) << "delivered more than once";
      const ChatMessage& m = it->second.front();
      EXPECT_EQ(m.sender, "u-" + loginOf(sent.sender));
      EXPECT_EQ(m.recipient, "u-" + loginOf(sent.recipient));
      EXPECT_EQ(m.msgType, sent.msgType);
    }
    for (const auto& [text, copies] : ledger.deliveries) {
      received += static_cast<int>(copies.size());
      EXPECT_TRUE(ledger.accepted.contains(text)) << "delivered but never accepted: " << text;
    }
    EXPECT_TRUE(ledger.misdelivered.empty()) << ledger.misdelivered.front();
    EXPECT_EQ(ledger.failures, 0) << ledger.lastFailure;
  }
  ASSERT_GE(ledger.accepted.size(), static_cast<std::size_t>(kUsers));

  // The history of a pair shows the newest of their accepted messages, at most ten.
  for (int u = 0; u < kUsers; ++u) {
    const int contact = (u + 1) % kUsers;
    SCOPED_TRACE(loginOf(u) + " with " + loginOf(contact));
    const HttpReply reply =
        chatRequest(port, getRequest("/history?contact=u-" + loginOf(contact), sessions[u]));
    ASSERT_TRUE(isJsonCode(reply, 0)) << reply.body;
    const auto shown = messagesOf(reply.body);
    const auto between =
        std::count_if(ledger.accepted.begin(), ledger.accepted.end(), [&](const auto& entry) {
          const Sent& s = entry.second;
          return (s.sender == u && s.recipient == contact) ||
                 (s.sender == contact && s.recipient == u);
        });
    EXPECT_EQ(static_cast<long>(shown.size()), std::min<long>(between, 10));
    for (const auto& m : shown) {
      const auto it = ledger.accepted.find(m.text);
      ASSERT_NE(it, ledger.accepted.end()) << m.text;
      EXPECT_EQ(m.sender, "u-" + loginOf(it->second.sender));
      EXPECT_EQ(m.msgType, it->second.msgType);
    }
  }

  // Flat: after the first third, no more threads than it reached, and (without a sanitizer's
  // allocator, whose quarantine grows on purpose) little more memory.
  ASSERT_GE(samples.size(), 6u);
  const std::size_t warm = samples.size() / 3;
  int warmThreads = 0;
  int laterThreads = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    int& highest = i < warm ? warmThreads : laterThreads;
    highest = std::max(highest, samples[i].threads);
  }
  EXPECT_LE(laterThreads, warmThreads + 20) << "threads keep growing";
  const long rssGrowthKb = samples.back().vmRssKb - samples[warm].vmRssKb;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Messages stay in memory until the next start, by design; a few hundred bytes each.
  const long allowedKb = 32 * 1024 + static_cast<long>(ledger.accepted.size());
  EXPECT_LT(rssGrowthKb, allowedKb) << "resident memory keeps growing";
#endif

  // Once the server is gone, so are all of its threads.
  server.reset();
  int threadsAfter = processStats(::getpid()).threads;
  for (int i = 0; i < 100 && threadsAfter != threadsBefore; ++i) {
    std::this_thread::sleep_for(100ms);
    threadsAfter = processStats(::getpid()).threads;
  }
  EXPECT_EQ(threadsAfter, threadsBefore);

  std::printf(
      "[ figures  ] soak: %d users for %d s; %d requests; %zu messages accepted, %d delivered, "
      "%d synchronous sends to offline users refused; threads %d (first third) / %d (rest); "
      "VmRSS %ld -> %ld kB (growth %ld kB after warm-up), VmHWM %ld kB\n",
      kUsers, seconds, ledger.requests.load(), ledger.accepted.size(), received,
      ledger.offline.load(), warmThreads, laterThreads, samples[warm].vmRssKb,
      samples.back().vmRssKb, rssGrowthKb, samples.back().vmHwmKb);
}

}  // namespace
}  // namespace tilara::test
