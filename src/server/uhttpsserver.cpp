// The listener and connection threads: the listening socket, the TLS settings and handshake,
// reading one request, and framing the dispatcher's reply as HTTP/1.0.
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
// only to close it. A connection may hold a second one while it reads a static file.
constexpr long long kDescriptorReserve = 16;
constexpr long long kDescriptorsPerConnection = 2;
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

// --- TTCPHttpThrd ---

TTCPHttpThrd::TTCPHttpThrd(TTCPBlockSocket sock, std::shared_ptr<const TWebServerConfig> config,
                           TChatApp& app, std::shared_ptr<TTLSContextSource> tlsContexts,
                           std::shared_ptr<TStaticFileCache> staticFiles,
                           std::optional<TConnectionLimits::TSlot> slot)
    : slot_(std::move(slot)),
      started_(std::chrono::steady_clock::now()),
      Sock(std::move(sock)),
      Exchange(std::move(config), app, std::move(staticFiles)),
      app_(app),
      tlsContexts_(std::move(tlsContexts)) {}

void TTCPHttpThrd::Execute() {
  try {
    exchange();
  } catch (...) {
    // The request is abandoned: no reply (or what was sent so far); the connection closes.
  }
  // A client that has sent its whole request sends nothing more before it has read the reply:
  // the close waits for it only when the request was cut short.
  Sock.closeSocket(requestRead_ ? 0 : kCloseDrainMs);
}

void TTCPHttpThrd::setDeadline(std::chrono::steady_clock::time_point from, int ms) {
  deadline_ = ms > 0 ? TDeadline(from + std::chrono::milliseconds(ms)) : std::nullopt;
  Sock.setDeadline(deadline_);
}

void TTCPHttpThrd::noteDeadline(TSocketStatus status, const char* what) const {
  if (status == TSocketStatus::TimedOut && deadline_ &&
      std::chrono::steady_clock::now() >= *deadline_) {
    writeDebugLog(std::string("Connection closed: ") + what + " not complete by its deadline");
  }
}

