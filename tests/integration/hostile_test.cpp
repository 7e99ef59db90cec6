// A hostile client on the LAN, each attack short and bounded: a connection flood from one address
// while a user is served, requests that trickle past their deadlines, bodies that would cost many
// times their size, and messages that would fill the server's memory. Each attack fails; the
// longer runs with their figures are in scripts/robustness.sh.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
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

constexpr const char* kAttacker = "127.0.0.2";

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int debugLinesStartingWith(const TestServer& server, const std::string& prefix) {
  const auto lines = server.debugLines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(prefix, 0) == 0;
  }));
}

// Waits (within `bound`) until the server has closed each of `fds`; the time from `since` at
// which each closed, -1 for one that did not. Bytes that arrive meanwhile are added to `received`.
std::vector<long long> awaitClose(const std::vector<int>& fds, Clock::time_point since,
                                  std::chrono::milliseconds bound, std::size_t& received) {
  std::vector<long long> closedAt(fds.size(), -1);
  const auto deadline = since + bound;
  std::size_t open = fds.size();
  while (open > 0 && Clock::now() < deadline) {
    std::vector<pollfd> waits;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closedAt[i] >= 0) continue;
      waits.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(waits.data(), waits.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < waits.size(); ++k) {
      if (waits[k].revents == 0) continue;
      char buffer[512];
      const ssize_t n = ::recv(waits[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received += static_cast<std::size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closedAt[which[k]] = msSince(since);
        --open;
      }
    }
  }
  return closedAt;
}

// A user who logs in and polls until told to stop; every request must be answered as usual.
struct User {
  int requests = 0;
  int failures = 0;
  long long loginMs = 0;
  long long slowestPollMs = 0;
  void run(int port, const std::atomic<bool>& stop) {
    auto start = Clock::now();
    const std::string session = loginSession(port, "anna", "pw-anna");
    loginMs = msSince(start);
    ++requests;
    if (session.empty()) {
      ++failures;
      return;
    }
    do {
      start = Clock::now();
      const bool ok = isJsonCode(chatRequest(port, getRequest("/newmessages", session)), 0);
      slowestPollMs = std::max(slowestPollMs, msSince(start));
      ++requests;
      if (!ok) ++failures;
      std::this_thread::sleep_for(50ms);
    } while (!stop);
  }
};

int floodSize() {
  const char* text = std::getenv("TILARA_HOSTILE_FLOOD");
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 100;
}

TEST(HostileTest, AFloodFromOneAddressHoldsOnlyItsShareUntilTheHeadDeadline) {
  constexpr int kShare = 8;
  const int kFlood = floodSize();
  constexpr int kHeadDeadlineMs = 5000;
  // Each wait alone would let a silent client stay a minute; the deadline ends it first.
  TestServer server(nlohmann::json{{"MaxConnectionsPerAddress", kShare},
                                   {"RequestHeadTimeout", kHeadDeadlineMs},
                                   {"ReceiveTimeout", 60000}});
  // The user's login and one poll on a quiet server, to compare with.
  User quiet;
  quiet.run(server.port(), std::atomic<bool>{true});
  ASSERT_EQ(quiet.failures, 0);

  std::atomic<bool> stop{false};
  User user;
  std::thread userThread([&] { user.run(server.port(), stop); });

  // Plain TCP connections that send nothing, all from the attacker's address.
  const auto start = Clock::now();
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = connectFrom(kAttacker, server.port(), 1000);
    ASSERT_GE(fd, 0) << "connection " << i;
    flood.push_back(fd);
  }
  int closedAtOnce = 0;
  int closedByDeadline = 0;
  std::size_t received = 0;
  long long latest = 0;
  for (const long long closedAfter : awaitClose(flood, start, 40s, received)) {
    EXPECT_GE(closedAfter, 0) << "an attacker is still held";
    if (closedAfter >= 0 && closedAfter < kHeadDeadlineMs - 500) ++closedAtOnce;
    if (closedAfter >= kHeadDeadlineMs - 500) ++closedByDeadline;
    latest = std::max(latest, closedAfter);
  }
  for (const int fd : flood) ::close(fd);
  stop = true;
  userThread.join();

  EXPECT_EQ(received, 0u) << "an attacker got a reply";
  EXPECT_EQ(closedByDeadline, kShare);
  EXPECT_EQ(closedAtOnce, kFlood - kShare);
  // Not ReceiveTimeout (60 s): the head deadline.
  EXPECT_LT(latest, 30000);
  EXPECT_EQ(debugLinesStartingWith(server, "Connection refused: 127.0.0.2 already holds 8 "),
            kFlood - kShare);
  EXPECT_EQ(debugLinesStartingWith(server, "SSL error: "), kShare);
  EXPECT_EQ(user.failures, 0);
  EXPECT_GE(user.requests, 3);
  std::printf(
      "[ figures  ] flood of %d from one address: %d held, %d closed at once, the last closed "
      "after %lld ms; the user, quiet: login %lld ms, poll %lld ms; during the flood: login %lld "
      "ms, %d polls, slowest %lld ms\n",
      kFlood, closedByDeadline, closedAtOnce, latest, quiet.loginMs, quiet.slowestPollMs,
      user.loginMs, user.requests - 1, user.slowestPollMs);
}

