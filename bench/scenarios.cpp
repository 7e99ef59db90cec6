// The scenarios: client threads with small stacks, each with its own HttpsClient, counting into
// per-thread results that are merged once the threads have ended.
#include "scenarios.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "httpsclient.h"
#include "idleconns.h"
#include "procstats.h"

namespace tilara::bench {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Enough for OpenSSL; small, so that a thousand waiting clients cost little.
constexpr std::size_t kWorkerStack = 256 * 1024;
// Before the chat's first message every user has polled once and so is online.
constexpr milliseconds kChatWarmUp{1500};
// The chat's last messages are sent this long before its end, so that their polls still come.
constexpr milliseconds kChatQuiet{2500};
// Also the pause between the keeper's requests in the hold scenario.
constexpr milliseconds kPollPeriod{1000};

// Searched for anywhere in a page; since it closes the document, a reply cut short before it does
// not pass.
constexpr std::string_view kPageEnd = "</html>";
// Compared byte for byte with the start of the body, so the spacing must be exactly what the
// server writes.
constexpr std::string_view kMessagesStart = "{\"code\": 0, \"data\": [";
// The trailing comma and space demand a further member after the code; a bare {"code": 0} does not
// match, which is why the relay uploads compare with a text of their own.
constexpr std::string_view kAccepted = "{\"code\": 0, ";

// Truncates toward zero and keeps the sign: 1999 ns gives 1, and -1999 ns gives -1. The delivery
// figures rely on negative differences surviving.
std::int64_t micros(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A joinable thread with a small stack.
class Worker {
 public:
  // The body lives on the heap because the new thread holds a raw pointer to it; that pointer must
  // stay valid until the join in the destructor.
  explicit Worker(std::function<void()> body)
      : body_(std::make_unique<std::function<void()>>(std::move(body))) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStack);
    const int rc = pthread_create(&thread_, &attr, &Worker::run, body_.get());
    pthread_attr_destroy(&attr);
    // Throwing here leaves the constructor unfinished, so the destructor does not run and no
    // attempt is made to join a thread that was not created.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  // Destroying a Worker blocks until its body returns. The scenarios rely on this: they keep their
  // Workers in an inner block and read the per-thread results after its closing brace, with no
  // lock.
  ~Worker() { pthread_join(thread_, nullptr); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

 private:
  // Has the signature pthread_create asks for; the pointer is the heap function owned by body_.
  static void* run(void* body) {
    (*static_cast<std::function<void()>*>(body))();
    return nullptr;
  }
  std::unique_ptr<std::function<void()>> body_;
  pthread_t thread_{};
};

using Workers = std::vector<std::unique_ptr<Worker>>;

// What one or more client threads measured.
struct LoadResult {
  std::vector<std::int64_t> latencies;     // microseconds, successful requests only
  // Indexed directly by the numeric value of the failure, so a new Failure value of 7 or more
  // needs a larger array.
  std::array<std::int64_t, 7> failures{};  // by Failure
  std::int64_t resumed = 0;
  std::string protocol;

  // A failed exchange raises its failure counter and nothing else, so its duration does not enter
  // the percentiles. The protocol is taken from the first successful reply and then kept.
  void count(const Reply& reply, Clock::duration took) {
    if (reply.failure != Failure::None) {
      ++failures[static_cast<std::size_t>(reply.failure)];
      return;
    }
    latencies.push_back(micros(took));
    if (reply.resumed) ++resumed;
    if (protocol.empty()) protocol = reply.protocol;
  }
  // Takes no lock, so `other` must no longer be written to; callers merge after the threads have
  // been joined. The protocol of the first merged result that has one wins.
  void merge(const LoadResult& other) {
    latencies.insert(latencies.end(), other.latencies.begin(), other.latencies.end());
    for (std::size_t i = 0; i < failures.size(); ++i) failures[i] += other.failures[i];
    resumed += other.resumed;
    if (protocol.empty()) protocol = other.protocol;
  }
  [[nodiscard]] std::int64_t errors() const {
    std::int64_t sum = 0;
    for (const auto f : failures) sum += f;
    return sum;
  }
};

// A timed exchange whose body must contain `mustContain` (or start with it when `prefix`).
Reply timedExchange(HttpsClient& client, const std::string& request, const Options& options,
                    std::string_view mustContain, bool prefix, LoadResult& result) {
  const auto start = Clock::now();
  Reply reply = client.exchange(request, options.timeout);
  // The time is taken before the body is checked, so searching a large page does not count as
  // latency.
  const auto took = Clock::now() - start;
  if (reply.failure == Failure::None && !mustContain.empty()) {
    const bool found = prefix ? reply.body.starts_with(mustContain)
                              : reply.body.find(mustContain) != std::string::npos;
    // A reply that arrived but has the wrong content becomes a Status failure before it is
    // counted, and the caller sees the same failure in the returned reply. An empty `mustContain`
    // skips the check.
    if (!found) reply.failure = Failure::Status;
  }
  result.count(reply, took);
  return reply;
}

// Indexes start at 0 and names at 1: with the prefix "u", index 0 is "u1".
std::string userName(const Options& options, int index) {
  return options.userPrefix + std::to_string(index + 1);
}

// Logs user `index` in on `client`; the session cookie, or empty text.
std::string login(HttpsClient& client, const Options& options, int index) {
  const std::string form =
      "login=" + formEncode(userName(options, index)) + "&password=" + formEncode(options.password);
  const Reply reply = client.exchange(postRequest("/login", form), options.timeout);
  const std::string cookie = headerValue(reply.head, "Set-Cookie");
  if (reply.failure != Failure::None || !cookie.starts_with("session=")) return {};
  // Eight is the length of "session=". For "session=abc; Path=/" the semicolon is at 11, so three
  // characters are taken. Without a semicolon the count wraps to a huge value and substr takes the
  // rest.
  return cookie.substr(8, cookie.find(';') - 8);
}

// `requests` is the divisor for the CPU cost, and each scenario passes the requests it wants the
// cost spread over. Nothing is reported when no process is watched, and a text replaces the
// numbers when the watch has no measurement.
void addServerFigures(Report& report, const ProcessWatch& watch, std::int64_t requests) {
  if (!watch.watching()) return;
  if (!watch.measured()) {
    report.addText("server_figures", "a server process could not be read");
    return;
  }
  report.add("server_cpu_s", watch.cpuSeconds());
  // Seconds times 1000 are milliseconds, and times 1000 again are per thousand requests: 2 s over
  // 4000 requests give 500. With no successful request the figure is left out rather than divided
  // by zero.
  if (requests > 0) {
    report.add("server_cpu_ms_per_1k_requests",
               watch.cpuSeconds() * 1000.0 * 1000.0 / static_cast<double>(requests));
  }
  report.add("server_peak_rss_mib", static_cast<double>(watch.peakRssKiB()) / 1024.0);
  // The high-water mark is reported only if it was reset, since otherwise it could include a peak
  // from before this run.
  if (watch.peakWasReset()) {
    report.add("server_vmhwm_mib", static_cast<double>(watch.peakHwmKiB()) / 1024.0);
  }
  report.add("server_peak_threads", watch.peakThreads());
}

// Writes one set of load figures, with `prefix` keeping several sets apart in one report, as
// "poll_" and "send_" do for the chat. Rates and shares are based on successful requests; failures
// show up in the error counts.
void addLoadFigures(Report& report, const std::string& prefix, const LoadResult& result,
                    double elapsed) {
  const auto ok = static_cast<std::int64_t>(result.latencies.size());
  report.add(prefix + "requests", static_cast<double>(ok));
  report.add(prefix + "errors", static_cast<double>(result.errors()));
  // Starts at 1 because index 0 is not a failure kind to report. Kinds that did not occur are
  // omitted, so the set of fields can differ between runs.
  for (std::size_t i = 1; i < result.failures.size(); ++i) {
    if (result.failures[i] != 0) {
      report.add(prefix + "errors_" + failureName(static_cast<Failure>(i)),
                 static_cast<double>(result.failures[i]));
    }
  }
  report.add(prefix + "elapsed_s", elapsed);
  // Zero stands in for a rate when no time elapsed, and in the next figure for a share when
  // nothing succeeded.
  report.add(prefix + "requests_per_s", elapsed > 0 ? static_cast<double>(ok) / elapsed : 0);
  report.add(prefix + "resumed_share",
             ok > 0 ? static_cast<double>(result.resumed) / static_cast<double>(ok) : 0);
  report.addLatency(prefix + "latency", summarize(result.latencies));
}

// `options.clients` threads, each sending its share of `requests` in turn (client i: requests i,
// i + clients, ...; or `requests[i % size]` when there are fewer than clients) until the deadline
// or until the shared count reaches `options.maxRequests`.
LoadResult runLoad(const Options& options, std::vector<HttpsClient>& clients,
                   const std::vector<std::string>& requests, std::string_view mustContain,
                   bool prefix, Clock::time_point deadline) {
  // One budget shared by the threads. Each takes a ticket before sending, so together they send at
  // most maxRequests; the counter itself may run past that by one for each thread that finds it
  // used up.
  std::atomic<std::int64_t> issued{0};
  // Sized before any thread starts, so the elements do not move and each thread can write its own
  // without a lock.
  std::vector<LoadResult> results(clients.size());
  {
    Workers workers;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      // The index is copied because the loop goes on changing it while the threads run; the rest
      // is captured by reference and outlives the inner block, whose end joins the threads.
      workers.push_back(std::make_unique<Worker>([&, i] {
        // `requests` must not be empty, or this divides by zero. With four clients and two
        // requests, clients 2 and 3 start at requests 0 and 1 again.
        const std::size_t first = i % requests.size();
        std::size_t next = first;
        // The deadline is tested first, so a thread that stops for time takes no ticket. It is
        // tested between requests, so an exchange already begun may end after it.
        while (Clock::now() < deadline && issued.fetch_add(1) < options.maxRequests) {
          (void)timedExchange(clients[i], requests[next], options, mustContain, prefix, results[i]);
          next += clients.size();
          // With three clients and eight requests, client 1 sends 1, 4, 7 and then 1 again. Going
          // back to `first` keeps a client on its own share, so clients do not drift onto one
          // another's sessions when there are enough requests.
          if (next >= requests.size()) next = first;
        }
      }));
    }
  }
  LoadResult all;
  for (const auto& r : results) all.merge(r);
  return all;
}

// The double is converted to the clock's own tick, so fractions of a second are kept.
Clock::time_point deadlineAfter(double secondsFromNow) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsFromNow));
}

