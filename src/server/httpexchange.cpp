// The request dispatcher: query parameters, the session check, the order of the routes, static
// files, login and logout. The chat API routes live in chatroutes.cpp.
#include "server/httpexchange.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "http/textutils.h"
#include "platform/errors.h"
#include "platform/fileio.h"
#include "server/debuglog.h"
#include "server/staticfolders.h"

namespace tilara {

namespace {

// Both cookie lines end in SameSite=Lax so that another site cannot post to /login or /chat with
// the user's cookie.
constexpr std::string_view kCookieTail = "; SameSite=Lax";
constexpr TDateTime kCookieLifetimeDays = 30;

// The body of every login and logout reply: it sends the browser back to "/".
const TLineList kRedirectPage = {
    "<html>",
    "<head>",
    "<script type=\"text/javascript\">",
    "function start() { document.location.href = \"/\"; }",
    "</script>",
    "</head>",
    "<body onLoad=\"start()\"></body>",
    "</html>",
};

// Routes that change state or mark messages delivered. A request that another site's page made
// the browser send (a link, a redirect, an auto-posted form) must not act on them with the
// user's session: SameSite=Lax still sends the cookie on a top-level cross-site GET.
bool actsForTheUser(const std::string& method, const std::string& path) {
  if (method == "POST") return path == "/chat" || path == "/relay";
  return method == "GET" &&
         (path == "/logout" || path == "/newmessages" || path == "/history" || path == "/relay");
}

// Whether the browser says that another site's page made this request. Browsers that predate
// the header send none and are treated as before.
bool isCrossSite(const TRequestHeaders& headers) {
  std::string site;
  if (!headers.getHeader("Sec-Fetch-Site", site)) return false;
  return upperCaseAZ(site) == "CROSS-SITE";
}

}  // namespace

THttpExchange::THttpExchange(TWebServerConfig config, TChatApp& app,
                             std::shared_ptr<TStaticFileCache> staticFiles)
    : THttpExchange(std::make_shared<const TWebServerConfig>(std::move(config)), app,
                    std::move(staticFiles)) {}

THttpExchange::THttpExchange(std::shared_ptr<const TWebServerConfig> config, TChatApp& app,
                             std::shared_ptr<TStaticFileCache> staticFiles)
    : config_(std::move(config)),
      Config(*config_),
      app_(app),
      staticFiles_(std::move(staticFiles)) {}

int THttpExchange::processHTTPRequest(const std::string& method, const std::string& uri) {
  writeDebugLog("processHTTPRequest is started");
  parseGETParams(uri);
  writeDebugLog("parseGETParams is completed");
  TRequestContext request;
  request.currentTimestamp = app_.now();
  writeDebugLog("got currentTimestamp");
  Headers.clear();
  int status = 504;
  writeDebugLog("Checking authentication");
  request.crossSite = isCrossSite(RequestHeaders);
  if (!(request.crossSite && actsForTheUser(method, RequestPath)) &&
      RequestHeaders.getCookie("session", request.sessionID)) {
    // Stamps the user's LastActivity: every authenticated request keeps its user online.
    (void)app_.getUserIndexBySession(request.sessionID, &request.sessionUID);
  }

  if (method == "GET") {
    status = processGET(request);
  } else if (method == "POST") {
    status = processPOST(request);
  } else if (method == "OPTIONS") {
    status = 201;
  }
  return status;
}

int THttpExchange::processGET(const TRequestContext& request) {
  writeDebugLog("processing GET request");
  const bool authenticated = request.authenticated();
  if (RequestPath == "/") return serveRoot(request);
  if (RequestPath == "/contacts") {
    writeDebugLog("GET /contacts started");
    return authenticated ? contacts(request) : authorizationRequired();
  }
  if (RequestPath == "/history") {
    // A missing contact is refused before the session is looked at.
    if (getGETParam("contact").empty()) return 404;
    return authenticated ? history(request) : authorizationRequired();
  }
  if (RequestPath == "/newmessages") {
    return authenticated ? newMessages(request) : authorizationRequired();
  }
  if (RequestPath == "/logout") return authenticated ? logout(request) : authorizationRequired();
  if (RequestPath == "/relay") return authenticated ? relayGET(request) : authorizationRequired();
  const int entry = Config.findStaticFile(RequestPath, authenticated);
  if (entry != -1) return serveStaticFile(entry);
  const std::optional<TStaticFolderFile> file =
      findInStaticFolders(Config, RequestPath, authenticated);
  return file ? serveFile(file->path, file->contentType) : 404;
}

int THttpExchange::processPOST(const TRequestContext& request) {
  // A relayed chunk is a body of bytes, not a form: it goes to the relay as it came.
  if (RequestPath == "/relay" && getGETParam("type") == "chunk") {
    return request.authenticated() ? relayUpload(request) : authorizationRequired();
  }
  std::string contentType;
  if (!RequestHeaders.getHeader("Content-Type", contentType)) return 400;
  if (!POSTData.parse(InputData, contentType)) return 400;
  if (RequestPath == "/login") return request.crossSite ? failedLogin() : login();
  if (RequestPath == "/chat") {
    return request.authenticated() ? transmit(request) : authorizationRequired();
  }
  if (RequestPath == "/relay") {
    return request.authenticated() ? relayPOST(request) : authorizationRequired();
  }
  return 404;
}

void THttpExchange::parseGETParams(const std::string& uri) {
  const auto question = uri.find('?');
  RequestPath = uri.substr(0, question);
  QueryString = question == std::string::npos ? std::string() : uri.substr(question + 1);
  std::string_view rest = QueryString;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
      GETParams.push_back({std::string(piece), std::string()});
    } else {
      // Only the value is decoded; the name stays as sent.
      GETParams.push_back(
          {std::string(piece.substr(0, equals)), urlDecode(piece.substr(equals + 1))});
    }
  }
}