// A client that keeps sending never lets one wait run out; the deadlines end it all the same.
TEST(HostileTest, TricklingHeadsAndBodiesEndAtTheirDeadlines) {
  constexpr int kHeadDeadlineMs = 2000;
  constexpr int kRequestDeadlineMs = 4000;
  TestServer server(nlohmann::json{{"RequestHeadTimeout", kHeadDeadlineMs},
                                   {"RequestTimeout", kRequestDeadlineMs},
                                   {"ReceiveTimeout", 60000}});
  const std::string bodyHead =
      "POST /login HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 200\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::size_t sentAtOnce;
    long long deadlineMs;
    const char* debugLine;
  } cases[] = {
      {"head", "GET /login HTTP/1.1\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n", 0,
       kHeadDeadlineMs, "Connection closed: request head not complete by its deadline"},
      {"body", bodyHead + std::string(200, 'a'), bodyHead.size(), kRequestDeadlineMs,
       "Connection closed: request body not complete by its deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClientOptions client;
    client.sourceAddress = kAttacker;
    // One byte every 100 ms: 20 s for the whole request, each wait far below ReceiveTimeout.
    client.recordSize = 1;
    client.firstRecordSize = c.sentAtOnce;
    client.recordPauseMs = 100;
    client.boundMs = 40000;
    const auto start = Clock::now();
    const TlsReply reply = server.request(c.request, client);
    const long long took = msSince(start);
    EXPECT_TRUE(reply.handshakeOk);
    EXPECT_TRUE(reply.closedByPeer);
    EXPECT_EQ(reply.received, "");
    EXPECT_GE(took, c.deadlineMs - 100);
    EXPECT_LT(took, 15000) << "held past the deadline";
    EXPECT_EQ(debugLinesStartingWith(server, c.debugLine), 1);
  }
  // A request that comes in time is served as always.
  EXPECT_EQ(parseReply(server.request("GET /login HTTP/1.1\r\n\r\n").received).statusLine,
            "HTTP/1.0 200");
}

std::string transmitForm(const std::string& text) {
  return "type=asynctransmit&target=u-boris&msgType=1&msgData=" + text;
}

// A message beyond the size of one, or beyond what the store may hold, is refused whole and the
// sender told why; every message that was accepted reaches its recipient, none is dropped.
TEST(HostileTest, AMessageFloodIsRefusedWholeAndNothingAcceptedIsLost) {
  constexpr int kMaxData = 1000;
  // Room for three messages of kMaxData bytes of control characters (each written in a reply as
  // six bytes), and a few short ones.
  constexpr int kStore = 3 * (6 * kMaxData + 256) + 3000;
  // One sender may fill the whole store here: this is about the store's bound, not a sender's
  // share.
  TestServer server(nlohmann::json{{"MaxMessageDataSize", kMaxData},
                                   {"MaxMessageStoreSize", kStore},
                                   {"MaxSenderStoreShare", 100}});
  const std::string anna = loginSession(server.port(), "anna", "pw-anna");
  const std::string boris = loginSession(server.port(), "boris", "pw-boris");
  ASSERT_FALSE(anna.empty());
  ASSERT_FALSE(boris.empty());

  const std::string controls(kMaxData, '\x01');
  std::string encoded;
  for (int i = 0; i < kMaxData; ++i) encoded += "%01";
  struct Step {
    std::string name;
    std::string msgData;  // URL-encoded
    int code;
  } steps[] = {
      {"1", encoded, 0},
      {"one byte too long", encoded + "%01", 3},
      {"2", encoded, 0},
      {"3", encoded, 0},
      {"no room for a fourth", encoded, 4},
      {"a short one fits", "short", 0},
      {"still too long", encoded + "x", 3},
  };
  std::vector<std::string> accepted;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const HttpReply reply =
        chatRequest(server.port(), formPost("/chat", transmitForm(s.msgData), anna));
    ASSERT_EQ(reply.statusLine, "HTTP/1.0 200");
    const auto json = nlohmann::json::parse(reply.body);
    EXPECT_EQ(json.at("code"), s.code);
    if (s.code == 0) accepted.push_back(s.msgData == "short" ? "short" : controls);
    if (s.code == 3) {
      EXPECT_EQ(json.at("message"),
                "Сообщение слишком длинное и не отправлено: не больше 1000 байт.");
    }
    if (s.code == 4) {
      EXPECT_EQ(json.at("message"),
                "Хранилище сообщений на сервере заполнено, сообщение не отправлено.");
    }
    EXPECT_EQ(json.contains("uid"), s.code == 0);
  }
  const HttpReply news = chatRequest(server.port(), getRequest("/newmessages", boris));
  const std::vector<ChatMessage> got = messagesOf(news.body);
  ASSERT_EQ(got.size(), accepted.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, accepted[i]);
}

