// The listener and connection threads: the listening socket, the TLS settings and handshake,
// reading one request, and framing the dispatcher's reply as HTTP/1.0.
#include "server/uhttpsserver.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "server/debuglog.h"

extern char** environ;

namespace tilara {

namespace {

// How long a connection that may still receive input reads and drops it before it closes, so
// that unread input does not turn the close into a reset that could cut off the reply.
constexpr int kCloseDrainMs = 1000;
constexpr int kHighestPort = 65535;
// Descriptors kept free of connections, for the files a request or a start opens (the debug log,
// the session file and its folder, static files, the TLS files) and for accepting a connection
// only to close it. A connection may hold a second one while it reads a static file.
constexpr long long kDescriptorReserve = 16;
constexpr long long kDescriptorsPerConnection = 2;
// Bodies up to this size go out in the same write as the head; a larger one is sent from where
// it lies, rather than copied once more behind the head.
constexpr std::size_t kJoinedReplyLimit = 16 * 1024;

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

constexpr std::string_view kBadRequest =
    "HTTP/1.0 400 Bad Request\r\n\r\n<html><h1>Bad Request</h1></html>";
static_assert(kBadRequest.size() == 61);

char upperAZ(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view upperPrefix) {
  if (text.size() < upperPrefix.size()) return false;
  for (std::size_t i = 0; i < upperPrefix.size(); ++i) {
    if (upperAZ(text[i]) != upperPrefix[i]) return false;
  }
  return true;
}

std::string_view trimSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The text before the first space (all of it when there is none), trimmed; `rest` receives the
// trimmed text after that space.
std::string_view cutToken(std::string_view text, std::string_view& rest) {
  const auto space = text.find(' ');
  rest = space == std::string_view::npos ? std::string_view{} : trimSpaces(text.substr(space + 1));
  return trimSpaces(text.substr(0, space));
}

// A decimal integer with an optional sign that fits 32 bits, or -1.
long long parseDeclaredLength(std::string_view text) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  if (i == text.size()) return -1;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(std::numeric_limits<std::int32_t>::max()) + 1) return -1;
  }
  value = negative ? -value : value;
  if (value > std::numeric_limits<std::int32_t>::max()) return -1;
  return value;
}

// The value of a Content-Length line: the text after its first space, the whole line when it has
// none (which never converts, so "Content-Length:5" declares nothing).
long long declaredLength(const std::string& line) {
  const auto space = line.find(' ');
  return parseDeclaredLength(space == std::string::npos ? std::string_view(line)
                                                        : std::string_view(line).substr(space + 1));
}

}  // namespace

// --- TConnectionCount ---

TConnectionCount::TTicket::TTicket(std::shared_ptr<TConnectionCount> count)
    : count_(std::move(count)) {
  std::lock_guard lock(count_->mutex_);
  ++count_->running_;
}

TConnectionCount::TTicket::~TTicket() {
  if (!count_) return;
  std::lock_guard lock(count_->mutex_);
  if (--count_->running_ == 0) count_->idle_.notify_all();
}

int TConnectionCount::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool TConnectionCount::waitIdle(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, bound, [this] { return running_ == 0; });
}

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
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const auto equals = variable.find('=');
    // Set and not empty, in any letter case: kept.
    if (equals == kName.size() && startsWithIgnoringCase(variable, kName) &&
        equals + 1 < variable.size()) {
      return;
    }
  }
  ::setenv(std::string(kName).c_str(), value.c_str(), 1);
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

std::string TTCPHttpThrd::resolveFileName(const std::string& name) const {
  if (name.find_first_of("/\\") != std::string::npos) return name;
  return Exchange.Config.BaseDir + name;
}

