// tilara-bench: the load generator. Parses the command line, runs one scenario against a server on
// 127.0.0.1 and prints its figures (and writes them as JSON when asked).
#include <openssl/ssl.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "report.h"
#include "scenarios.h"

namespace {

using tilara::bench::Options;

constexpr const char* kUsage = R"(usage: tilara-bench --port N [options]
  --scenario page|poll|transmit|chat|hold|users|relay|idle   what to run (default page)
      page: GET --path on a new connection per request
      poll: log in once per client (or --sessions times in all), then GET /newmessages with
            the cookies, each client taking its share of the sessions in turn
      transmit: log in once per client, then each client sends asynctransmit messages to the
            next user as fast as the replies come (nobody fetches them)
      chat: --users users poll once a second; --senders of them send asynctransmit and
            synctransmit messages in turn to the others
      hold: --waiters synchronous transmits wait for a recipient who does not fetch, while
            --clients poll for --hold seconds; then the recipient fetches them all
      users: --users users each poll /newmessages once a second (the latency of a poll)
      relay: --relays files of --relay-mib MiB relayed at once through the server, each from
            user 2k+1 to user 2k+2 (--users at least twice --relays): the server's CPU time
            per 100 MB and its peak memory meanwhile
      idle: --idle connections complete their handshake, send a partial head (nothing with
            --silent) and stall, from --sources addresses; after --hold seconds the server's
            memory, then --logins full logins timed from a fresh client while they are held
  --wait S             chat and users: each user keeps a waiting poll (/newmessages?wait=S, 1 to
                       30) open instead of polling once a second; --timeout must exceed S
  --write-messages FILE --messages N   instead of a run: write a database/messages file of N
                       delivered messages among the --users users, to start a server with
  --idle N --sources K --logins L --silent   idle: connections held (default 1000, at most
                       100000, bounded also by --duration), source addresses 127.0.0.1..K
                       (default 1, at most 250), logins timed (default 5, at most 100)
  --clients N          concurrent connections (default 8)
  --duration S         time bound of the load in seconds (default 5, at most 600)
  --requests N         count bound of the load (default 1000000)
  --resume | --no-resume   offer the previous TLS session on each new connection (default resume)
  --tls12              offer TLS 1.2 at most (default: TLS 1.3 when the server speaks it)
  --path P             page scenario's path (default /login)
  --user-prefix P --users N --password W   accounts P1..PN, all with password W (default bench, 16)
  --sessions N         poll: sessions to log in (session k as user k % --users; default --clients)
  --cookie-file FILE   poll: take the sessions' cookies from FILE when it has them; else log them
                       in and write them to it (runs in turn then poll the same sessions)
  --senders N          chat: users that send (default 4)
  --send-interval MS   chat: mean pause between one sender's messages (default 1000)
  --waiters N          hold: waiting synchronous transmits (default 1000)
  --hold S             hold: seconds of polling while they wait (default 10, at most 80)
  --timeout MS         bound of each connect, handshake and read wait (default 10000)
  --server-pid P[,P..] server processes to measure (CPU time, memory, threads)
  --label TEXT         a name for the run, printed with its figures
  --json FILE          also append the figures to FILE as one JSON object
Connects to 127.0.0.1 only. Exits 1 when the run failed to start, had errors or served nothing.
)";

// What the command line asks beside the scenario's options.
struct Command {
  // Empty means that the figures are only printed.
  std::string jsonFile;
  std::string messagesFile;  // write a message file instead of running
  // Used only together with messagesFile; left at 0, it produces an empty file.
  long long messages = 0;
};

