// Whole requests through the dispatcher, the way the connection thread hands them over: the input
// is a request as it comes over the wire (request line, header lines, an empty line, the body),
// answered by a chat application loaded afresh for every input from a small fixed folder with
// three users, two open sessions and a few stored messages. The expected outcome of an abandoned
// request is one of the design's errors; every reply must be one that can be framed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chatapp_class.h"
#include "fuzz_support.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "server/httpexchange.h"
#include "storage/db_sessions.h"

using tilara::fuzz::check;
using tilara::fuzz::ScratchFolder;

namespace {

const char* const kConfig = R"(// pages of a small site
{
  "BindAddress": "127.0.0.1",
  "StaticFileURIs": [
    {"URI": "/login", "FilePath": "web/login.html", "ContentType": "text/html; charset=utf-8",
     "RequireAuthorized": false},
    {"URI": "/main", "FilePath": "web/main.html", "ContentType": "text/html; charset=utf-8",
     "RequireAuthorized": true},
    {"URI": "/app.js", "FilePath": "web/app.js", "ContentType": "application/javascript",
     "RequireAuthorized": false},
    {"URI": "/gone", "FilePath": "web/gone.html", "ContentType": "text/html",
     "RequireAuthorized": false}
  ]
}
)";

// Plain passwords: a fuzzer cannot afford an argon2id verification per login.
const char* const kUsers = R"({"Users": [
  {"UID": "u-ann", "Login": "ann", "Password": "pw-ann", "DisplayName": "Ann \"Q\""},
  {"UID": "u-bob", "Login": "bob", "Password": "pw-bob", "DisplayName": "Боб"},
  {"UID": "u-cat", "Login": "cat", "Password": "pw-cat", "DisplayName": "Cat\\C"}
]}
)";

// The sessions that the seed requests carry in their cookies.
constexpr const char* kSessions[][2] = {
    {"5e55104a00000000000000000000a001", "u-ann"},
    {"5e55104b00000000000000000000b002", "u-bob"},
};

const char* const kMessages =
    "00000000000000000000000000000001\n1609502400\nu-bob\nu-ann\n0\n1\nhello \"ann\"\n"
    "00000000000000000000000000000002\n1609502460\nu-ann\nu-bob\n1\n3\n{\"sdp\": \"x\"}\n"
    "00000000000000000000000000000003\n1609502520\nu-cat\nu-ann\n0\n0\nпривет\n";

std::string sessionFile() {
  std::string bytes;
  for (const auto& [id, uid] : kSessions) {
    tilara::TSessionRec record;
    record.SessionIDLength = static_cast<std::uint8_t>(std::strlen(id));
    std::memcpy(record.SessionID, id, record.SessionIDLength);
    record.UIDLength = static_cast<std::uint8_t>(std::strlen(uid));
    std::memcpy(record.UID, uid, record.UIDLength);
    record.Active = 1;
    bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  return bytes;
}

std::unique_ptr<tilara::TChatApp> makeChatApp() {
  ScratchFolder::write("config/webserver.json", kConfig);
  ScratchFolder::write("config/users.json", kUsers);
  ScratchFolder::write("web/login.html", "<html>login</html>\n");
  ScratchFolder::write("web/main.html", "<html>main</html>\n");
  ScratchFolder::write("web/app.js", "console.log('app');\n");
  ScratchFolder::write("database/messages", kMessages);
  auto app = std::make_unique<tilara::TChatApp>(
      ScratchFolder::base(),
      std::make_shared<tilara::ManualClock>(tilara::encodeDateTime(2021, 1, 1, 12), 180));
  // A synchronous transmit must not keep the fuzzer waiting for a reader that never comes.
  app->setDeliveryWaitBound(std::chrono::milliseconds(0));
  return app;
}

tilara::TChatApp& chatApp() {
  static const std::unique_ptr<tilara::TChatApp> app = makeChatApp();
  return *app;
}

struct Request {
  std::string method;
  std::string uri;
  std::vector<std::string> headerLines;
  std::string body;
};

// The request line's first two tokens, the header lines up to the empty line, the rest as body.
Request parseRequest(std::string_view input) {
  Request request;
  const std::size_t headEnd = input.find("\r\n\r\n");
  const std::string_view head = input.substr(0, headEnd);
  if (headEnd != std::string_view::npos) request.body = input.substr(headEnd + 4);
  std::vector<std::string> lines = tilara::fuzz::splitAt(head, "\r\n");
  if (lines.empty()) return request;
  const std::string_view line = lines.front();
  const std::size_t space = line.find(' ');
  request.method = line.substr(0, space);
  if (space != std::string_view::npos) {
    const std::string_view rest = line.substr(space + 1);
    request.uri = rest.substr(0, rest.find(' '));
  }
  request.headerLines.assign(lines.begin() + 1, lines.end());
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tilara::TChatApp& app = chatApp();
  // Every input starts from the same state: logins and logouts of earlier inputs rewrote the
  // session file, and transmits added messages.
  ScratchFolder::write("database/sessions", sessionFile());
  app.loadData();

  const Request request = parseRequest(tilara::fuzz::asText(data, size));
  tilara::THttpExchange exchange(app.configCopy(), app);
  exchange.Headers = request.headerLines;
  (void)exchange.RequestHeaders.loadFromLines(request.headerLines);
  exchange.InputData = request.body;
  int status = 0;
  try {
    status = exchange.processHTTPRequest(request.method, request.uri);
  } catch (const tilara::EConvertError&) {
    return 0;  // a bad percent escape or msgType
  } catch (const tilara::EJSONParseError&) {
    return 0;  // a JSON body that does not parse
  } catch (const tilara::EInOutError&) {
    return 0;  // the configured page that is missing
  }

  check(status == 200 || status == 201 || status == 400 || status == 404 || status == 504,
        "a status that the dispatcher never gives");
  if (status != 200) {
    check(exchange.Headers.empty() && exchange.OutputData.empty(), "an empty reply with content");
  }
  for (const std::string& header : exchange.Headers) {
    // A line end in a header line would let the request write its own reply headers.
    check(header.find(": ") != std::string::npos, "a reply header line without ': '");
    check(header.find_first_of("\r\n") == std::string::npos, "a reply header line with a line end");
  }
  return 0;
}