bool TTCPHttpThrd::sslAccept() {
  const TWebServerConfig& config = Exchange.Config;
  TTLSSettings settings;
  settings.CAFile = resolveFileName(config.CACertificateFile);
  settings.CertificateFile = resolveFileName(config.CertificateFile);
  settings.PrivateKeyFile = resolveFileName(config.PrivateKeyFile);
  settings.KeyPassword = config.PrivateKeyPassword;
  if (debugLogEnabled()) {  // the lines are not even put together while the log is off
    writeDebugLog("CA cert file " + settings.CAFile);
    writeDebugLog("Cert file " + settings.CertificateFile);
    writeDebugLog("Key file " + settings.PrivateKeyFile);
    writeDebugLog(settings.KeyPassword.empty() ? "Password (none)" : "Password (set)");
  }
  settings.VerifyPeer = config.VerifySSL;
  try {
    const SSLCtxPtr ctx = tlsContexts_->get(settings);
    const bool accepted = Sock.sslAcceptConnection(ctx.get(), config.ReceiveTimeout);
    const TSSLOpenSSL& ssl = Sock.SSL();
    if (!accepted || ssl.LastError != 0) {
      writeDebugLog(std::string("SSL error: Sock.SSLAcceptConnection = ") +
                    (accepted ? "True" : "False") + " Sock.SSL.LastError " +
                    std::to_string(ssl.LastError) + " " + ssl.LastErrorDesc);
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
  (void)Sock.sendBuffer(kBadRequest, Exchange.Config.ReceiveTimeout);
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
  std::string_view rest;
  const std::string method(cutToken(line, rest));
  if (method.empty() || rest.empty()) return sendBadRequest();
  const std::string uri(cutToken(rest, rest));
  if (uri.empty()) return sendBadRequest();
  const std::string_view protocol = cutToken(rest, rest);
  if (protocol.empty() || !protocol.starts_with("HTTP/")) return;

  Exchange.Headers.clear();
  long long declared = -1;
  for (;;) {
    status = readHeadLine();
    if (status == TSocketStatus::TooLong) return sendBadRequest();
    noteDeadline(status, "request head");
    if (status != TSocketStatus::Ok) return;
    if (line.empty()) break;
    if (startsWithIgnoringCase(line, "CONTENT-LENGTH:")) declared = declaredLength(line);
    Exchange.Headers.push_back(line);
  }
  if (declared > config.MaxRequestBodySize) return sendBadRequest();

  (void)Exchange.RequestHeaders.loadFromLines(Exchange.Headers);
  Exchange.ClientAddress = Sock.peerAddress();
  Exchange.InputData.clear();
  if (declared >= 0) {
    setDeadline(started_, config.RequestTimeout);
    status = Sock.recvBuffer(Exchange.InputData, static_cast<std::size_t>(declared), timeout);
    noteDeadline(status, "request body");
    if (status != TSocketStatus::Ok) return;
  }
  requestRead_ = true;

  Exchange.OutputData.clear();
  const int code = Exchange.processHTTPRequest(method, uri);
  if (debugLogEnabled()) writeDebugLog("Result code " + std::to_string(code));
  sendResponse(code);
}

void TTCPHttpThrd::sendResponse(int code) {
  // The status line, the header lines and a small body leave in one write (with the TLS session
  // ticket before them and the close notification after them): the same bytes as a write per
  // line and one for the body, at a fraction of the cost in TLS records and system calls.
  std::string reply = "HTTP/1.0 " + std::to_string(code) + "\r\n";
  for (const std::string& header : Exchange.Headers) reply.append(header).append("\r\n");
  const Clock& clock = app_.clock();
  reply.append("Content-Length: ")
      .append(std::to_string(Exchange.OutputData.size()))
      .append("\r\nConnection: close\r\nDate: ")
      .append(dateHeaderValue(clock.nowLocal(), clock.utcOffsetMinutes()))
      .append("\r\nServer: Synapse HTTP server demo modified\r\n\r\n");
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

  // What a connection needs outlives this object: connections that run go on after a stop.
  auto serve = [config = std::make_shared<const TWebServerConfig>(Config), &app,
                count = connections_,
                tlsContexts = std::make_shared<TTLSContextSource>(Config.TLSContextPerConnection),
                staticFiles = std::make_shared<TStaticFileCache>()](
                   TTCPBlockSocket connection, TConnectionThreads::TSlot slot) {
    // The ticket is given back only after the connection's state is gone: whoever waits for the
    // count may then destroy the chat application.
    const TConnectionCount::TTicket ticket(count);
    // A failed accept still gets its exchange, whose handshake then fails and says so in the log.
    TTCPHttpThrd(std::move(connection), config, app, tlsContexts, staticFiles, std::move(slot))
        .Execute();
  };
  threads_ = std::make_unique<TConnectionThreads>(
      std::move(listener), options, std::move(serve),
      [](const std::string& line) { writeDebugLog(line); }, limits_);
}

TTCPHttpDaemon::~TTCPHttpDaemon() = default;

}  // namespace tilara