// Fills both structures from left to right, so a repeated option overrides the earlier one, except
// --server-pid, which adds to its list. Problems are thrown: invalid_argument from the checks
// here, and the exceptions of std::stoi and its relatives for text that is no number or out of
// range. The range checks come after the loop, so the order of the options does not matter.
bool parseArguments(int argc, char** argv, Options& options, Command& command) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Captures i by reference and moves it on to the value, so the loop's own increment then lands
    // on the next option. An option at the end of the line has no value to take and throws.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--port")
      options.port = std::stoi(value());
    else if (arg == "--scenario")
      options.scenario = value();
    else if (arg == "--clients")
      options.clients = std::stoi(value());
    else if (arg == "--duration")
      options.durationSeconds = std::stod(value());
    else if (arg == "--requests")
      options.maxRequests = std::stoll(value());
    else if (arg == "--resume")
      options.resume = true;
    else if (arg == "--no-resume")
      options.resume = false;
    else if (arg == "--path")
      options.path = value();
    else if (arg == "--tls12")
      options.maxTLSVersion = TLS1_2_VERSION;
    else if (arg == "--user-prefix")
      options.userPrefix = value();
    else if (arg == "--users")
      options.users = std::stoi(value());
    else if (arg == "--password")
      options.password = value();
    else if (arg == "--cookie-file")
      options.cookieFile = value();
    else if (arg == "--sessions")
      options.sessions = std::stoi(value());
    else if (arg == "--senders")
      options.senders = std::stoi(value());
    else if (arg == "--send-interval")
      options.sendIntervalMs = std::stoi(value());
    else if (arg == "--wait")
      options.pollWaitSeconds = std::stoi(value());
    else if (arg == "--relays")
      options.relays = std::stoi(value());
    else if (arg == "--relay-mib")
      options.relayMiB = std::stoi(value());
    else if (arg == "--waiters")
      options.waiters = std::stoi(value());
    else if (arg == "--idle")
      options.idleConnections = std::stoi(value());
    else if (arg == "--sources")
      options.sources = std::stoi(value());
    else if (arg == "--logins")
      options.logins = std::stoi(value());
    else if (arg == "--silent")
      options.silentIdle = true;
    else if (arg == "--hold")
      options.holdSeconds = std::stod(value());
    else if (arg == "--timeout")
      options.timeout = std::chrono::milliseconds(std::stoi(value()));
    else if (arg == "--label")
      options.label = value();
    else if (arg == "--json")
      command.jsonFile = value();
    else if (arg == "--write-messages")
      command.messagesFile = value();
    else if (arg == "--messages")
      command.messages = std::stoll(value());
    else if (arg == "--server-pid") {
      std::istringstream list(value());
      // Empty items are skipped: "12,,34" adds 12 and 34.
      for (std::string pid; std::getline(list, pid, ',');) {
        if (!pid.empty()) options.serverPids.push_back(std::stoi(pid));
      }
    } else {
      // Refusing an unknown option keeps a misspelt one from quietly measuring the defaults.
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  // Writing a message file needs no server, so this branch checks only the count and the users and
  // returns before --port is demanded.
  if (!command.messagesFile.empty()) {
    // writeMessages divides by the number of users, so 0 must not get past this check.
    if (command.messages < 0 || command.messages > 100'000'000 || options.users < 1) {
      throw std::invalid_argument("bad --messages or --users");
    }
    return true;
  }
  // Every bound is finite: the run always ends by itself.
  if (options.port <= 0 || options.port > 65535) throw std::invalid_argument("--port is required");
  if (options.clients < 1 || options.clients > 4096) throw std::invalid_argument("bad --clients");
  // 0 is allowed because it stands for the default, as many sessions as clients.
  if (options.sessions < 0 || options.sessions > 100'000)
    throw std::invalid_argument("bad --sessions");
  // Written as a negated range so that "nan", which std::stod accepts, is refused too: every
  // comparison with it is false, so the range test fails. Testing for "<= 0 || > 600" would let it
  // through.
  if (!(options.durationSeconds > 0 && options.durationSeconds <= 600)) {
    throw std::invalid_argument("--duration must be in (0, 600]");
  }
  // The same negated form as for --duration, again to refuse a value that is not a number.
  if (!(options.holdSeconds > 0 && options.holdSeconds <= 80)) {
    throw std::invalid_argument("--hold must be in (0, 80]: a waiting transmit ends by itself");
  }
  // The limit of 250 sources keeps the last octet of 127.0.0.K within one byte, since
  // connectLoopback adds the octet to the address as a plain number.
  if (options.idleConnections < 1 || options.idleConnections > 100000 || options.sources < 1 ||
      options.sources > 250 || options.logins < 1 || options.logins > 100) {
    throw std::invalid_argument("bad --idle, --sources or --logins");
  }
  if (options.maxRequests < 1) throw std::invalid_argument("bad --requests");
  if (options.users < 1 || options.waiters < 0 || options.waiters > 10000 ||
      options.sendIntervalMs < 2 || options.timeout.count() < 1) {
    throw std::invalid_argument("bad --users, --waiters, --send-interval or --timeout");
  }
  return true;
}

// The message file that a server loads at its start: seven lines per message (identifier, time,
// sender, recipient, delivered, type, text). All are delivered, so a poll finds nothing new in
// them, however many there are; each user sends to the next.
bool writeMessages(const std::string& path, long long count, const Options& options) {
  // Replaces an existing file instead of adding to it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  char id[33];
  // Testing the stream in the condition ends the loop at the first failed write, for instance on a
  // full disk, instead of formatting the remaining messages for nothing.
  for (long long i = 0; i < count && out; ++i) {
    // Zero-based here, while the account names count from 1. With 16 users, message 0 goes from
    // user 1 to user 2, and message 15 from user 16 back to user 1. A single user sends to itself.
    const long long sender = i % options.users;
    // 32 hex digits and the terminator fill the 33 bytes exactly. Counting from 1 gives each
    // message its own identifier and leaves the all-zero one unused.
    std::snprintf(id, sizeof id, "%032llx", static_cast<unsigned long long>(i) + 1);
    // The integer division gives a hundred messages in a row the same time: 0 to 99 share the
    // first, 100 starts the next. The times therefore do not decrease through the file.
    out << id << '\n'
        << 1700000000 + i / 100 << '\n'
        << options.userPrefix << sender + 1 << '\n'
        << options.userPrefix << (sender + 1) % options.users + 1 << '\n'
        << "1\n0\nstored message " << i << '\n';
  }
  // Closing writes out what is still buffered, so the stream has to be tested after it to catch an
  // error that appears only then.
  out.close();
  return static_cast<bool>(out);
}

// A text search, not a JSON parser: it takes the first place where the quoted name is followed by
// a colon and exactly one space, and atof reads up to the first character that is not part of a
// number. From "errors": 3, it returns 3. A name that is not found gives 0, which main depends on
// when it chooses the exit code.
double field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\": ";
  const auto at = json.find(key);
  return at == std::string::npos ? 0 : std::atof(json.c_str() + at + key.size());
}

}  // namespace