// The clients keep using `ctx`, so it must outlive them; runScenario owns it for the whole run.
std::vector<HttpsClient> makeClients(SSL_CTX* ctx, const Options& options, int count) {
  std::vector<HttpsClient> clients;
  for (int i = 0; i < count; ++i) clients.emplace_back(ctx, options.port, options.resume);
  return clients;
}

// --- page and poll ---

// The requests of `clients`, each until the time bound, and their figures.
void runMeasured(const Options& options, std::vector<HttpsClient>& clients,
                 const std::vector<std::string>& requests, std::string_view mustContain,
                 bool prefix, Report& report) {
  // Created after the callers have logged in and built their requests, so that preparation lies
  // outside the watched span.
  ProcessWatch watch(options.serverPids);
  const auto start = Clock::now();
  const LoadResult result = runLoad(options, clients, requests, mustContain, prefix,
                                    deadlineAfter(options.durationSeconds));
  // runLoad returns once its threads are joined, so the elapsed time includes requests that were
  // still under way at the deadline, and they count in the rate as well.
  const double elapsed = seconds(Clock::now() - start);
  watch.stop();
  addLoadFigures(report, "", result, elapsed);
  report.addText("tls", result.protocol);
  addServerFigures(report, watch, static_cast<std::int64_t>(result.latencies.size()));
}

bool runPage(const Options& options, SSL_CTX* ctx, Report& report) {
  std::vector<HttpsClient> clients = makeClients(ctx, options, options.clients);
  // A single request text, so every client repeats the same page.
  runMeasured(options, clients, {getRequest(options.path)}, kPageEnd, false, report);
  return true;
}

