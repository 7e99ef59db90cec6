// The listener: the listening socket and its connection budget, the Date header and
// OPENSSL_CONF; the connections themselves are served on the event loops (loopserver).
#include "server/uhttpsserver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "http/requestframing.h"
#include "server/debuglog.h"
#include "server/exchangeframe.h"

namespace tilara {

namespace {

constexpr int kHighestPort = 65535;
// Descriptors kept free of connections, for the files a request or a start opens (the debug log,
// the session file and its folder, static files, the TLS files) and for accepting a connection
// only to close it. Those files are opened and closed within one task of the blocking pool, so
// their number is bounded by its threads, not by the connections: a connection holds its socket
// and nothing else.
constexpr long long kDescriptorReserve = 16;
constexpr long long kDescriptorsPerConnection = 1;
// MaxConnections, or fewer when the open-file limit (raised to the hard one first) would run out
// before: the listener then stops accepting while descriptors are still left, instead of failing
// accepts in a loop.
int connectionBudget(int maxConnections) {
  const long long files = raiseOpenFileLimit();
  const int open = openFileCount();
  if (files < 0 || open < 0) return maxConnections;
  const long long room = (files - open - kDescriptorReserve) / kDescriptorsPerConnection;
  return static_cast<int>(std::clamp<long long>(room, 1, std::max(maxConnections, 1)));
}

}  // namespace

// --- Date header ---

std::string dateHeaderValue(TDateTime local, int utcOffsetMinutes) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const TDateParts p = decodeDateTime(local);
  const int offset = utcOffsetMinutes < 0 ? -utcOffsetMinutes : utcOffsetMinutes;
  // Put together by hand: once per reply, where a formatted print cost a microsecond.
  std::string text;
  text.reserve(32);
  const auto digits = [&text](int value, int width) {
    char reversed[12];
    int n = 0;
    do {
      reversed[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < 11);
    while (n < width) reversed[n++] = '0';
    while (n > 0) text.push_back(reversed[--n]);
  };
  text.append(kDays[p.weekday]).append(", ");
  digits(p.day, 1);
  text.append(" ").append(kMonths[p.month - 1]).append(" ");
  digits(p.year, 4);
  text.push_back(' ');
  digits(p.hour, 2);
  text.push_back(':');
  digits(p.minute, 2);
  text.push_back(':');
  digits(p.second, 2);
  text.append(utcOffsetMinutes < 0 ? " -" : " +");
  digits(offset / 60, 2);
  digits(offset % 60, 2);
  return text;
}

// --- OPENSSL_CONF ---

void prepareOpenSSLConf(const std::string& value) {
  static constexpr std::string_view kName = "OPENSSL_CONF";
  for (const std::string& entry : environmentEntries()) {
    const std::string_view variable(entry);
    const auto equals = variable.find('=');
    // Set and not empty, in any letter case: kept.
    if (equals == kName.size() && startsWithIgnoringCase(variable, kName) &&
        equals + 1 < variable.size()) {
      return;
    }
  }
  setEnvironmentVariable(std::string(kName), value);
}

// --- TTCPHttpDaemon ---

TTCPHttpDaemon::TTCPHttpDaemon(TWebServerConfig config, TChatApp& app,
                               std::shared_ptr<TConnectionCount> connections)
    : Config(std::move(config)),
      connections_(connections ? std::move(connections) : std::make_shared<TConnectionCount>()),
      limits_(std::make_shared<TConnectionLimits>(connectionBudget(Config.MaxConnections),
                                                  Config.MaxConnectionsPerAddress)) {
  setDebugLogEnabled(Config.DebugMode);
  setDebugLogFolder(Config.BaseDir);
  prepareOpenSSLConf(Config.OpenSSLConfigFile);

  // Bound and listening before the start returns, so that a port in use fails the start. The
  // resolver would take a number past 65535 modulo 65536, so such a port is refused here.
  const bool portValid = Config.BindPort >= 0 && Config.BindPort <= kHighestPort;
  TListener listener;
  const bool listening =
      portValid && listener.bind(Config.BindAddress, std::to_string(Config.BindPort)) &&
      listener.setLinger(Config.LingerEnable, Config.LingerTimeout) && listener.listen();
  if (!listening) {
    const std::string message =
        "Cannot listen on " + Config.BindAddress + ":" + std::to_string(Config.BindPort) + ": " +
        (portValid ? listener.lastErrorDesc()
                   : "BindPort must be 1 to 65535, or 0 for a port the system chooses");
    writeDebugLog(message);
    throw std::runtime_error(message);
  }
  port_ = listener.localPort();
  if (limits_->total() < Config.MaxConnections) {
    writeDebugLog("Connections held at once: " + std::to_string(limits_->total()) +
                  ", fewer than MaxConnections, for the open-file limit");
  }

  loops_ = std::make_unique<TLoopServer>(std::move(listener),
                                         std::make_shared<const TWebServerConfig>(Config), app,
                                         limits_, connections_, TLoopServer::TOptions{});
}

TTCPHttpDaemon::~TTCPHttpDaemon() = default;

}  // namespace tilara
