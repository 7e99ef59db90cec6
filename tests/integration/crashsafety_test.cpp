// The real program killed with SIGKILL at random moments while clients log in and out: every
// restart loads, the session file always holds whole records, every answered login still
// authenticates afterwards and every answered logout stays closed.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/chatclient.h"
#include "support/childserver.h"

namespace tilara::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kLogins = {"anna", "boris", "vera", "gleb"};

int killCount() {
  const char* text = std::getenv("TILARA_CRASH_KILLS");
  const int count = text != nullptr ? std::atoi(text) : 0;
  return count > 0 ? count : 20;
}

struct Session {
  std::string id;
  std::string login;
};

// What the clients learned for certain: the server answered the login (and the logout).
struct Outcome {
  int leftovers = 0;  // temporary files that a kill left in database/
  std::mutex mutex;
  std::vector<Session> open;    // guarded by mutex
  std::vector<Session> closed;  // guarded by mutex
  int unanswered = 0;           // guarded by mutex: logouts sent without an answer
};

// Logs in and out until `stop`, as one browser after another.
void client(int port, unsigned seed, const std::atomic<bool>& stop, Outcome& outcome) {
  std::mt19937 random(seed);
  for (int i = 0; i < 10000 && !stop; ++i) {
    const std::string& login = kLogins[random() % kLogins.size()];
    const std::string id = loginSession(port, login, ChildServer::passwordOf(login), 10000);
    if (id.empty()) continue;  // no answer: the server died meanwhile
    if (random() % 2 == 0) {
      const std::lock_guard lock(outcome.mutex);
      outcome.open.push_back({id, login});
      continue;
    }
    const HttpReply out = chatRequest(port, getRequest("/logout", id), 10000);
    const std::lock_guard lock(outcome.mutex);
    if (out.complete && headerValue(out, "Set-Cookie").rfind("session=aaa;", 0) == 0) {
      outcome.closed.push_back({id, login});
    } else {
      ++outcome.unanswered;
    }
  }
}

// Whether the session authenticates, as its own user.
bool authenticates(int port, const Session& session) {
  const HttpReply reply = chatRequest(port, getRequest("/contacts", session.id));
  return isJsonCode(reply, 0) &&
         reply.body.find("\"UID\": \"u-" + session.login + "\"") != std::string::npos;
}

bool refused(int port, const Session& session) {
  return isJsonCode(chatRequest(port, getRequest("/contacts", session.id)), 1);
}

int temporaryFiles(const TempDir& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir.path("app/database"))) {
    // The sessions file itself, the message journal and the lock a running server holds are not
    // left-overs.
    const auto name = entry.path().filename();
    if (name != "sessions" && name != "messages.journal" && name != "server.lock") ++count;
  }
  return count;
}

TEST(CrashSafetyTest, SigkillWhileClientsLogInAndOutLosesNothingThatWasAnswered) {
  const int kills = killCount();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  ChildServer server(TILARA_SERVER_BINARY, {}, kLogins);
  const fs::path sessionsFile = server.dir.path("app/database/sessions");

  Outcome outcome;
  std::size_t checkedOpen = 0;
  std::size_t checkedClosed = 0;
  // Every session answered so far is checked once after the restart that follows it; all of them
  // again at the end.
  auto checkSince = [&](std::size_t openFrom, std::size_t closedFrom) {
    const std::lock_guard lock(outcome.mutex);
    for (std::size_t i = openFrom; i < outcome.open.size(); ++i) {
      EXPECT_TRUE(authenticates(server.port(), outcome.open[i])) << "lost " << outcome.open[i].id;
    }
    for (std::size_t i = closedFrom; i < outcome.closed.size(); ++i) {
      EXPECT_TRUE(refused(server.port(), outcome.closed[i])) << "revived " << outcome.closed[i].id;
    }
    checkedOpen = outcome.open.size();
    checkedClosed = outcome.closed.size();
  };

  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    server.start();
    ASSERT_TRUE(server.waitUntilServing()) << server.errorOutput();
    EXPECT_EQ(temporaryFiles(server.dir), 0) << "a crashed save's temporary file outlived a start";
    checkSince(checkedOpen, checkedClosed);

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c) {
      clients.emplace_back(client, server.port(), static_cast<unsigned>(random()), std::cref(stop),
                           std::ref(outcome));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 450));
    server.signal(SIGKILL);
    EXPECT_EQ(server.wait(30s), 128 + SIGKILL);
    stop = true;
    for (auto& t : clients) t.join();
    outcome.leftovers += temporaryFiles(server.dir);
    if (fs::exists(sessionsFile)) {
      ASSERT_EQ(fs::file_size(sessionsFile) % 67, 0u) << "a torn session file";
    }
  }

  server.start();
  ASSERT_TRUE(server.waitUntilServing()) << server.errorOutput();
  EXPECT_EQ(temporaryFiles(server.dir), 0);
  checkSince(0, 0);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(60s), 0) << server.errorOutput();

  const std::lock_guard lock(outcome.mutex);
  EXPECT_GE(outcome.open.size(), static_cast<std::size_t>(kills)) << "too few logins to judge";
  std::printf(
      "[ figures  ] crash safety: %d SIGKILLs survived; %zu open and %zu closed sessions kept, "
      "%d logouts unanswered; %d temporary files left by kills, removed by the next start\n",
      kills, outcome.open.size(), outcome.closed.size(), outcome.unanswered, outcome.leftovers);
}

}  // namespace
}  // namespace tilara::test