// Logs in `sessions` sessions (session k as user k % users, through client k % clients; by
// default one per client) and returns their cookies; empty on failure.
std::vector<std::string> loginAll(std::vector<HttpsClient>& clients, const Options& options,
                                  Report& report, std::size_t sessions = 0) {
  // Zero means one session per client, which makes cookie i belong to client i; callers that use
  // cookies[i] with clients[i] depend on this default.
  if (sessions == 0) sessions = clients.size();
  std::vector<std::string> cookies;
  for (std::size_t i = 0; i < sessions; ++i) {
    // With 3 clients and 4 users, session 5 is user index 1 and goes through client 2. The lower
    // bound of 1 avoids a remainder by zero.
    const int user = static_cast<int>(i % static_cast<std::size_t>(std::max(options.users, 1)));
    cookies.push_back(login(clients[i % clients.size()], options, user));
    // One failed login discards the cookies already obtained, so callers need to test only for an
    // empty result, and the reason is already in the report.
    if (cookies.back().empty()) {
      report.addText("error", "login failed for " + userName(options, user));
      return {};
    }
  }
  return cookies;
}

// The cookies kept in `path`, one a line; none when there is no such file.
std::vector<std::string> readCookies(const std::string& path) {
  std::vector<std::string> cookies;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped, because an empty cookie would turn into a request without a
    // session.
    if (!line.empty()) cookies.push_back(line);
  }
  return cookies;
}

bool writeCookies(const std::string& path, const std::vector<std::string>& cookies) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& cookie : cookies) out << cookie << '\n';
  // Flushes before testing the stream, so that an error surfacing only when the buffer is written
  // out is noticed too.
  return static_cast<bool>(out.flush());
}

bool runPoll(const Options& options, SSL_CTX* ctx, Report& report) {
  std::vector<HttpsClient> clients = makeClients(ctx, options, options.clients);
  std::vector<std::string> cookies;
  if (!options.cookieFile.empty()) cookies = readCookies(options.cookieFile);
  // A file that is missing or holds no cookies leads to logins, and the new cookies are then saved
  // for the next run. Cookies read from the file are used as they are, with no login, and
  // --sessions then has no effect.
  if (cookies.empty()) {
    cookies = loginAll(clients, options, report, static_cast<std::size_t>(options.sessions));
    if (cookies.empty()) return false;
    if (!options.cookieFile.empty() && !writeCookies(options.cookieFile, cookies)) {
      report.addText("error", "cannot write " + options.cookieFile);
      return false;
    }
  }
  std::vector<std::string> requests;
  // One request per session. When there are more sessions than clients, runLoad makes each client
  // rotate through its own subset.
  for (const auto& cookie : cookies) requests.push_back(getRequest("/newmessages", cookie));
  report.add("sessions", static_cast<double>(cookies.size()));
  runMeasured(options, clients, requests, kMessagesStart, true, report);
  return true;
}

// Each client sends to the next user, and nobody fetches: every transmit adds a message to the
// store (and a record to its journal, when it keeps one).
bool runTransmit(const Options& options, SSL_CTX* ctx, Report& report) {
  // The target is the next user modulo the user count, so a single user would be sending to
  // itself.
  if (options.users < 2) {
    report.addText("error", "--users must be at least 2");
    return false;
  }
  std::vector<HttpsClient> clients = makeClients(ctx, options, options.clients);
  const std::vector<std::string> cookies = loginAll(clients, options, report);
  if (cookies.empty()) return false;
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    // Client i is logged in as user i % users. With three users, client 2 therefore sends to user
    // 0, the wrap that closes the ring.
    const int target = static_cast<int>((i + 1) % static_cast<std::size_t>(options.users));
    const std::string form = "type=asynctransmit&target=" + formEncode(userName(options, target)) +
                             "&msgType=0&msgData=transmit-" + std::to_string(i);
    // There are exactly as many requests as clients, so in runLoad client i repeats requests[i],
    // with its own cookie and an unchanging message text.
    requests.push_back(postRequest("/chat", form, cookies[i]));
  }
  runMeasured(options, clients, requests, kAccepted, true, report);
  return true;
}

// --- users polling once a second: chat and users ---

// One thread per user that polls "/newmessages" once a second from `start` until `deadline`,
// spread over the second as browsers that started at different times would be; with waiting
// polls, each keeps one open and starts the next as soon as one ends. `onReply` sees every
// successful reply.
template <class OnReply>
void startPollers(Workers& workers, const Options& options, std::vector<HttpsClient>& clients,
                  const std::vector<std::string>& cookies, Clock::time_point start,
                  Clock::time_point deadline, std::atomic<std::int64_t>& issued,
                  std::vector<LoadResult>& results, OnReply onReply) {
  const int users = static_cast<int>(clients.size());
  for (int u = 0; u < users; ++u) {
    // The loop variables, the times and the callback are copied because this function returns
    // while the threads are still running. What is passed by reference, such as the clients,
    // cookies, counter and results, must live until the caller's Workers are destroyed.
    workers.push_back(std::make_unique<Worker>([&, u, users, start, deadline, onReply] {
      const bool waiting = options.pollWaitSeconds > 0;
      const std::string request = getRequest(
          waiting ? "/newmessages?wait=" + std::to_string(options.pollWaitSeconds) : "/newmessages",
          cookies[u]);
      // Staggers the first polls: four users begin at 0, 250, 500 and 750 ms.
      auto next = start + milliseconds(1000 * u / users);
      // Checks the planned time before sleeping, so a thread whose next poll would fall at or
      // after the deadline ends at once instead of sleeping toward it.
      while (next < deadline && issued.fetch_add(1) < options.maxRequests) {
        std::this_thread::sleep_until(next);
        const Reply reply =
            timedExchange(clients[u], request, options, kMessagesStart, true, results[u]);
        if (reply.failure == Failure::None) onReply(reply);
        // Keeps the one-second grid unless a reply was late: for a poll due at 5.0 s, a reply at
        // 5.3 s plans the next for 6.0 s, and a reply at 6.4 s plans it for 6.4 s. Missed polls
        // are dropped, not made up in a burst.
        next = waiting ? Clock::now() : std::max(next + kPollPeriod, Clock::now());
      }
    }));
  }
}