std::string THttpExchange::getGETParam(const std::string& name) const {
  for (const auto& p : GETParams) {
    if (p.Name == name) return p.Value;
  }
  return {};
}

std::string THttpExchange::getPOSTParam(const std::string& name) const {
  for (const auto& p : POSTData.Params) {
    if (p.Name == name) return p.Value;
  }
  return {};
}

int THttpExchange::serveRoot(const TRequestContext& request) {
  writeDebugLog("GET / started");
  const bool authenticated = request.authenticated();
  const int entry = Config.findStaticFile(authenticated ? "/main" : "/login", authenticated);
  const int status = entry == -1 ? 404 : serveStaticFile(entry);
  if (Pending.kind == TPending::TKind::Blocking) {
    // The page is read where blocking is allowed; the route ends once it has been read.
    Pending.finish = [read = std::move(Pending.finish)] {
      const int code = read();
      writeDebugLog("GET / ended");
      return code;
    };
    return status;
  }
  writeDebugLog("GET / ended");
  return status;
}

int THttpExchange::serveStaticFile(int entry) {
  const TStaticFileURI& file = Config.StaticFileURIs[static_cast<std::size_t>(entry)];
  return serveFile(Config.BaseDir + file.FilePath, file.ContentType);
}

int THttpExchange::serveFile(const std::string& path, const std::string& contentType) {
  Headers.push_back("Content-Type: " + contentType);
  Headers.insert(Headers.end(), kStaticFileHeaders.begin(), kStaticFileHeaders.end());
  if (staticFiles_ && Parkable) {
    // A file kept in memory and unchanged on disk is served at once; one that must be read from
    // disk is read where blocking is allowed.
    if (const std::shared_ptr<const std::string> kept = staticFiles_->kept(path)) {
      OutputData = *kept;
      return 200;
    }
    Pending.kind = TPending::TKind::Blocking;
    Pending.notBefore = std::chrono::steady_clock::now();
    Pending.finish = [this, path] { return readFile(path); };
    return 200;
  }
  return readFile(path);
}

int THttpExchange::readFile(const std::string& path) {
  // A file that cannot be read abandons the request: a configured page must never go out empty
  // as if it were the page.
  if (staticFiles_) {
    const std::shared_ptr<const std::string> content = staticFiles_->read(path);
    if (!content) throw EInOutError("no such file: " + path);
    OutputData = *content;
    return 200;
  }
  std::optional<std::string> content = readWholeFile(path);
  if (!content) throw EInOutError("no such file: " + path);
  OutputData = std::move(*content);
  return 200;
}

