/*
 * Runs the dispatcher in-process, with no socket or TLS. The constructor writes the folder and
 * then loads the application from it; after that every request, whether from get, postForm or
 * login, passes through `request`, which builds one THttpExchange and copies its results out.
 * Requests on one ChatSite share its `app` and clock, so a session from login can be passed to
 * later calls.
 */
#include "support/chatsite.h"

#include "server/httpexchange.h"

namespace tilara::test {

namespace {

// The entries include edge cases: "/private" is listed twice, first with authorization required
// and then without, "/blob" has an empty content type, "/gone" names a file the constructor never
// writes, and "/folder" names a directory. The first line is a comment, so a strict JSON parser
// would reject this text.
const char* const kConfig = R"(// a test site: every page the dispatcher can be asked for
{
  "BindAddress": "127.0.0.1",

  "StaticFileURIs": [
    {"URI": "/login", "FilePath": "web/login.html", "ContentType": "text/html; charset=utf-8",
     "RequireAuthorized": false},
    {"URI": "/main", "FilePath": "web/main.html", "ContentType": "text/html; charset=utf-8",
     "RequireAuthorized": true},
    {"URI": "/app.js", "FilePath": "web/app.js", "ContentType": "application/javascript",
     "RequireAuthorized": false},
    {"URI": "/private", "FilePath": "web/private.txt", "ContentType": "text/plain",
     "RequireAuthorized": true},
    {"URI": "/private", "FilePath": "web/public.txt", "ContentType": "text/plain",
     "RequireAuthorized": false},
    {"URI": "/blob", "FilePath": "web/blob.bin", "ContentType": "", "RequireAuthorized": false},
    {"URI": "/gone", "FilePath": "web/gone.html", "ContentType": "text/html",
     "RequireAuthorized": false},
    {"URI": "/folder", "FilePath": "web", "ContentType": "text/html", "RequireAuthorized": false}
  ]
}
)";

}  // namespace

// In a raw string the backslashes reach the JSON parser untouched: Cat\\\tC/ is read as Cat, one
// backslash, a tab, then C/.
const char* const kThreeUsers = R"({"Users": [
  {"UID": "u-ann", "Login": "ann", "Password": "pw-ann", "DisplayName": "Ann \"Q\" \\ A"},
  {"UID": "u-bob", "Login": "bob", "Password": "pw-bob", "DisplayName": "Боб"},
  {"UID": "u-cat", "Login": "cat", "Password": "pw-cat", "DisplayName": "Cat\\\tC/"}
]}
)";

// One page ends in LF and the other in CR LF, so a comparison with the served bytes shows any
// change of line ends.
const char* const ChatSite::kLoginPage = "<html>login</html>\n";
const char* const ChatSite::kMainPage = "<html>main</html>\r\n";

// `app` is built from `dir` and `clock`, so the class must keep declaring it after them. The 180
// is the zone offset in minutes: 12:00 local is 09:00 UTC.
ChatSite::ChatSite(const std::string& usersJson)
    : clock(std::make_shared<ManualClock>(encodeDateTime(2021, 1, 1, 12), 180)),
      app(dir.base(), clock) {
  dir.write("config/webserver.json", kConfig);
  dir.write("config/users.json", usersJson);
  dir.write("web/login.html", kLoginPage);
  dir.write("web/main.html", kMainPage);
  dir.write("web/app.js", "console.log('app');\n");
  dir.write("web/private.txt", "private");
  dir.write("web/public.txt", "public");
  // The length is explicit because the text starts with a zero byte, where a plain C string would
  // end. Count the bytes again when changing it.
  dir.write("web/blob.bin", std::string("\0\x01\r\n\xff\0end", 9));
  // Loading comes last, once the configuration and users are on disk.
  app.loadData();
}

DispatchedReply ChatSite::request(const std::string& method, const std::string& uri,
                                  const std::vector<std::string>& headerLines,
                                  const std::string& body) {
  THttpExchange exchange(app.configCopy(), app);
  // `Headers` carries the request's lines in and is read back below as the reply's lines.
  exchange.Headers = headerLines;
  (void)exchange.RequestHeaders.loadFromLines(headerLines);
  exchange.InputData = body;
  exchange.ClientAddress = clientAddress;
  DispatchedReply reply;
  reply.status = exchange.processHTTPRequest(method, uri);
  reply.headers = exchange.Headers;
  // A shared body, when set, takes precedence over OutputData; either way the bytes are copied
  // before the exchange goes away.
  reply.body = exchange.OutputShared ? *exchange.OutputShared : exchange.OutputData;
  return reply;
}

DispatchedReply ChatSite::get(const std::string& uri, const std::string& sessionID) {
  std::vector<std::string> lines{"Host: 127.0.0.1"};
  if (!sessionID.empty()) lines.push_back("Cookie: session=" + sessionID);
  return request("GET", uri, lines);
}

DispatchedReply ChatSite::postForm(const std::string& uri, const std::string& form,
                                   const std::string& sessionID) {
  std::vector<std::string> lines{"Host: 127.0.0.1",
                                 "Content-Type: application/x-www-form-urlencoded"};
  if (!sessionID.empty()) lines.push_back("Cookie: session=" + sessionID);
  return request("POST", uri, lines, form);
}

std::string ChatSite::login(const std::string& loginName, const std::string& password) {
  const DispatchedReply reply = postForm("/login", "login=" + loginName + "&password=" + password);
  const std::string prefix = "Set-Cookie: session=";
  // The cookie must be the only reply header. The prefix is 20 characters long, so the identifier
  // is the 32 characters from offset 20.
  if (reply.headers.size() != 1 || reply.headers[0].rfind(prefix, 0) != 0) return {};
  return reply.headers[0].substr(prefix.size(), 32);
}

std::string crlfLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

}  // namespace tilara::test