bool runUsers(const Options& options, SSL_CTX* ctx, Report& report) {
  const int users = std::max(options.users, 1);
  std::vector<HttpsClient> clients = makeClients(ctx, options, users);
  // One client per user and the default session count, so client, cookie and user share the same
  // index, as startPollers expects.
  const std::vector<std::string> cookies = loginAll(clients, options, report);
  if (cookies.empty()) return false;
  std::vector<LoadResult> polls(static_cast<std::size_t>(users));
  std::atomic<std::int64_t> issued{0};
  ProcessWatch watch(options.serverPids);
  const auto start = Clock::now();
  {
    Workers workers;
    startPollers(workers, options, clients, cookies, start, deadlineAfter(options.durationSeconds),
                 issued, polls, [](const Reply&) {});
  }
  // Taken after the pollers are joined, so polls begun before the deadline are inside the measured
  // time.
  const double elapsed = seconds(Clock::now() - start);
  watch.stop();
  LoadResult all;
  for (const auto& r : polls) all.merge(r);
  report.add("users", users);
  addLoadFigures(report, "", all, elapsed);
  report.addText("tls", all.protocol);
  addServerFigures(report, watch, static_cast<std::int64_t>(all.latencies.size()));
  return true;
}

// --- chat ---

// Every message of the chat from its send to its appearance in the recipient's poll.
class MessageTracker {
 public:
  // Must be called before the request goes out: the recipient's poll can return the message ahead
  // of the sender's reply, and polled() ignores texts it does not know. Texts must be unique
  // within a run because they are the keys.
  void sent(const std::string& text, bool sync, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    auto& m = messages_[text];
    m.sync = sync;
    m.sentAt = at;
  }
  // Called for successful sends only; addFigures uses the presence of this time to tell accepted
  // messages from failed ones.
  void replied(const std::string& text, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    messages_[text].repliedAt = at;
  }
  // The texts in a new-messages body, fetched by a poll that returned at `at`.
  void polled(std::string_view body, Clock::time_point at) {
    static constexpr std::string_view kText = "\"text\" : \"";
    std::lock_guard lock(mutex_);
    // Walks from one text field to the next and takes what lies before the following quote. This
    // suffices for the generator's own texts, such as "m3-7", which contain nothing that JSON
    // escapes.
    for (auto pos = body.find(kText); pos != std::string_view::npos; pos = body.find(kText, pos)) {
      pos += kText.size();
      const auto end = body.find('"', pos);
      // Stops at a text with no closing quote instead of recording a partial key.
      if (end == std::string_view::npos) break;
      const auto found = messages_.find(std::string(body.substr(pos, end - pos)));
      // The first sighting counts. Texts that were not sent in this run are passed over without
      // adding an entry.
      if (found != messages_.end() && !found->second.polledAt) found->second.polledAt = at;
    }
  }

  void addFigures(Report& report) const {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> asyncDelivery, syncDelivery, replyAfterPoll;
    std::int64_t undelivered = 0, sent = 0;
    for (const auto& [text, m] : messages_) {
      if (!m.repliedAt) continue;  // the send failed; counted with the send errors
      ++sent;
      if (!m.polledAt) {
        ++undelivered;
        continue;
      }
      (m.sync ? syncDelivery : asyncDelivery).push_back(micros(*m.polledAt - m.sentAt));
      // Only synchronous sends wait for delivery, so the gap between poll and reply is computed
      // for them alone.
      if (m.sync) replyAfterPoll.push_back(micros(*m.repliedAt - *m.polledAt));
    }
    report.add("messages_sent", static_cast<double>(sent));
    report.add("messages_undelivered", static_cast<double>(undelivered));
    report.addLatency("async_send_to_poll", summarize(asyncDelivery));
    report.addLatency("sync_send_to_poll", summarize(syncDelivery));
    // Negative when the sender's reply came before the recipient's poll reply was read.
    report.addLatency("sync_reply_after_poll", summarize(replyAfterPoll));
  }

 private:
  struct Message {
    bool sync = false;
    Clock::time_point sentAt;
    std::optional<Clock::time_point> repliedAt;
    std::optional<Clock::time_point> polledAt;
  };
  // Mutable so that the const addFigures can lock it. Senders and pollers call in from different
  // threads, and it guards the whole map.
  mutable std::mutex mutex_;
  std::map<std::string, Message> messages_;
};