bool TTCPHttpThrd::sslAccept() {
  const TWebServerConfig& config = Exchange.Config;
  const TTLSSettings settings = connectionTLSSettings(config);
  try {
    const SSLCtxPtr ctx = tlsContexts_->get(settings);
    const bool accepted = Sock.sslAcceptConnection(ctx.get(), config.ReceiveTimeout);
    const TSSLOpenSSL& ssl = Sock.SSL();
    if (!accepted || ssl.LastError != 0) {
      writeDebugLog(sslErrorLine(accepted, ssl.LastError, ssl.LastErrorDesc));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    writeDebugLog(std::string("SSL exception: ") + e.what());
    return false;
  }
}

void TTCPHttpThrd::sendBadRequest() {
  setDeadline(std::chrono::steady_clock::now(), Exchange.Config.RequestTimeout);
  (void)Sock.sendBuffer(kBadRequestReply, Exchange.Config.ReceiveTimeout);
}

void TTCPHttpThrd::exchange() {
  writeDebugLog("Thread execute started");
  const TWebServerConfig& config = Exchange.Config;
  setDeadline(started_, config.RequestHeadTimeout);
  if (!sslAccept()) return;

  const int timeout = config.ReceiveTimeout;
  // The request line and the header lines, each with its CR LF, share this budget.
  std::size_t headLeft = static_cast<std::size_t>(std::max(config.MaxRequestHeaderSize, 0));
  std::string line;
  auto readHeadLine = [&]() -> TSocketStatus {
    const TSocketStatus status = Sock.recvLine(line, timeout, headLeft);
    if (status == TSocketStatus::Ok) headLeft -= line.size() + 2;
    return status;
  };

  TSocketStatus status = readHeadLine();
  if (status == TSocketStatus::TooLong) return sendBadRequest();
  noteDeadline(status, "request head");
  if (status != TSocketStatus::Ok || line.empty()) return;
  // The head's rules live in the framing, which takes the lines as the bytes they came in.
  TRequestFraming framing(std::numeric_limits<std::size_t>::max(), config.MaxRequestBodySize);
  const auto feedLine = [&framing, &line] {
    line.append("\r\n");
    return framing.feed(line);
  };
  TRequestFraming::TStep step = feedLine();
  if (step == TRequestFraming::TStep::BadRequest) return sendBadRequest();
  if (step == TRequestFraming::TStep::Drop) return;
  while (!framing.readingBody() && step == TRequestFraming::TStep::NeedMore) {
    status = readHeadLine();
    if (status == TSocketStatus::TooLong) return sendBadRequest();
    noteDeadline(status, "request head");
    if (status != TSocketStatus::Ok) return;
    step = feedLine();
  }
  if (step == TRequestFraming::TStep::BadRequest) return sendBadRequest();
  Exchange.Headers = std::move(framing.headerLines());
  const bool hasBody = framing.readingBody();
  (void)Exchange.RequestHeaders.loadFromLines(Exchange.Headers);
  Exchange.ClientAddress = Sock.peerAddress();
  Exchange.InputData.clear();
  if (hasBody) {
    setDeadline(started_, config.RequestTimeout);
    status = Sock.recvBuffer(Exchange.InputData, framing.bodyLeft(), timeout);
    noteDeadline(status, "request body");
    if (status != TSocketStatus::Ok) return;
  }
  requestRead_ = true;

  Exchange.OutputData.clear();
  Exchange.ClientGone = [fd = Sock.socket()] { return peerHasClosed(fd); };
  const int code = Exchange.processHTTPRequest(framing.method(), framing.uri());
  if (debugLogEnabled()) writeDebugLog("Result code " + std::to_string(code));
  sendResponse(code);
}

void TTCPHttpThrd::sendResponse(int code) {
  // The status line, the header lines and a small body leave in one write (with the TLS session
  // ticket before them and the close notification after them): the same bytes as a write per
  // line and one for the body, at a fraction of the cost in TLS records and system calls.
  std::string reply = replyHead(code, Exchange.Headers, Exchange.OutputData.size(), app_.clock());
  const std::string& body = Exchange.OutputData;
  const bool joined = body.size() <= kJoinedReplyLimit;
  if (joined) reply.append(body);
  // A client that does not read its reply holds it no longer than RequestTimeout.
  setDeadline(std::chrono::steady_clock::now(), Exchange.Config.RequestTimeout);
  const int timeout = Exchange.Config.ReceiveTimeout;
  // A send may fail without losing this line; one write cannot tell a failure in the head from
  // one in the body, so every send is followed by it.
  if (joined) {
    (void)Sock.sendLastBuffer(reply, timeout);
  } else if (Sock.sendBuffer(reply, timeout)) {
    (void)Sock.sendLastBuffer(body, timeout);
  }
  writeDebugLog("Thread execute ended");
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

  // A wait without bound would keep the stop waiting for ever.
  TConnectionThreads::TOptions options;
  options.acceptStepMs = Config.CanReadTimeout > 0 ? Config.CanReadTimeout : 1000;
  // Bound and listening before the start returns, so that a port in use fails the start. The
  // resolver would take a number past 65535 modulo 65536, so such a port is refused here.
  const bool portValid = Config.BindPort >= 0 && Config.BindPort <= kHighestPort;
  TTCPBlockSocket listener;
  const bool listening = portValid &&
                         listener.bind(Config.BindAddress, std::to_string(Config.BindPort)) &&
                         listener.setLinger(Config.LingerEnable, Config.LingerTimeout) &&
                         listener.listen() && listener.setSharedAccept(options.acceptStepMs);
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

  if (Config.EventLoop) {
    loops_ = std::make_unique<TLoopServer>(std::move(listener),
                                           std::make_shared<const TWebServerConfig>(Config), app,
                                           limits_, connections_, TLoopServer::TOptions{});
    return;
  }
  // What a connection needs outlives this object: connections that run go on after a stop.
  auto serve = [config = std::make_shared<const TWebServerConfig>(Config), &app,
                tlsContexts = std::make_shared<TTLSContextSource>(Config.TLSContextPerConnection),
                staticFiles = std::make_shared<TStaticFileCache>()](
                   TTCPBlockSocket connection, TConnectionThreads::TSlot slot) {
    // The connection's ticket, taken at its accept, is given back after this returns, once the
    // connection's state is gone: whoever waits for the count may then destroy the chat
    // application. A failed accept still gets its exchange, whose handshake then fails and says
    // so in the log.
    TTCPHttpThrd(std::move(connection), config, app, tlsContexts, staticFiles, std::move(slot))
        .Execute();
  };
  threads_ = std::make_unique<TConnectionThreads>(
      std::move(listener), options, std::move(serve),
      [](const std::string& line) { writeDebugLog(line); }, limits_, connections_);
}

TTCPHttpDaemon::~TTCPHttpDaemon() = default;

}  // namespace tilara