// The real program's memory while bodies that would cost many times their size arrive at once,
// and while replies are left unread.
TEST(HostileTest, BodyBombsAndUnreadRepliesKeepTheServerSmall) {
  constexpr int kParallel = 24;
  constexpr std::size_t kBody = 1 << 20;
  ChildServer server(TILARA_SERVER_BINARY, {{"RequestTimeout", 3000}}, {"anna"});
  server.start();
  ASSERT_TRUE(server.waitUntilServing()) << server.errorOutput();
  const long before = processStats(server.pid()).vmHwmKb;

  const std::string json =
      "POST /anything HTTP/1.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, '[');
  std::string formBody;
  while (formBody.size() < kBody) formBody += "=&";
  const std::string form =
      "POST /anything HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(formBody.size()) + "\r\n\r\n" + formBody;
  for (const std::string* bomb : {&json, &form}) {
    std::vector<std::future<TlsReply>> replies;
    for (int i = 0; i < kParallel; ++i) {
      replies.push_back(std::async(std::launch::async, [&] {
        TlsClientOptions client;
        client.boundMs = 60000;
        return tlsRequest(server.port(), *bomb, client);
      }));
    }
    for (auto& r : replies) EXPECT_EQ(parseReply(r.get().received).statusLine, "HTTP/1.0 400");
  }
  const long afterBombs = processStats(server.pid()).vmHwmKb;

  // Ten messages to oneself of 64 KiB of control characters, then eight histories left unread:
  // each reply is 3.8 MB; the server lets go of it at RequestTimeout.
  const std::string session = loginSession(server.port(), "anna", ChildServer::passwordOf("anna"));
  ASSERT_FALSE(session.empty());
  std::string encoded;
  for (int i = 0; i < 65536; ++i) encoded += "%01";
  for (int i = 0; i < 10; ++i) {
    const HttpReply sent = chatRequest(
        server.port(),
        formPost("/chat", "type=asynctransmit&target=u-anna&msgType=0&msgData=" + encoded,
                 session));
    ASSERT_TRUE(isJsonCode(sent, 0)) << sent.body;
  }
  std::vector<std::future<TlsReply>> unread;
  for (int i = 0; i < 8; ++i) {
    unread.push_back(std::async(std::launch::async, [&] {
      TlsClientOptions client;
      client.readReply = false;
      client.boundMs = 8000;
      return tlsRequest(server.port(), getRequest("/history?contact=u-anna", session), client);
    }));
  }
  for (auto& r : unread) EXPECT_TRUE(r.get().handshakeOk);
  const long afterUnread = processStats(server.pid()).vmHwmKb;
  EXPECT_TRUE(server.running());

  // Before these defences: 1.7 GB for the JSON bodies alone, 1.15 GB for the unread replies.
  // ThreadSanitizer's allocator and shadow memory double what the same server holds, and
  // AddressSanitizer keeps freed blocks in quarantine (up to 256 MB) instead of using them again
  // (the server is built with the tests' sanitizer); the bounds still sit far below the old
  // figures.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr long kSanitizerFactor = 2;
#else
  constexpr long kSanitizerFactor = 1;
#endif
  EXPECT_LT(afterBombs - before, kSanitizerFactor * 200 * 1024) << "KiB";
  EXPECT_LT(afterUnread - before, kSanitizerFactor * 300 * 1024) << "KiB";
  std::printf(
      "[ figures  ] peak resident set: %ld MB idle, %ld MB after %d JSON and %d form bombs of "
      "1 MiB at once, %ld MB after 8 unread history replies of 3.8 MB\n",
      before / 1024, afterBombs / 1024, kParallel, kParallel, afterUnread / 1024);
}

}  // namespace
}  // namespace tilara::test