bool runChat(const Options& options, SSL_CTX* ctx, Report& report) {
  // At least two users, so that everyone has somebody to write to; the range of the target draw
  // below would be invalid with one.
  const int users = std::max(options.users, 2);
  // Sender s uses the session of user s, so there cannot be more senders than users.
  const int senders = std::clamp(options.senders, 1, users);
  std::vector<HttpsClient> pollClients = makeClients(ctx, options, users);
  std::vector<std::string> cookies = loginAll(pollClients, options, report);
  if (cookies.empty()) return false;
  // Senders get clients of their own: user s keeps polling on pollClients[s] from another thread
  // while a synchronous send is waiting for its reply.
  std::vector<HttpsClient> sendClients = makeClients(ctx, options, senders);

  MessageTracker tracker;
  std::vector<LoadResult> polls(static_cast<std::size_t>(users));
  std::vector<LoadResult> sends(static_cast<std::size_t>(senders));
  ProcessWatch watch(options.serverPids);
  const auto start = Clock::now();
  const auto deadline = deadlineAfter(options.durationSeconds);
  const auto sendFrom = start + kChatWarmUp;
  // A 10 s run sends from 1.5 s to 7.5 s after the start. Under 4 s the two margins meet and no
  // message is sent.
  const auto sendUntil = deadline - kChatQuiet;
  std::atomic<std::int64_t> issued{0};
  {
    Workers workers;
    // `issued` is shared with the senders, so maxRequests limits polls and sends together.
    startPollers(workers, options, pollClients, cookies, start, deadline, issued, polls,
                 [&](const Reply& reply) { tracker.polled(reply.body, Clock::now()); });
    for (int s = 0; s < senders; ++s) {
      workers.push_back(std::make_unique<Worker>([&, s] {
        // A fixed seed per sender repeats the same sequence of targets and pauses from run to run,
        // while different senders get different ones.
        std::mt19937 random(static_cast<unsigned>(s) + 1);
        std::uniform_int_distribution<int> otherUser(0, users - 2);
        // Half to one and a half times the interval: 1000 ms gives pauses of 500 to 1500 ms. The
        // spread keeps the senders from falling into step.
        std::uniform_int_distribution<int> pause(options.sendIntervalMs / 2,
                                                 options.sendIntervalMs * 3 / 2);
        std::this_thread::sleep_until(sendFrom + milliseconds(pause(random)));
        for (int seq = 0; Clock::now() < sendUntil && issued.fetch_add(1) < options.maxRequests;
             ++seq) {
          int target = otherUser(random);
          // The draw covers one value fewer than there are users, and this shift closes the gap at
          // s. With four users and s = 1, the draws 0, 1, 2 become 0, 2, 3, all equally likely.
          if (target >= s) ++target;  // never oneself
          // Even sequence numbers go asynchronously and odd ones synchronously, so each sender
          // alternates, beginning with an asynchronous one.
          const bool sync = seq % 2 == 1;
          // Sender and sequence number make the text unique, which the tracker needs, and leave
          // nothing to escape in the form or in JSON.
          const std::string text = "m" + std::to_string(s) + "-" + std::to_string(seq);
          const std::string form =
              std::string("type=") + (sync ? "synctransmit" : "asynctransmit") +
              "&target=" + formEncode(userName(options, target)) + "&msgType=0&msgData=" + text;
          tracker.sent(text, sync, Clock::now());
          const Reply reply = timedExchange(sendClients[s], postRequest("/chat", form, cookies[s]),
                                            options, kAccepted, true, sends[s]);
          if (reply.failure == Failure::None) tracker.replied(text, Clock::now());
          // The pause starts after the reply, so a synchronous send that waits for the recipient's
          // poll lowers the sender's rate.
          std::this_thread::sleep_for(milliseconds(pause(random)));
        }
      }));
    }
  }
  const double elapsed = seconds(Clock::now() - start);
  watch.stop();
  LoadResult pollResult, sendResult;
  for (const auto& r : polls) pollResult.merge(r);
  for (const auto& r : sends) sendResult.merge(r);
  report.add("users", users);
  report.add("senders", senders);
  addLoadFigures(report, "poll_", pollResult, elapsed);
  addLoadFigures(report, "send_", sendResult, elapsed);
  tracker.addFigures(report);
  // The totals use the unprefixed names that other scenarios report too, so one comparison can
  // read them whatever the scenario was.
  report.add("errors", static_cast<double>(pollResult.errors() + sendResult.errors()));
  report.add("requests",
             static_cast<double>(pollResult.latencies.size() + sendResult.latencies.size()));
  addServerFigures(
      report, watch,
      static_cast<std::int64_t>(pollResult.latencies.size() + sendResult.latencies.size()));
  return true;
}

// --- hold ---

bool runHold(const Options& options, SSL_CTX* ctx, Report& report) {
  // User 1 receives and never fetches until the release; the others send and poll.
  const int users = std::max(options.users, 2);
  std::vector<HttpsClient> userClients = makeClients(ctx, options, users);
  const std::vector<std::string> cookies = loginAll(userClients, options, report);
  if (cookies.empty()) return false;
  const std::string recipient = userName(options, 0);
  // An outer limit for the keeper and the waiters: with a hold of 5 s and a duration of 10 s it
  // lies 75 s ahead, leaving room for the settling time as well.
  const auto runBound = deadlineAfter(options.holdSeconds + options.durationSeconds + 60);

  ProcessWatch watch(options.serverPids);
  std::atomic<bool> released{false};
  std::atomic<int> started{0};
  // One slot per waiter, sized beforehand, so the threads can write without a lock. An empty slot
  // means that the waiter got no valid answer.
  std::vector<std::optional<Clock::time_point>> answeredAt(
      static_cast<std::size_t>(options.waiters));
  std::vector<LoadResult> waitResults(static_cast<std::size_t>(options.waiters));
  LoadResult keeperResult, releaseResult, pollResult;
  double holdElapsed = 0;
  ProcessSample duringHold;
  Clock::time_point releaseAt;
  {
    Workers workers;
    // Keeps the recipient online (any authenticated request does) without fetching messages.
    workers.push_back(std::make_unique<Worker>([&] {
      const std::string request = getRequest("/contacts", cookies[0]);
      // The loop ends soon after the release; the time bound ends it in any case, so that joining
      // the keeper cannot take forever.
      while (!released.load() && Clock::now() < runBound) {
        (void)timedExchange(userClients[0], request, options, kAccepted, true, keeperResult);
        std::this_thread::sleep_for(kPollPeriod);
      }
    }));
    std::this_thread::sleep_for(milliseconds(200));  // the first keeper request is in
    Options waitOptions = options;
    // A held transmit is meant to stay unanswered well beyond an ordinary timeout, so the waiters
    // may wait until the outer limit. The keeper and the polls keep the normal timeout.
    waitOptions.timeout = std::chrono::duration_cast<milliseconds>(runBound - Clock::now());
    for (int w = 0; w < options.waiters; ++w) {
      workers.push_back(std::make_unique<Worker>([&, w] {
        // Each waiter needs its own client, since its exchange stays occupied until the release.
        HttpsClient client(ctx, options.port, options.resume);
        // Cycles through the users other than the recipient: with four users, waiters 0 to 3 send
        // as 1, 2, 3 and 1.
        const int sender = 1 + w % (users - 1);
        const std::string form = "type=synctransmit&target=" + formEncode(recipient) +
                                 "&msgType=0&msgData=w" + std::to_string(w);
        const std::string request = postRequest("/chat", form, cookies[sender]);
        // Counted just before the exchange, so the counter shows that the thread is running, not
        // that the server has received its request. Hence the further wait below.
        started.fetch_add(1);
        const Reply reply =
            timedExchange(client, request, waitOptions, kAccepted, true, waitResults[w]);
        if (reply.failure == Failure::None) answeredAt[w] = Clock::now();
      }));
    }
    // Wait until the server holds them all: its thread count says so when it is watched;
    // otherwise a second after the last waiter started.
    const auto settleBound = Clock::now() + std::chrono::seconds(30);
    // Both settling loops share the 30 s bound. When it passes, the scenario goes on with the
    // waiters it has, and the answered and error counts tell how many there were.
    while (Clock::now() < settleBound && started.load() < options.waiters) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    if (!watch.watching()) std::this_thread::sleep_for(std::chrono::seconds(1));
    // Waits for more threads than waiters, on the understanding that a held transmit occupies a
    // server thread: 100 waiters need a count of at least 101.
    while (watch.watching() && Clock::now() < settleBound &&
           sampleProcesses(options.serverPids).threads <= options.waiters) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    // Polls of the senders while every transmit waits.
    std::vector<HttpsClient> pollClients = makeClients(ctx, options, options.clients);
    std::vector<std::string> requests;
    // Starts at 1 to leave out the recipient, whose poll would fetch the messages and release the
    // waiters early.
    for (int i = 1; i < users; ++i) requests.push_back(getRequest("/newmessages", cookies[i]));
    const auto holdStart = Clock::now();
    pollResult = runLoad(options, pollClients, requests, kMessagesStart, true,
                         deadlineAfter(options.holdSeconds));
    holdElapsed = seconds(Clock::now() - holdStart);
    // Sampled before the release, while the waiters are still pending; afterwards their threads
    // may be gone.
    duringHold = sampleProcesses(options.serverPids);

    // The recipient fetches everything: every waiting transmit may answer now.
    released.store(true);
    // Taken before the fetch is sent, so the release figures include the time of the fetch request
    // itself, with its new connection.
    releaseAt = Clock::now();
    // A fresh client, because the keeper thread may still be in the middle of an exchange on
    // userClients[0].
    HttpsClient fetcher(ctx, options.port, options.resume);
    (void)timedExchange(fetcher, getRequest("/newmessages", cookies[0]), options, kMessagesStart,
                        true, releaseResult);
  }
  watch.stop();

  LoadResult waitResult;
  for (const auto& r : waitResults) waitResult.merge(r);
  std::vector<std::int64_t> release;
  for (const auto& at : answeredAt) {
    // Unanswered waiters are left out. The difference would be negative for a transmit answered
    // before the release, and the summary accepts signed values.
    if (at) release.push_back(micros(*at - releaseAt));
  }
  report.add("waiters", options.waiters);
  report.add("waiters_answered", static_cast<double>(release.size()));
  report.add("waiter_errors", static_cast<double>(waitResult.errors()));
  report.addLatency("release_to_reply", summarize(release));
  report.add("recipient_errors",
             static_cast<double>(keeperResult.errors() + releaseResult.errors()));
  // The poll rate uses the time of the hold phase alone, not the settling or the release.
  addLoadFigures(report, "poll_", pollResult, holdElapsed);
  if (duringHold.ok) {
    report.add("server_threads_during_hold", duringHold.threads);
    report.add("server_rss_during_hold_mib", static_cast<double>(duringHold.rssKiB) / 1024.0);
  }
  report.add("errors", static_cast<double>(waitResult.errors() + pollResult.errors() +
                                           keeperResult.errors() + releaseResult.errors()));
  report.add("requests", static_cast<double>(pollResult.latencies.size() + release.size()));
  // CPU time covers the whole watched span, setup of the waiters included, but is divided by the
  // successful polls alone.
  addServerFigures(report, watch, static_cast<std::int64_t>(pollResult.latencies.size()));
  return true;
}

}  // namespace

