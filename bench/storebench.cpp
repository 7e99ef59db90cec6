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
#include <string_view>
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

// One poll as the server makes it for a session: the session's cookie to its user (which also
// stamps the user's activity and opens the session's cursor), then the store's query and the
// reply's body.
std::string poll(TChatApp& app, const std::string& session) {
  std::string user;
  if (app.getUserIndexBySession(session, &user) < 0) {
    throw std::runtime_error("a session of the benchmark was not found");
  }
  return app.getNewMessagesBody(user, {session, true});
}

// A poll whose time joins `seconds`. Out of line, so that a profiler can count these polls alone:
// valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measuredPoll*'
// --dump-after='*pollCost*' gives the instructions and simulated cache misses of each case's.
[[gnu::noinline]] std::string measuredPoll(TChatApp& app, const std::string& session,
                                           std::vector<double>& seconds) {
  const auto start = Clock::now();
  std::string body = poll(app, session);
  seconds.push_back(secondsSince(start));
  return body;
}

// Whether a poll's body holds exactly `messages` messages (each on a line of its own between the
// head and the tail) and no receipt.
bool carries(const std::string& body, int messages) {
  constexpr std::string_view kTail = "], \"receipts\": []}\r\n";
  const auto lines = std::count(body.begin(), body.end(), '\n');
  return body.ends_with(kTail) && lines == messages + 2;
}

// Sessions and messages, then the median cost of a poll. Both figures measure the same work
// whatever the numbers, which the benchmark checks at every poll: a poll that takes one new
// message and marks it delivered, and a poll of another user's session that has nothing new.
// Each round adds one message for one user from another, polls one session of the recipient, then
// one session of a third user; then, unmeasured, every session of the recipient and the sender
// takes what the round brought them (the message, the sender's own message and its receipt), as
// those devices would, so that every session is at the present when the next round begins.
struct PollCost {
  double withOneMessage = 0;  // microseconds, the median
  double empty = 0;
};
PollCost pollCost(int users, int sessions, long messages, int rounds) {
  if (users < 4 || sessions < users) throw std::runtime_error("too few users or sessions");
  // Without the journal: its flush would swamp what the store itself costs, and it costs the same
  // per poll whatever the numbers.
  Folder folder(users, false);
  TChatApp app(folder.path(), std::make_shared<SystemClock>());
  app.loadData();
  app.withLock([&](TChatApp::TState& s) {
    for (long i = 0; i < messages; ++i) {
      (void)s.Messages.addMessage(app.now(), uid(static_cast<int>(i % users)),
                                  uid(static_cast<int>((i + 1) % users)), 0, "stored message");
    }
  });
  // Everything stored is delivered, as on a server that has run for a while.
  for (int u = 0; u < users; ++u) (void)app.getNewMessagesBody(uid(u));
  std::vector<std::vector<std::string>> sessionsOf(static_cast<std::size_t>(users));
  for (int i = 0; i < sessions; ++i) {
    sessionsOf[static_cast<std::size_t>(i % users)].push_back(app.openSession(uid(i % users)));
  }
  const auto catchUp = [&](int user) {
    for (const auto& session : sessionsOf[static_cast<std::size_t>(user)]) {
      (void)poll(app, session);
    }
  };
  std::vector<double> full;  // seconds of each poll
  std::vector<double> empty;
  for (int r = 0; r < rounds; ++r) {
    // The sender and the third user are half and a quarter of the users away from the recipient:
    // their lists were last touched rounds ago, as the recipient's were.
    const int to = r % users;
    const int from = (to + users / 2) % users;
    const int other = (to + users / 4) % users;
    app.withLock([&](TChatApp::TState& s) {
      (void)s.Messages.addMessage(app.now(), uid(from), uid(to), 0, "new message");
    });
    const auto pick = [&](int user) -> const std::string& {
      const auto& own = sessionsOf[static_cast<std::size_t>(user)];
      return own[static_cast<std::size_t>(r / users) % own.size()];
    };
    if (!carries(measuredPoll(app, pick(to), full), 1)) {
      throw std::runtime_error("a poll did not take its one message");
    }
    if (!carries(measuredPoll(app, pick(other), empty), 0)) {
      throw std::runtime_error("a poll with nothing new took something");
    }
    catchUp(to);
    catchUp(from);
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