int THttpExchange::login() {
  const std::string password = getPOSTParam("password");
  const std::string loginName = getPOSTParam("login");
  if (Parkable) {
    // An empty field is refused without a verification: nothing is guessed, nothing is counted.
    if (loginName.empty() || password.empty()) return failedLogin();
    const std::optional<std::chrono::steady_clock::time_point> turn =
        app_.loginThrottle().reserve(ClientAddress, loginName, std::chrono::steady_clock::now());
    if (!turn) return failedLogin();
    // The brake's wait is a timer of the connection; the check and the session file's write
    // run where blocking is allowed.
    Pending.kind = TPending::TKind::Blocking;
    Pending.notBefore = *turn;
    Pending.finish = [this, loginName, password] { return finishLogin(loginName, password); };
    return 200;
  }
  // The password is verified without the chat lock; only the session is made under it.
  std::string uid;
  if (checkLoginThrottled(loginName, password, uid)) return sessionFor(uid);
  // A failed login gets the same page without a cookie, and no reason.
  return failedLogin();
}

int THttpExchange::finishLogin(const std::string& loginName, const std::string& password) {
  TLoginThrottle& throttle = app_.loginThrottle();
  std::string uid;
  if (app_.checkLogin(loginName, password, &uid) == -1) {
    throttle.failed(ClientAddress, loginName, std::chrono::steady_clock::now());
    return failedLogin();
  }
  throttle.succeeded(ClientAddress, loginName);
  return sessionFor(uid);
}

int THttpExchange::sessionFor(const std::string& uid) {
  const std::string sessionID = app_.openSession(uid);
  const Clock& clock = app_.clock();
  Headers.push_back("Set-Cookie: session=" + sessionID + "; Secure; HttpOnly; Expires=" +
                    httpDate(clock.nowLocal() + kCookieLifetimeDays, true, clock) +
                    std::string(kCookieTail));
  writeLines(kRedirectPage);
  return 200;
}

bool THttpExchange::checkLoginThrottled(const std::string& loginName, const std::string& password,
                                        std::string& uid) {
  // An empty field is refused without a verification: nothing is guessed, nothing is counted.
  if (loginName.empty() || password.empty()) return false;
  TLoginThrottle& throttle = app_.loginThrottle();
  using std::chrono::steady_clock;
  const std::optional<steady_clock::time_point> turn =
      throttle.reserve(ClientAddress, loginName, steady_clock::now());
  if (!turn) return false;
  // Only this connection's thread waits: no lock is held, other users' logins go on.
  std::this_thread::sleep_until(*turn);
  if (app_.checkLogin(loginName, password, &uid) == -1) {
    throttle.failed(ClientAddress, loginName, steady_clock::now());
    return false;
  }
  throttle.succeeded(ClientAddress, loginName);
  return true;
}

int THttpExchange::failedLogin() {
  writeLines(kRedirectPage);
  return 200;
}

int THttpExchange::logout(const TRequestContext& request) {
  if (Parkable) {
    // The session file's write may block: it runs where blocking is allowed.
    Pending.kind = TPending::TKind::Blocking;
    Pending.notBefore = std::chrono::steady_clock::now();
    Pending.finish = [this, sessionID = request.sessionID] { return finishLogout(sessionID); };
    return 200;
  }
  return finishLogout(request.sessionID);
}

int THttpExchange::finishLogout(const std::string& sessionID) {
  app_.closeSession(sessionID);
  const Clock& clock = app_.clock();
  Headers.push_back("Set-Cookie: session=aaa; Secure; HttpOnly; Expires=" +
                    httpDate(clock.nowLocal() - kCookieLifetimeDays, true, clock) +
                    std::string(kCookieTail));
  writeLines(kRedirectPage);
  return 200;
}

int THttpExchange::authorizationRequired() {
  return jsonReply({"{\"code\": 1, \"message\": \"Необходима авторизация.\"}"});
}

int THttpExchange::jsonReply(const TLineList& lines) {
  Headers.push_back("Content-Type: application/json");
  writeLines(lines);
  return 200;
}

int THttpExchange::jsonBody(std::string body) {
  Headers.push_back("Content-Type: application/json");
  if (OutputData.empty()) {
    OutputData = std::move(body);
  } else {
    OutputData += body;
  }
  return 200;
}

void THttpExchange::writeLines(const TLineList& lines) {
  // One allocation of the final size: growing by doubling would hold up to twice the body.
  std::size_t size = OutputData.size();
  for (const auto& line : lines) size += line.size() + 2;
  OutputData.reserve(size);
  for (const auto& line : lines) OutputData.append(line).append("\r\n");
}

}  // namespace tilara