// --- relay ---

// A number that follows `"name": ` in a JSON reply; -1 when there is none.
std::int64_t jsonNumber(std::string_view body, std::string_view name) {
  // The key includes the quotes, the colon and one space, so "window" is not found inside a longer
  // name, and a reply with other spacing counts as having no such number.
  const std::string key = "\"" + std::string(name) + "\": ";
  const std::size_t at = body.find(key);
  if (at == std::string_view::npos) return -1;
  std::int64_t value = 0;
  const char* first = body.data() + at + key.size();
  const auto [end, error] = std::from_chars(first, body.data() + body.size(), value);
  // Parsing stops at the first character that is no digit: `"window": 8}` gives 8. Text in place
  // of a number, or a value too large for 64 bits, gives -1, which the caller rejects together
  // with zero.
  return error == std::errc() && end != first ? value : -1;
}

// The parameters travel in the query because the body is the raw chunk. Its length is sent
// explicitly, so the bytes may have any value, zero included.
std::string chunkUpload(const std::string& relay, std::int64_t n, bool last, std::string_view bytes,
                        std::string_view cookie) {
  return "POST /relay?type=chunk&relay=" + relay + "&n=" + std::to_string(n) +
         (last ? "&last=1" : "") +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(bytes.size()) + "\r\nCookie: session=" + std::string(cookie) + "\r\n\r\n" +
         std::string(bytes);
}

