// tilara-store-bench: figures of the message store inside one process, without sockets, so that
// they show what the store and its journal cost: transmits per second with the journal and
// without, the start time with many stored messages, and the cost of a poll with many sessions and
// messages against few. Runs in a temporary folder that it removes; every loop is bounded.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chat/chatapp_class.h"
#include "platform/platform.h"

namespace {

using namespace tilara;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string uid(int user) {
  return "user" + std::to_string(user);
}

// A base folder with a configuration and `users` accounts; removed on destruction.
class Folder {
 public:
  Folder(int users, bool keep) {
    std::string pattern = (fs::temp_directory_path() / "tilara-store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern + "/";
    fs::create_directories(path_ + "config");
    write("config/webserver.json",
          std::string("{\"BindPort\": 0, \"StaticFileURIs\": [], \"MaxMessageStoreSize\": "
                      "2000000000, \"MaxMessagesPerSecond\": 0, \"KeepMessages\": ") +
              (keep ? "true" : "false") + "}");
    std::string list = "{\"Users\": [";
    for (int i = 0; i < users; ++i) {
      list += (i ? "," : "") + std::string("{\"UID\": \"") + uid(i) + "\", \"Login\": \"l" +
              std::to_string(i) + "\", \"Password\": \"p\", \"DisplayName\": \"n\"}";
    }
    write("config/users.json", list + "]}");
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  void write(const std::string& name, const std::string& text) const {
    std::FILE* f = std::fopen((path_ + name).c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + name);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string path_;
};

// What the transmit route does with the store: add under the lock, then wait for the journal.
double transmitsPerSecond(bool keep, int threads, double seconds) {
  Folder folder(100, keep);
  TChatApp app(folder.path(), std::make_shared<SystemClock>());
  app.loadData();
  std::atomic<long> count{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string text(100, 'x');
      for (long i = 0; i < 10'000'000 && secondsSince(start) < seconds; ++i) {
        const std::uint64_t ticket = app.withLock([&](TChatApp::TState& s) {
          (void)s.Messages.addMessage(app.now(), uid(t), uid(t + 1), 0, text, "session");
          return s.Messages.lastTicket();
        });
        (void)app.waitForJournal(ticket);
        ++count;
      }
    });
  }
  for (auto& w : workers) w.join();
  return static_cast<double>(count) / secondsSince(start);
}

// The median, which a poll that another process preempted does not move as it moves the mean.
double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

void poll(TChatApp& app, const std::string& session, const std::string& owner) {
  std::string user;
  if (app.getUserIndexBySession(session, &user) < 0 || user != owner) {
    throw std::runtime_error("a session of the benchmark was not found");
  }
  (void)app.getNewMessagesJSON(user, {session, true});
}

// Sessions and messages, then the median cost of a poll: each round adds one message for one user
// and polls every session of that user (one poll with it, the others too), then polls one session
// of another user that has nothing new. A poll is what the server does for one: the session's
// cookie to its user, then the store's query and the reply's body.
struct PollCost {
  double withOneMessage = 0;  // microseconds, the median
  double empty = 0;
};
PollCost pollCost(int users, int sessions, long messages, int rounds) {
  // Without the journal: its flush would swamp what the store itself costs, and it costs the same
  // per poll whatever the numbers.
  Folder folder(users, false);
  std::vector<std::pair<std::string, std::string>> sessionsOf;  // (session, user)
  TChatApp app(folder.path(), std::make_shared<SystemClock>());
  app.loadData();
  app.withLock([&](TChatApp::TState& s) {
    for (long i = 0; i < messages; ++i) {
      (void)s.Messages.addMessage(app.now(), uid(static_cast<int>(i % users)),
                                  uid(static_cast<int>((i + 1) % users)), 0, "stored message");
    }
  });
  // Everything stored is delivered, as on a server that has run for a while.
  for (int u = 0; u < users; ++u) (void)app.getNewMessagesJSON(uid(u));
  for (int i = 0; i < sessions; ++i) {
    const int user = i % users;
    const std::string id =
        app.withLock([&](TChatApp::TState& s) { return s.Sessions.createSession(uid(user)); });
    (void)app.getUserIndexBySession(id);
    sessionsOf.emplace_back(id, uid(user));
  }
  std::vector<double> full;  // seconds of each poll
  std::vector<double> empty;
  for (int r = 0; r < rounds; ++r) {
    const int user = r % users;
    app.withLock([&](TChatApp::TState& s) {
      (void)s.Messages.addMessage(app.now(), uid((user + 1) % users), uid(user), 0, "new");
    });
    for (const auto& [session, owner] : sessionsOf) {
      if (owner != uid(user)) continue;
      const auto start = Clock::now();
      poll(app, session, owner);
      full.push_back(secondsSince(start));
    }
    const auto& [session, owner] = sessionsOf[static_cast<std::size_t>(r + 1) % sessionsOf.size()];
    if (owner == uid(user)) continue;
    const auto start = Clock::now();
    poll(app, session, owner);
    empty.push_back(secondsSince(start));
  }
  return {median(full) * 1e6, median(empty) * 1e6};
}

double startSeconds(long messages) {
  Folder folder(100, true);
  {
    TChatApp app(folder.path(), std::make_shared<SystemClock>());
    app.loadData();
    app.withLock([&](TChatApp::TState& s) {
      for (long i = 0; i < messages; ++i) {
        (void)s.Messages.addMessage(
            app.now(), uid(static_cast<int>(i % 100)), uid(static_cast<int>((i + 7) % 100)), 0,
            "a stored message of some ordinary length, " + std::to_string(i));
      }
    });
  }
  TChatApp app(folder.path(), std::make_shared<SystemClock>());
  const auto start = Clock::now();
  app.loadData();
  return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  long messages = 1'000'000;
  std::string only;  // transmits, start or polls: that figure alone
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  const auto wanted = [&](const char* figure) { return only.empty() || only == figure; };
  try {
    if (wanted("transmits")) {
      const double with = transmitsPerSecond(true, 8, 3.0);
      const double without = transmitsPerSecond(false, 8, 3.0);
      std::printf(
          "transmits per second, 8 threads: %.0f with the journal, %.0f without (ratio %.2f)\n",
          with, without, with / without);
    }
    if (wanted("start")) {
      std::printf("start with %ld stored messages: %.2f s\n", messages, startSeconds(messages));
    }
    if (!wanted("polls")) return 0;
    const PollCost big = pollCost(100, 1000, messages, 2000);
    const PollCost small = pollCost(10, 10, 1000, 2000);
    std::printf(
        "poll cost (session and store), 1000 sessions of 100 users and %ld messages: %.1f us with "
        "one "
        "message, %.1f us empty\n",
        messages, big.withOneMessage, big.empty);
    std::printf(
        "poll cost (session and store), 10 sessions and 1000 messages: %.1f us with one message, "
        "%.1f us "
        "empty\n",
        small.withOneMessage, small.empty);
    std::printf("ratio small/big: %.2f with one message, %.2f empty\n",
                small.withOneMessage / big.withOneMessage, small.empty / big.empty);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tilara-store-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