// Either writes a message file or runs one scenario, and tells the caller the outcome by the exit
// code: 0 for success or help, 2 for a bad command line, 1 for a file that could not be written or
// a run that failed.
int main(int argc, char** argv) {
  Options options;
  Command command;
  try {
    // Help is recognised only as the first argument; in a later place it reaches parseArguments
    // and is refused as unknown.
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
      std::cout << kUsage;
      return 0;
    }
    parseArguments(argc, argv, options, command);
  } catch (const std::exception& e) {
    std::cerr << "tilara-bench: " << e.what() << "\n" << kUsage;
    return 2;
  }
  // Ends here in both cases, so no scenario runs after a message file.
  if (!command.messagesFile.empty()) {
    if (writeMessages(command.messagesFile, command.messages, options)) return 0;
    std::cerr << "tilara-bench: cannot write " << command.messagesFile << "\n";
    return 1;
  }
  // A server that closes early must show up as an error, not end the generator.
  ::signal(SIGPIPE, SIG_IGN);

  tilara::bench::Report report;
  const bool ran = tilara::bench::runScenario(options, report);
  // Printed even when the scenario failed to start, so that whatever the report holds is still
  // seen; the result is looked at only at the end.
  report.printText(std::cout);
  // Built even without --json, because the exit code below is read from this text.
  std::ostringstream json;
  report.printJSON(json);
  if (!command.jsonFile.empty()) {
    // Appending lets several runs collect in one file, one object after the other.
    std::ofstream out(command.jsonFile, std::ios::app);
    out << json.str();
    if (!out) {
      std::cerr << "tilara-bench: cannot write " << command.jsonFile << "\n";
      return 1;
    }
  }
  if (!ran) return 1;
  // Any error fails the run, and so does a count of zero requests. A report without a "requests"
  // figure reads as 0 and fails as well, whereas a missing "errors" figure counts as no errors.
  if (field(json.str(), "errors") > 0 || field(json.str(), "requests") <= 0) return 1;
  return 0;
}