// --relays files of --relay-mib MiB at once, each from user 2k+1 to user 2k+2: the sender keeps
// a window of chunk uploads in flight, the recipient downloads the chunks in order. The figures:
// the bytes relayed, and the server's CPU time per 100 MB and peak memory meanwhile.
bool runRelay(const Options& options, SSL_CTX* ctx, Report& report) {
  const int relays = std::max(options.relays, 1);
  // Relay r takes user indexes 2r and 2r + 1, so three relays need six users.
  if (options.users < 2 * relays) {
    report.addText("error", "--users must be at least twice --relays");
    return false;
  }
  std::vector<HttpsClient> clients = makeClients(ctx, options, 2 * relays);
  const std::vector<std::string> cookies = loginAll(clients, options, report);
  if (cookies.empty()) return false;
  const Reply info =
      clients[0].exchange(getRequest("/relay?type=info", cookies[0]), options.timeout);
  // The server dictates chunk size and window. Both must be positive, since they serve as divisor,
  // loop step and vector size below.
  const std::int64_t chunkSize = jsonNumber(info.body, "chunkSize");
  const std::int64_t window = jsonNumber(info.body, "window");
  if (info.body.find("\"enabled\": true") == std::string::npos || chunkSize <= 0 || window <= 0) {
    report.addText("error", "the server does not relay: " + info.body);
    return false;
  }
  // Widened to 64 bits before multiplying: 4096 MiB are 2^32 bytes, more than a 32-bit int can
  // hold.
  const std::int64_t fileBytes = std::int64_t{std::max(options.relayMiB, 1)} * 1024 * 1024;
  // Rounds up: 1 MiB in chunks of 1000000 bytes makes 2 chunks.
  const std::int64_t chunks = (fileBytes + chunkSize - 1) / chunkSize;
  // What a page uploads: the encrypted chunk with its 16-byte tag.
  std::string payload(static_cast<std::size_t>(chunkSize + 16), '\0');
  // The fixed seed gives the same bytes in each run. One payload serves for all chunks and relays,
  // and is only read once the threads have started.
  std::mt19937 random(7);
  for (char& c : payload) c = static_cast<char>(random() & 0xff);

  std::vector<std::string> ids;
  for (int r = 0; r < relays; ++r) {
    const std::string form = "type=open&target=" + formEncode(userName(options, 2 * r + 1)) +
                             "&transfer=" + std::string(32, 'a') +
                             "&size=" + std::to_string(fileBytes);
    // The relays are opened one after another before the clock starts, so opening them is not part
    // of the measured time.
    const Reply opened = clients[static_cast<std::size_t>(2 * r)].exchange(
        postRequest("/relay", form, cookies[2 * r]), options.timeout);
    const std::size_t at = opened.body.find("\"relay\": \"");
    if (at == std::string::npos) {
      report.addText("error", "no relay opened: " + opened.body);
      return false;
    }
    // Ten is the length of the searched text, up to and including the opening quote; the 32
    // characters after it are taken as the identifier.
    ids.push_back(opened.body.substr(at + 10, 32));
  }

  const auto deadline = deadlineAfter(options.durationSeconds);
  // One result per uploader: relay r occupies the entries r * window to r * window + window - 1.
  std::vector<LoadResult> uploads(static_cast<std::size_t>(relays * window));
  std::vector<LoadResult> downloads(static_cast<std::size_t>(relays));
  // Downloaded bytes of the complete chunks, added up by the recipients of the several relays.
  std::atomic<std::int64_t> relayed{0};
  // The server's memory before any chunk: what the relays add is measured over it.
  const ProcessSample idle = sampleProcesses(options.serverPids);
  ProcessWatch watch(options.serverPids);
  const auto start = Clock::now();
  {
    Workers workers;
    for (int r = 0; r < relays; ++r) {
      const std::string& id = ids[static_cast<std::size_t>(r)];
      const std::string& sender = cookies[static_cast<std::size_t>(2 * r)];
      const std::string& recipient = cookies[static_cast<std::size_t>(2 * r + 1)];
      // Chunk n goes from uploader n % window: `window` uploads are in flight at most.
      for (std::int64_t u = 0; u < window; ++u) {
        // The references to result, identifier and cookies are resolved here, on the starting
        // thread, so the bodies need no copy of r. They refer to vector elements that stay in
        // place until the threads are joined.
        LoadResult& result = uploads[static_cast<std::size_t>(r * window + u)];
        workers.push_back(std::make_unique<Worker>([&, u] {
          HttpsClient client(ctx, options.port, options.resume);
          // With a window of 4, uploader 1 sends chunks 1, 5, 9 and so on. It starts the next when
          // the last has been answered, which holds it to one upload in flight.
          for (std::int64_t n = u; n < chunks && Clock::now() < deadline; n += window) {
            const Reply reply =
                timedExchange(client, chunkUpload(id, n, n + 1 == chunks, payload, sender), options,
                              "{\"code\": 0}", true, result);
            // Ends this uploader alone. The chunks it would have sent stay missing, and the
            // failure remains in its result.
            if (reply.failure != Failure::None) return;
          }
        }));
      }
      LoadResult& result = downloads[static_cast<std::size_t>(r)];
      workers.push_back(std::make_unique<Worker>([&] {
        HttpsClient client(ctx, options.port, options.resume);
        // Strictly in order, one chunk at a time, unlike the uploads, which may arrive in any
        // order within the window.
        for (std::int64_t n = 0; n < chunks && Clock::now() < deadline; ++n) {
          const Reply reply = timedExchange(
              client,
              getRequest("/relay?type=chunk&relay=" + id + "&n=" + std::to_string(n), recipient),
              options, {}, false, result);
          if (reply.failure != Failure::None) return;
          // The exchange itself had no text to look for in binary data, so the size is the check:
          // a chunk must come back as long as it was uploaded, tag included.
          if (reply.body.size() != payload.size()) {
            ++result.failures[static_cast<std::size_t>(Failure::Truncated)];
            return;
          }
          relayed += static_cast<std::int64_t>(reply.body.size());
        }
      }));
    }
  }
  const double elapsed = seconds(Clock::now() - start);
  watch.stop();
  // The recipient closes its relay after the watch has stopped. The replies are ignored, as they
  // have no bearing on the figures.
  for (int r = 0; r < relays; ++r) {
    (void)clients[static_cast<std::size_t>(2 * r + 1)].exchange(
        postRequest("/relay", "type=close&relay=" + ids[static_cast<std::size_t>(r)],
                    cookies[static_cast<std::size_t>(2 * r + 1)]),
        options.timeout);
  }
  LoadResult all;
  for (const auto& u : uploads) all.merge(u);
  for (const auto& d : downloads) all.merge(d);
  // Decimal megabytes, while the file size is given in MiB and memory is reported in MiB.
  const double megabytes = static_cast<double>(relayed.load()) / 1e6;
  report.add("relays", relays);
  report.add("chunk_bytes", static_cast<double>(chunkSize));
  report.add("window", static_cast<double>(window));
  report.add("relayed_mb", megabytes);
  report.add("relayed_mb_per_s", elapsed > 0 ? megabytes / elapsed : 0);
  // Compares with whole payloads, so the tags count on both sides. It is 1 only when each relay
  // delivered its last chunk; a deadline or an error leaves it at 0.
  report.add("complete",
             relayed.load() == static_cast<std::int64_t>(payload.size()) * chunks * relays ? 1 : 0);
  addLoadFigures(report, "", all, elapsed);
  report.addText("tls", all.protocol);
  addServerFigures(report, watch, static_cast<std::int64_t>(all.latencies.size()));
  if (watch.watching() && watch.measured() && idle.ok) {
    report.add("server_idle_rss_mib", static_cast<double>(idle.rssKiB) / 1024.0);
    // The peak less the sample taken with the relays open but no chunk sent, which leaves the
    // memory added by the transfer.
    report.add("server_rss_over_idle_mib",
               static_cast<double>(watch.peakRssKiB() - idle.rssKiB) / 1024.0);
    // For example, 3 s of CPU time for 600 MB give 0.5.
    if (megabytes > 0) report.add("server_cpu_s_per_100mb", watch.cpuSeconds() * 100.0 / megabytes);
  }
  return true;
}

// --- idle connections ---

// What a slow client has sent when it stalls: the request line and a header, not the blank line
// that ends the head. The server keeps what arrived, so this is the dearer kind of idle connection
// (one that sends nothing at all is measured with --silent).
constexpr std::string_view kPartialHead = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
// Open descriptors the generator needs beside the held connections.
constexpr long long kOwnDescriptors = 64;

void addIdleMemory(Report& report, const std::string& name, const ProcessSample& sample,
                   const ProcessSample& before) {
  // Both samples must have succeeded, since the difference would mean nothing otherwise; the
  // fields are then absent rather than zero.
  if (!sample.ok || !before.ok) return;
  report.add(name + "_rss_mib", static_cast<double>(sample.rssKiB) / 1024.0);
  report.add(name + "_rss_over_idle_mib",
             static_cast<double>(sample.rssKiB - before.rssKiB) / 1024.0);
  report.add(name + "_threads", sample.threads);
}

// Opens --idle connections that complete their handshake and then stall, waits --hold seconds,
// reads the server's memory, then times --logins full logins (handshake and POST /login) from a
// fresh client each while they are held.
bool runIdle(const Options& options, SSL_CTX* ctx, Report& report) {
  // Raised before anything is opened, because each held connection takes a descriptor in this
  // process.
  const long long files = raiseOwnOpenFileLimit();
  report.add("open_file_limit", static_cast<double>(files));
  // With 1000 idle connections the limit must be at least 1064. A negative limit skips the check.
  if (files >= 0 && options.idleConnections + kOwnDescriptors > files) {
    report.addText("error", "the open-file limit is below --idle");
    return false;
  }
  const ProcessSample before = sampleProcesses(options.serverPids);
  // The sample serves as its own baseline, so this first set shows an increase of 0 and has the
  // same fields as the later ones.
  addIdleMemory(report, "server_before", before, before);

  HeldConnections held(
      ctx, {options.port, options.sources,
            options.silentIdle ? std::string() : std::string(kPartialHead), options.timeout});
  const auto start = Clock::now();
  const auto deadline = deadlineAfter(options.durationSeconds);
  // Failed attempts count toward the target, so a server that refuses connections ends the loop
  // instead of prolonging it. The deadline covers attempts that are merely slow.
  while (held.held() + held.failures() < static_cast<std::size_t>(options.idleConnections) &&
         Clock::now() < deadline) {
    (void)held.openOne();
  }
  report.add("idle_opened", static_cast<double>(held.held()));
  report.add("idle_open_failures", static_cast<double>(held.failures()));
  report.add("idle_open_s", seconds(Clock::now() - start));
  // The hold comes before the sample, so the memory read is that of connections which have been
  // idle for a while.
  std::this_thread::sleep_for(std::chrono::duration<double>(options.holdSeconds));
  addIdleMemory(report, "server_held", sampleProcesses(options.serverPids), before);

  const std::string form =
      "login=" + formEncode(userName(options, 0)) + "&password=" + formEncode(options.password);
  LoadResult logins;
  for (int i = 0; i < options.logins; ++i) {
    // The pause separates the logins, so that each is timed by itself and not as part of a burst.
    if (i > 0) std::this_thread::sleep_for(milliseconds(200));
    // A new client with resumption off, so that each login pays for a full handshake whatever
    // --resume says.
    HttpsClient fresh(ctx, options.port, false);
    const auto begin = Clock::now();
    Reply reply = fresh.exchange(postRequest("/login", form), options.timeout);
    const auto took = Clock::now() - begin;
    // The same test as in login(): a reply without a session cookie is a failed login even if the
    // exchange succeeded, and it must be marked before it is counted.
    if (reply.failure == Failure::None &&
        !headerValue(reply.head, "Set-Cookie").starts_with("session=")) {
      reply.failure = Failure::Status;
    }
    logins.count(reply, took);
  }
  // Asked after the logins, so connections the server dropped in the meantime are included.
  const std::size_t closed = held.closedByServer();
  addIdleMemory(report, "server_after_logins", sampleProcesses(options.serverPids), before);
  report.add("idle_closed_by_server", static_cast<double>(closed));
  report.add("requests", static_cast<double>(logins.latencies.size()));
  // A connection that could not be opened or did not stay open is an error here, because the
  // figures are meant for the full number of idle connections.
  report.add("errors", static_cast<double>(logins.errors() +
                                           static_cast<std::int64_t>(held.failures() + closed)));
  report.addLatency("login", summarize(logins.latencies));
  return true;
}

// Returns false when a scenario could not be set up, with the reason under "error" in the report.
// Failed requests during the measurement do not change the result; they appear in the error
// counts.
bool runScenario(const Options& options, Report& report) {
  // The descriptive fields are added first, so even a run that fails at once says which scenario
  // and settings it was.
  report.addText("scenario", options.scenario);
  if (!options.label.empty()) report.addText("label", options.label);
  report.addText("handshakes", options.resume ? "resumed" : "full");
  report.add("clients", options.clients);
  // Owns the context for the whole run. The scenarios borrow the raw pointer, and their clients
  // and threads are gone when they return.
  const ClientContextPtr ctx = makeClientContext(options.maxTLSVersion);
  if (!ctx) {
    report.addText("error", "no TLS client context");
    return false;
  }
  if (options.scenario == "page") return runPage(options, ctx.get(), report);
  if (options.scenario == "poll") return runPoll(options, ctx.get(), report);
  if (options.scenario == "transmit") return runTransmit(options, ctx.get(), report);
  if (options.scenario == "chat") return runChat(options, ctx.get(), report);
  if (options.scenario == "hold") return runHold(options, ctx.get(), report);
  if (options.scenario == "users") return runUsers(options, ctx.get(), report);
  if (options.scenario == "relay") return runRelay(options, ctx.get(), report);
  if (options.scenario == "idle") return runIdle(options, ctx.get(), report);
  report.addText("error", "unknown scenario " + options.scenario);
  return false;
}

}  // namespace tilara::bench
