// The dispatcher driven without sockets: every route's status, header lines and body bytes, the
// session check, login and logout, the chat API and the requests that must be abandoned.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "server/debuglog.h"
#include "server/httpexchange.h"
#include "support/chatsite.h"
#include "support/filesizebound.h"

namespace tilara {
namespace {

using test::ChatSite;
using test::crlfLines;
using test::DispatchedReply;
using Lines = std::vector<std::string>;

// 2021-01-01 12:00:00 local time as whole local seconds since 1970-01-01.
constexpr std::int64_t kStartTimestamp = 1609502400;

// Replies are compared with whole header lists, so this single entry also says that a JSON reply
// carries none of the extra lines that static files do.
const Lines kJsonHeader{"Content-Type: application/json"};
// A static file's reply: its configured content type, then the lines every static file carries.
Lines staticHeaders(const std::string& contentType) {
  // The order of the lines counts, because vectors compare element by element. An empty configured
  // type still yields a "Content-Type: " line with nothing after the blank, which is what the
  // /blob case expects.
  return {"Content-Type: " + contentType, "X-Content-Type-Options: nosniff",
          "Referrer-Policy: no-referrer", "Content-Security-Policy: frame-ancestors 'none'"};
}
const Lines kHtmlHeader = staticHeaders("text/html; charset=utf-8");
// A refusal for want of a session travels with status 200; a client tells it from success by code
// 1 in the body, not by the status.
const std::string kAuthorizationRequired =
    "{\"code\": 1, \"message\": \"Необходима авторизация.\"}\r\n";
// Successful login, failed login and logout share this page. What tells them apart is the
// Set-Cookie line, or its absence, so tests using this body have to check the headers too.
const std::string kRedirectPage =
    "<html>\r\n<head>\r\n<script type=\"text/javascript\">\r\n"
    "function start() { document.location.href = \"/\"; }\r\n</script>\r\n</head>\r\n"
    "<body onLoad=\"start()\"></body>\r\n</html>\r\n";
// The line break between the brackets is part of the format: a list reply is written as an opening
// line, one line for each entry, and a closing line.
const std::string kNoNewMessages = "{\"code\": 0, \"data\": [\r\n]}\r\n";
// A whole header line, not just a media type, so that it can go straight into a request's header
// list.
const std::string kFormType = "Content-Type: application/x-www-form-urlencoded";

// The three checks are EXPECTs, so a wrong status does not hide a wrong header or body. Callers
// that loop over cases put a SCOPED_TRACE in front, since a failure reported from here would not
// name the case.
void expectReply(const DispatchedReply& reply, int status, const Lines& headers,
                 const std::string& body) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.headers, headers);
  EXPECT_EQ(reply.body, body);
}

// Counts the stored messages of all senders and recipients. State is read inside withLock, and
// just a number leaves the lock.
std::size_t messageCount(ChatSite& site) {
  return site.app.withLock([](const TChatApp::TState& s) { return s.Messages.Items.size(); });
}

std::size_t sessionCount(ChatSite& site) {
  return site.app.withLock([](const TChatApp::TState& s) { return s.Sessions.Items.size(); });
}

// The newest stored message.
TMessageRec lastMessage(ChatSite& site) {
  // There must be at least one stored message, since back() on an empty list is undefined. The
  // record is returned by value, so it can be inspected after the lock is released.
  return site.app.withLock([](const TChatApp::TState& s) { return s.Messages.Items.back(); });
}

// The CR LF line list of a JSON reply, parsed; the body must end in CR LF.
nlohmann::json parseJsonBody(const std::string& body) {
  EXPECT_GE(body.size(), 2u);
  EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
  // The trailing CR LF is whitespace to the parser and need not be cut off. Invalid JSON makes
  // parse throw, which ends the calling test as a failure.
  return nlohmann::json::parse(body);
}

// The cases pin the order of the checks as well as the results. A POST to /nowhere gives 400
// without a Content-Type but 404 with one, so the header is checked before the route. /history
// without a contact gives 404 even to an anonymous client, so the parameter is checked before the
// session. Methods outside GET, POST and OPTIONS get 504 whatever the path, and method names are
// case-sensitive.
TEST(DispatcherTest, RoutesWithoutASession) {
  ChatSite site;
  // The explicit length of 9 is needed: built from the literal alone, the string would end at its
  // first zero byte and be empty. The bytes cover zeros, a CR LF and 0xff, which text handling
  // could alter.
  const std::string blob("\0\x01\r\n\xff\0end", 9);
  struct Case {
    const char* name;
    std::string method, uri;
    Lines headers;
    std::string body;
    int status;
    // An empty list here is a demand, not a wildcard: the reply must then carry no header lines.
    Lines replyHeaders;
    std::string replyBody;
  } cases[] = {
      {"root shows the login page", "GET", "/", {}, "", 200, kHtmlHeader, ChatSite::kLoginPage},
      {"login page by its own path",
       "GET",
       "/login",
       {},
       "",
       200,
       kHtmlHeader,
       ChatSite::kLoginPage},
      {"main page needs a session", "GET", "/main", {}, "", 404, {}, ""},
      {"open file, query ignored",
       "GET",
       "/app.js?v=2",
       {},
       "",
       200,
       staticHeaders("application/javascript"),
       "console.log('app');\n"},
      {"binary file byte for byte, empty type",
       "GET",
       "/blob",
       {},
       "",
       200,
       staticHeaders(""),
       blob},
      {"first of two entries decides", "GET", "/private", {}, "", 404, {}, ""},
      {"paths are case-sensitive", "GET", "/Login", {}, "", 404, {}, ""},
      {"no trailing-slash folding", "GET", "/login/", {}, "", 404, {}, ""},
      {"unknown path", "GET", "/nothing-here", {}, "", 404, {}, ""},
      {"contacts", "GET", "/contacts", {}, "", 200, kJsonHeader, kAuthorizationRequired},
      {"history without contact", "GET", "/history", {}, "", 404, {}, ""},
      {"history with empty contact", "GET", "/history?contact=", {}, "", 404, {}, ""},
      {"history with contact",
       "GET",
       "/history?contact=u-bob",
       {},
       "",
       200,
       kJsonHeader,
       kAuthorizationRequired},
      {"new messages", "GET", "/newmessages", {}, "", 200, kJsonHeader, kAuthorizationRequired},
      {"logout", "GET", "/logout", {}, "", 200, kJsonHeader, kAuthorizationRequired},
      {"chat",
       "POST",
       "/chat",
       {kFormType},
       "type=asynctransmit&target=u-bob&msgType=1",
       200,
       kJsonHeader,
       kAuthorizationRequired},
      {"POST without Content-Type", "POST", "/nowhere", {}, "a=1", 400, {}, ""},
      {"POST to /login without Content-Type",
       "POST",
       "/login",
       {},
       "login=ann&password=pw-ann",
       400,
       {},
       ""},
      {"POST with a form to an unrouted path", "POST", "/nowhere", {kFormType}, "a=1", 404, {}, ""},
      {"OPTIONS", "OPTIONS", "/contacts", {}, "", 201, {}, ""},
      {"HEAD", "HEAD", "/", {}, "", 504, {}, ""},
      {"lower-case method", "get", "/", {}, "", 504, {}, ""},
      {"PUT", "PUT", "/chat", {kFormType}, "a=1", 504, {}, ""},
      {"DELETE", "DELETE", "/", {}, "", 504, {}, ""},
  };
  // The cases run against one site in sequence, so a request that spoiled the state would show up
  // in the cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectReply(site.request(c.method, c.uri, c.headers, c.body), c.status, c.replyHeaders,
                c.replyBody);
  }
  // The /chat case names a real user and a valid msgType, so the missing session is what kept its
  // message from being stored.
  EXPECT_EQ(messageCount(site), 0u);
}

// The counterpart of the anonymous table: the same root path now yields the main page, and
// /private is served. A session does not change the routing itself: /history without a contact and
// a POST to /contacts are still 404.
TEST(DispatcherTest, RoutesWithASession) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  // Without a valid id the table below would test the anonymous paths again, so the test stops
  // here if login failed.
  ASSERT_EQ(ann.size(), 32u);
  struct Case {
    const char* name;
    std::string method, uri, body;
    int status;
    Lines replyHeaders;
    std::string replyBody;
  } cases[] = {
      {"root shows the main page", "GET", "/", "", 200, kHtmlHeader, ChatSite::kMainPage},
      {"root again, same page", "GET", "/", "", 200, kHtmlHeader, ChatSite::kMainPage},
      {"main page by its own path", "GET", "/main", "", 200, kHtmlHeader, ChatSite::kMainPage},
      {"restricted first entry served", "GET", "/private", "", 200, staticHeaders("text/plain"),
       "private"},
      {"history without contact, even with a session", "GET", "/history", "", 404, {}, ""},
      {"history of an unknown contact", "GET", "/history?contact=nobody", "", 200, kJsonHeader,
       "{\"code\": 0, \"data\": [\r\n], \"lastTimestamp\": 1609502400}\r\n"},
      {"no new messages", "GET", "/newmessages", "", 200, kJsonHeader, kNoNewMessages},
      {"unlisted transmit type", "POST", "/chat", "type=transmit&target=u-bob", 404, {}, ""},
      {"POST with a form to an unrouted path", "POST", "/contacts", "a=1", 404, {}, ""},
  };
  // The root page is requested twice in a row to show that a session is not used up by a request.
  // An unknown contact is not an error: it gives code 0 with an empty list and the clock's time as
  // lastTimestamp.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case is either GET or a form POST. postForm supplies the form's Content-Type, so a 404 in
    // the table comes from the route or the transmit type and not from a missing header.
    const DispatchedReply reply =
        c.method == "GET" ? site.get(c.uri, ann) : site.postForm(c.uri, c.body, ann);
    expectReply(reply, c.status, c.replyHeaders, c.replyBody);
  }
}

// The URI is cut at its first '?', the rest at each '&', and each piece at its first '='. So
// "/x?a=b=c" gives a with the value "b=c", and "/x?y?z=1" keeps the second '?' in the name. An
// empty piece in the middle, as in "a=1&&b=2", becomes a pair of empty strings, while a trailing
// '&' adds nothing.
TEST(DispatcherTest, QueryStringSplitsIntoPairsAndDecodesOnlyValues) {
  ChatSite site;
  struct Case {
    // path and query are the raw text: "/a%20b" keeps its escape, and so does "c=%41" in the
    // query, although the pair made from it holds "A".
    std::string uri, path, query;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {"/x?a=1&b&c=%41", "/x", "a=1&b&c=%41", {{"a", "1"}, {"b", ""}, {"c", "A"}}},
      {"/x?%41=1", "/x", "%41=1", {{"%41", "1"}}},
      {"/x?a=b=c", "/x", "a=b=c", {{"a", "b=c"}}},
      {"/x?a=1&&b=2", "/x", "a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"/x?a=1&", "/x", "a=1&", {{"a", "1"}}},
      {"/x?q=a+b%2Bc", "/x", "q=a+b%2Bc", {{"q", "a b+c"}}},
      {"/x?y?z=1", "/x", "y?z=1", {{"y?z", "1"}}},
      {"/x?", "/x", "", {}},
      {"/a%20b", "/a%20b", "", {}},
      {"", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // A new exchange for each URI, so no pair from an earlier case can be left in GETParams.
    THttpExchange exchange(site.app.configCopy(), site.app);
    exchange.parseGETParams(c.uri);
    EXPECT_EQ(exchange.RequestPath, c.path);
    EXPECT_EQ(exchange.QueryString, c.query);
    // Copied into std::pair so that one comparison covers number, order, names and values
    // together. In "q=a+b%2Bc" the bare plus becomes a blank and %2B becomes a plus, giving "a
    // b+c"; undoing the escape before the plus would give two blanks.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : exchange.GETParams) got.emplace_back(p.Name, p.Value);
    EXPECT_EQ(got, c.pairs);
  }
}

// Lookup is case-sensitive and the first of several equal names wins. A name that is absent and a
// name with an empty value both give "", so a caller cannot tell them apart from the result.
TEST(DispatcherTest, ParameterLookupTakesTheFirstExactName) {
  ChatSite site;
  THttpExchange exchange(site.app.configCopy(), site.app);
  exchange.parseGETParams("/h?contact=first&contact=second&Other=x&empty=");
  // The form parameters are set directly, without a body to parse, so this test covers the lookup
  // alone.
  exchange.POSTData.Params = {{"type", "a"}, {"type", "b"}};
  struct Case {
    // Each name is looked up in both lists. "type" exists just among the form parameters and must
    // not be found by the query lookup, and "contact" the other way round.
    std::string name, get, post;
  } cases[] = {
      {"contact", "first", ""}, {"other", "", ""}, {"Other", "x", ""},
      {"empty", "", ""},        {"type", "", "a"}, {"TYPE", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange.getGETParam(c.name), c.get);
    EXPECT_EQ(exchange.getPOSTParam(c.name), c.post);
  }
}

// The root path serves as the probe because it answers 200 with or without a session; which of the
// two pages comes back tells whether the cookie was accepted.
TEST(DispatcherTest, OnlyTheExactSessionCookieAuthenticates) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  ASSERT_FALSE(ann.empty());
  struct Case {
    std::string cookieLine;
    bool authenticated;
  } cases[] = {
      {"Cookie: session=" + ann, true},
      {"cookie: session=" + ann, true},  // header names fold case, cookie names do not
      {"Cookie: theme=dark; session=" + ann, true},
      {"Cookie: Session=" + ann, false},
      {"Cookie: SESSION=" + ann, false},
      {"Cookie: session=" + ann + "0", false},
      {"Cookie: session=" + ann.substr(0, 31), false},
      {"Cookie: session=", false},
      {"Cookie: session=0123456789abcdef0123456789abcdef", false},
      {"Cookie: session=nobody; session=" + ann, false},  // the first one is the cookie
      {"Cookie: theme=dark;session=" + ann, false},       // no "; " between them
  };
  // The id must match in full: one character more, or the first 31 of its 32, is as good as no
  // cookie. When two cookies are called session, the first is used even though the second would be
  // valid, so there is no fallback to a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookieLine);
    const DispatchedReply reply = site.request("GET", "/", {c.cookieLine});
    expectReply(reply, 200, kHtmlHeader,
                c.authenticated ? ChatSite::kMainPage : ChatSite::kLoginPage);
  }
}

TEST(DispatcherTest, LoginSetsACookieForThirtyDaysAndRedirects) {
  ChatSite site;
  // The site's clock starts at 2021-01-01 12:00 local time. Thirty days later is 2021-01-31 at the
  // same hour, which is the 09:00 GMT expected below.
  const DispatchedReply reply =
      site.postForm("/login", "login=ann&password=pw-ann", /*sessionID=*/"");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kRedirectPage);
  // Exactly one line: the redirect page is sent without a Content-Type. The ASSERT also guards the
  // access to headers[0].
  ASSERT_EQ(reply.headers.size(), 1u);
  // 2021-01-31 12:00 local, three hours east of UTC.
  const std::regex cookie(
      "Set-Cookie: session=([0-9a-f]{32}); Secure; HttpOnly; "
      "Expires=Sun, 31 Jan 2021 09:00:00 GMT; SameSite=Lax");
  std::smatch match;
  // regex_match has to cover the whole line, so an extra or reordered cookie attribute fails too.
  // The one capture group picks out the id.
  ASSERT_TRUE(std::regex_match(reply.headers[0], match, cookie)) << reply.headers[0];
  const std::string id = match[1];
  // The session maps to the user's UID, "u-ann", and not to the login name "ann" that was typed
  // in.
  EXPECT_EQ(
      site.app.withLock([&](const TChatApp::TState& s) { return s.Sessions.getSessionUID(id); }),
      "u-ann");
  // The session survives a restart: it was written to the session file at once.
  EXPECT_EQ(site.dir.read("database/sessions").size(), 67u);
  // Loading again stands in for a restart: the state is rebuilt from disk, and the cookie issued
  // before must still open the main page.
  site.app.loadData();
  expectReply(site.get("/", id), 200, kHtmlHeader, ChatSite::kMainPage);
}

// The media type is matched without regard to case, and parameters after it, such as a charset, do
// not disturb it. In the second body "pw%2Dann" decodes to "pw-ann" and the password comes before
// the login, so neither escapes nor field order matter.
TEST(DispatcherTest, LoginAcceptsEveryFormBody) {
  struct Case {
    const char* name;
    std::string contentType, body;
  } cases[] = {
      {"url-encoded", "application/x-www-form-urlencoded", "login=ann&password=pw-ann"},
      {"url-encoded with charset", "APPLICATION/X-WWW-FORM-URLENCODED; charset=UTF-8",
       "password=pw%2Dann&login=ann"},
      {"multipart", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"login\"\r\n\r\nann\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\npw-ann\r\n"
       "--XyZ--\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body gets a site of its own, so the count of exactly one session below belongs to this
    // case.
    ChatSite site;
    const DispatchedReply reply =
        site.request("POST", "/login", {"Content-Type: " + c.contentType}, c.body);
    EXPECT_EQ(reply.status, 200);
    ASSERT_EQ(reply.headers.size(), 1u);
    // rfind with start position 0 can match nowhere but at the beginning, which makes this a test
    // for a prefix.
    EXPECT_EQ(reply.headers[0].rfind("Set-Cookie: session=", 0), 0u);
    EXPECT_EQ(sessionCount(site), 1u);
  }
}

// The replies are the same byte for byte whichever field was wrong, so the client cannot learn
// whether a login name exists. Body types that yield no form parameters, JSON among them, end up
// the same way as a form with empty fields.
TEST(DispatcherTest, FailedLoginRedirectsWithoutACookie) {
  ChatSite site;
  struct Case {
    const char* name;
    std::string contentType, body;
  } cases[] = {
      {"wrong password", "application/x-www-form-urlencoded", "login=ann&password=pw-bob"},
      {"unknown login", "application/x-www-form-urlencoded", "login=zed&password=pw-ann"},
      {"login differs in case", "application/x-www-form-urlencoded", "login=Ann&password=pw-ann"},
      {"empty login", "application/x-www-form-urlencoded", "login=&password=pw-ann"},
      {"empty password", "application/x-www-form-urlencoded", "login=ann&password="},
      {"no password", "application/x-www-form-urlencoded", "login=ann"},
      {"empty body", "application/x-www-form-urlencoded", ""},
      {"JSON bodies carry no parameters", "application/json",
       R"({"login": "ann", "password": "pw-ann"})"},
      {"unknown body type", "text/plain", "login=ann&password=pw-ann"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectReply(site.request("POST", "/login", {"Content-Type: " + c.contentType}, c.body), 200, {},
                kRedirectPage);
  }
  EXPECT_EQ(sessionCount(site), 0u);
  // Failed attempts do not even create the session file; it first appears when a session is
  // opened.
  EXPECT_FALSE(site.dir.exists("database/sessions"));
}

// The search by login name ends at the first match. For "sam" that is u-1, so the password "two"
// is compared with "one" and refused, although u-2 has it.
TEST(DispatcherTest, TheFirstUserWithALoginNameDecides) {
  ChatSite site(R"({"Users": [
    {"UID": "u-1", "Login": "sam", "Password": "one", "DisplayName": "Sam 1"},
    {"UID": "u-2", "Login": "sam", "Password": "two", "DisplayName": "Sam 2"}]})");
  // The login helper returns an empty id when no session was opened.
  EXPECT_EQ(site.login("sam", "two"), "");
  EXPECT_EQ(site.login("sam", "one").size(), 32u);
}

// One user may hold several sessions at once, each login creating a new id. Logout goes by the id
// in the cookie, not by the user, so the second session has to stay open.
TEST(DispatcherTest, LogoutClosesOnlyItsOwnSession) {
  ChatSite site;
  const std::string first = site.login("ann", "pw-ann");
  const std::string second = site.login("ann", "pw-ann");
  ASSERT_EQ(first.size(), 32u);
  ASSERT_EQ(second.size(), 32u);
  EXPECT_NE(first, second);
  // Both ids are proved to work beforehand; otherwise the refusals after the logout would say
  // nothing.
  for (const auto& id : {first, second}) {
    EXPECT_EQ(site.get("/contacts", id).body.rfind("{\"code\": 0,", 0), 0u);
  }

  // 2020-12-02 12:00 local, three hours east of UTC.
  expectReply(site.get("/logout", first), 200,
              {"Set-Cookie: session=aaa; Secure; HttpOnly; "
               "Expires=Wed, 02 Dec 2020 09:00:00 GMT; SameSite=Lax"},
              kRedirectPage);

  // The old cookie value authenticates nobody any more; the other session is untouched.
  expectReply(site.get("/", first), 200, kHtmlHeader, ChatSite::kLoginPage);
  expectReply(site.get("/contacts", first), 200, kJsonHeader, kAuthorizationRequired);
  // Logging out with a closed id is refused like any anonymous call: code 1 as JSON, with neither
  // the redirect page nor a cookie line.
  expectReply(site.get("/logout", first), 200, kJsonHeader, kAuthorizationRequired);
  expectReply(site.get("/", second), 200, kHtmlHeader, ChatSite::kMainPage);
  // Closed for good: a restart does not bring it back.
  site.app.loadData();
  expectReply(site.get("/", first), 200, kHtmlHeader, ChatSite::kLoginPage);
  // Checked after the reload as well, so closing one session must not have dropped the other from
  // the stored data.
  expectReply(site.get("/", second), 200, kHtmlHeader, ChatSite::kMainPage);
}

// The session user appears as "current" and is left out of the data list. The comma is written in
// front of each entry after the first, so leaving a user out leaves no stray comma. ann and bob
// have just logged in and count as online; cat has made no request.
TEST(DispatcherTest, ContactListIsExactInDirectoryOrder) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  const std::string bob = site.login("bob", "pw-bob");
  // The session user's own name: only quotes are escaped. Other users go through the JSON writer.
  expectReply(
      site.get("/contacts", ann), 200, kJsonHeader,
      crlfLines({
          R"({"code": 0, "current": {"UID": "u-ann", "displayName": "Ann \"Q\" \ A"}, "data": [)",
          R"({ "uid" : "u-bob", "displayName" : "Боб", "online" : true })",
          R"(,{ "uid" : "u-cat", "displayName" : "Cat\\\tC/", "online" : false })",
          "]}",
      }));
  expectReply(site.get("/contacts", bob), 200, kJsonHeader,
              crlfLines({
                  R"({"code": 0, "current": {"UID": "u-bob", "displayName": "Боб"}, "data": [)",
                  R"({ "uid" : "u-ann", "displayName" : "Ann \"Q\" \\ A", "online" : true })",
                  R"(,{ "uid" : "u-cat", "displayName" : "Cat\\\tC/", "online" : false })",
                  "]}",
              }));
}

// With nobody else in the directory, the closing line follows the opening line directly.
TEST(DispatcherTest, ContactListOfTheOnlyUserIsEmpty) {
  ChatSite site(R"({"Users": [
    {"UID": "solo", "Login": "solo", "Password": "pw", "DisplayName": "Solo"}]})");
  const std::string solo = site.login("solo", "pw");
  expectReply(
      site.get("/contacts", solo), 200, kJsonHeader,
      crlfLines(
          {R"({"code": 0, "current": {"UID": "solo", "displayName": "Solo"}, "data": [)", "]}"}));
}

TEST(DispatcherTest, ContactIsOnlineForTenSecondsAfterItsLastRequest) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  const std::string bob = site.login("bob", "pw-bob");
  // A TDateTime counts days, so seconds are divided by 86400 before they are added.
  const TDateTime start = encodeDateTime(2021, 1, 1, 12);
  // Each call sets the clock to an offset from the start and not from the previous call. The
  // request that looks is ann's, so looking does not renew bob's own last request time.
  auto bobOnlineAt = [&](int seconds) {
    site.clock->set(start + seconds / 86400.0);
    const std::string body = site.get("/contacts", ann).body;
    return body.find(R"("u-bob", "displayName" : "Боб", "online" : true)") != std::string::npos;
  };
  // The limit is inclusive: online at exactly 10 seconds, offline at 11.
  struct Case {
    int seconds;
    bool online;
  } afterLogin[] = {{0, true}, {10, true}, {11, false}};
  for (const auto& c : afterLogin) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(bobOnlineAt(c.seconds), c.online);
  }
  // Any authenticated request of bob's, a poll here, keeps him online.
  site.clock->set(start + 20 / 86400.0);
  ASSERT_EQ(site.get("/newmessages", bob).status, 200);
  // The poll at 20 seconds starts the count again: 30 is exactly ten seconds later and still
  // online, 31 is past it.
  EXPECT_TRUE(bobOnlineAt(30));
  EXPECT_FALSE(bobOnlineAt(31));
}

// The checks run in a fixed order: transmit type, then target, each answered with 404, then
// msgType, which gives 400 when it is a number outside 0 to 9. Names are compared exactly:
// "asynctransmit+" decodes to a trailing blank and is not trimmed.
TEST(DispatcherTest, AsynchronousTransmitStoresOnlyValidMessages) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  struct Case {
    std::string form;
    int status;
    int storedType;  // -1: nothing stored
  } cases[] = {
      {"type=asynctransmit&target=u-bob&msgType=9&msgData=hi", 200, 9},
      {"type=asynctransmit&target=u-bob&msgType=0&msgData=hi", 200, 0},
      {"type=asynctransmit&target=u-bob&msgType=%2B5&msgData=hi", 200, 5},
      {"type=asynctransmit&target=u-bob&msgType=007&msgData=hi", 200, 7},
      {"type=asynctransmit&target=u-bob&msgType=-0&msgData=hi", 200, 0},
      {"type=asynctransmit&target=u-ann&msgType=1&msgData=to+myself", 200, 1},
      {"type=asynctransmit&target=u-bob&msgType=10&msgData=hi", 400, -1},
      {"type=asynctransmit&target=u-bob&msgType=-1&msgData=hi", 400, -1},
      {"type=asynctransmit&target=u-bob&msgType=99999999999&msgData=hi", 400, -1},
      {"type=asynctransmit&target=u-bob&msgType=4294967296&msgData=hi", 400, -1},
      {"type=asynctransmit&target=u-bob&msgType=-99999999999&msgData=hi", 400, -1},
      {"type=AsyncTransmit&target=u-bob&msgType=1&msgData=hi", 404, -1},
      {"type=asynctransmit+&target=u-bob&msgType=1&msgData=hi", 404, -1},
      {"target=u-bob&msgType=1&msgData=hi", 404, -1},
      {"type=asynctransmit&target=U-BOB&msgType=1&msgData=hi", 404, -1},
      // An unknown target is refused before msgType is read, so a bad one does not matter.
      {"type=asynctransmit&target=u-zed&msgType=abc&msgData=hi", 404, -1},
      {"type=asynctransmit&msgType=1&msgData=hi", 404, -1},
  };
  // The plus of "+5" is sent as %2B because a bare plus would arrive as a blank. 4294967296 is two
  // to the power of 32 and would turn into 0 if cut to 32 bits, so its 400 shows that the range is
  // checked on the full value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    // Accepted messages stay in the shared site, so each case compares with the count just before
    // it and not with a fixed number.
    const std::size_t before = messageCount(site);
    const DispatchedReply reply = site.postForm("/chat", c.form, ann);
    if (c.storedType == -1) {
      expectReply(reply, c.status, {}, "");
      EXPECT_EQ(messageCount(site), before);
      continue;
    }
    // The ASSERT makes sure that the newest message really is the one from this request before it
    // is examined.
    ASSERT_EQ(messageCount(site), before + 1);
    const TMessageRec stored = lastMessage(site);
    EXPECT_EQ(stored.MsgType, c.storedType);
    EXPECT_EQ(stored.When, kStartTimestamp);
    EXPECT_EQ(stored.Sender, "u-ann");
    EXPECT_EQ(stored.MessageID.size(), 32u);
    // The uid in the reply has to be the stored MessageID. The id differs from run to run, so the
    // expected body is built from the record.
    expectReply(
        reply, 200, kJsonHeader,
        "{\"code\": 0, \"timestamp\": 1609502400, \"uid\": \"" + stored.MessageID + "\"}\r\n");
  }
}

// The form puts a "sender" field of its own in front, naming cat. It has no effect: the stored
// sender is the user the session belongs to.
TEST(DispatcherTest, TransmitTakesTheSenderFromTheSessionOnly) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  ASSERT_EQ(
      site.postForm("/chat", "sender=u-cat&type=asynctransmit&target=u-bob&msgType=2&msgData=a%26b",
                    ann)
          .status,
      200);
  ASSERT_EQ(site.postForm("/chat", "type=asynctransmit&target=u-bob&msgType=3", ann).status, 200);
  // The list is copied under the lock, so the checks below work on a copy that no longer needs it.
  const auto messages =
      site.app.withLock([](const TChatApp::TState& s) { return s.Messages.Items; });
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Sender, "u-ann");
  EXPECT_EQ(messages[0].Recipient, "u-bob");
  // Escapes are undone after the body is split at '&'. Decoding first would turn "a%26b" into two
  // fields and store just "a".
  EXPECT_EQ(messages[0].Text, "a&b");
  EXPECT_EQ(messages[1].Text, "");  // no msgData: an empty text
}

#ifndef _WIN32
// A journal that cannot write (the file may grow no further) must not let the sender hear
// "stored": a restart would lose the message. The file is written ahead, so messages fill what was
// written ahead first, each stored; the first that does not fit is refused.
TEST(DispatcherTest, ATransmitThatTheJournalCannotWriteIsNotAnsweredAsStored) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  // Sends one message of type 0 to bob and hands back the parsed reply, so the code below can look
  // at its "code" field.
  const auto send = [&](const std::string& text) {
    return parseJsonBody(
        site.postForm("/chat", "type=asynctransmit&target=u-bob&msgType=0&msgData=" + text, ann)
            .body);
  };
  // One message goes through before the limit is set, so that the journal exists and has a size to
  // measure.
  ASSERT_EQ(send("kept").at("code"), 0);
  const auto journalSize = std::filesystem::file_size(site.dir.path("database/messages.journal"));
  const std::string large(60000, 'x');
  std::size_t stored = 0;
  nlohmann::json refused;
  {
    // The bound lives in this inner block, so it is gone again before the results are checked.
    const test::FileSizeBound bound(journalSize);
    // The division gives the most texts that could fit into the file, and the two extra tries must
    // therefore run out of room. For a file of 1,000,000 bytes that is 16 + 2 = 18 tries. If none
    // is refused, the last reply still has code 0 and the check below fails.
    for (std::size_t tries = journalSize / large.size() + 2; tries > 0; --tries) {
      refused = send(large);
      if (refused.at("code") != 0) break;
      ++stored;
    }
  }
  EXPECT_EQ(refused.at("code"), 4) << refused;
  EXPECT_NE(refused.at("message").get<std::string>().find("не смог сохранить"), std::string::npos);
  // Without a uid the sender has nothing that would look like the confirmation of a stored
  // message.
  EXPECT_FALSE(refused.contains("uid"));
  // Those answered as stored went to the zeros written ahead, within the file as it was.
  EXPECT_GT(stored, 0u);
  // Counts the texts alone, without what the journal adds to each message, so it is a lower
  // estimate of the space used and has to fit the old size.
  EXPECT_LE(stored * large.size(), journalSize);
}
#endif

// A synchronous transmit needs the recipient online. The refusal is a normal reply with status 200
// and code 2, and the message is not kept for later as an asynchronous one would be.
TEST(DispatcherTest, SynchronousTransmitToAnOfflineUserIsRefused) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  const std::string offline =
      "{\"code\": 2, \"timestamp\": 1609502400, \"message\": \"Пользователь оффлайн. Синхронная "
      "передача данных невозможна.\"}\r\n";
  // cat has never been seen; msgType is not even looked at.
  for (const std::string msgType : {"1", "abc", "42", ""}) {
    SCOPED_TRACE(msgType);
    expectReply(site.postForm("/chat", "type=synctransmit&target=u-cat&msgType=" + msgType, ann),
                200, kJsonHeader, offline);
  }
  // An unknown target is sorted out before the online check, so it gives 404 and not the offline
  // reply. As with the asynchronous type, the spelling of the transmit type must match exactly.
  expectReply(site.postForm("/chat", "type=synctransmit&target=u-zed&msgType=1", ann), 404, {}, "");
  expectReply(site.postForm("/chat", "type=SyncTransmit&target=u-cat&msgType=1", ann), 404, {}, "");
  EXPECT_EQ(messageCount(site), 0u);
}

// The clock stands still after bob's login, so he counts as online and the request gets as far as
// msgType. A number out of range is refused before anything is stored.
TEST(DispatcherTest, SynchronousTransmitToAnOnlineUserChecksTheTypeFirst) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  ASSERT_FALSE(site.login("bob", "pw-bob").empty());
  for (const std::string msgType : {"10", "-1", "99999999999"}) {
    SCOPED_TRACE(msgType);
    expectReply(site.postForm("/chat", "type=synctransmit&target=u-bob&msgType=" + msgType, ann),
                400, {}, "");
  }
  EXPECT_EQ(messageCount(site), 0u);
}

TEST(DispatcherTest, SynchronousTransmitAnswersOnceTheWaitRunsOut) {
  ChatSite site;
  // The request blocks the test's own thread, so bob cannot poll while it waits. The short bound
  // keeps the test from sitting out the usual wait.
  site.app.setDeliveryWaitBound(std::chrono::milliseconds(300));
  const std::string ann = site.login("ann", "pw-ann");
  ASSERT_FALSE(site.login("bob", "pw-bob").empty());
  const DispatchedReply reply =
      site.postForm("/chat", "type=synctransmit&target=u-bob&msgType=4&msgData=call", ann);
  // Running out of time is not reported as an error: the sender gets the same code 0 reply, with
  // the uid of the stored message, as for an asynchronous transmit.
  const TMessageRec stored = lastMessage(site);
  expectReply(
      reply, 200, kJsonHeader,
      "{\"code\": 0, \"timestamp\": 1609502400, \"uid\": \"" + stored.MessageID + "\"}\r\n");
  // Stored, not read: the recipient's next poll still gets it.
  EXPECT_FALSE(stored.Delivered);
  EXPECT_EQ(stored.MsgType, 4);
}

// These requests end in an exception and not in a reply. Query escapes are decoded before the
// route is chosen, so a bad one throws even for OPTIONS or an unknown path. A msgType that is no
// number throws as well, whereas a number outside 0 to 9 gets a plain 400.
TEST(DispatcherTest, AbandonedRequestsThrowAndChangeNothing) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  ASSERT_FALSE(site.login("bob", "pw-bob").empty());
  // The exact bytes are kept, so the checks below notice any rewrite of the file that changes its
  // content.
  const std::string sessionsFile = site.dir.read("database/sessions");
  // The chat cases need both lines: without the cookie they would be answered as anonymous and
  // never reach the msgType.
  const Lines withCookie{kFormType, "Cookie: session=" + ann};
  struct Case {
    const char* name;
    std::string method, uri;
    Lines headers;
    std::string body;
  } cases[] = {
      {"bad escape in the query", "GET", "/history?contact=%G1", withCookie, ""},
      {"percent sign at the end of a query", "GET", "/nothing?a=100%", {}, ""},
      {"bad escape before any route", "OPTIONS", "/?x=%zz", {}, ""},
      {"bad escape in a login form", "POST", "/login", {kFormType}, "login=ann&password=%ZZ"},
      {"invalid JSON body",
       "POST",
       "/chat",
       {"Content-Type: application/json", "Cookie: session=" + ann},
       "{\"type\":"},
      {"non-numeric msgType", "POST", "/chat", withCookie,
       "type=asynctransmit&target=u-bob&msgType=abc&msgData=x"},
      {"absent msgType", "POST", "/chat", withCookie, "type=asynctransmit&target=u-bob"},
      {"empty msgType", "POST", "/chat", withCookie, "type=asynctransmit&target=u-bob&msgType="},
      {"sign alone", "POST", "/chat", withCookie, "type=asynctransmit&target=u-bob&msgType=-"},
      {"hexadecimal msgType", "POST", "/chat", withCookie,
       "type=asynctransmit&target=u-bob&msgType=%241"},
      {"C hexadecimal msgType", "POST", "/chat", withCookie,
       "type=asynctransmit&target=u-bob&msgType=0x1"},
      {"blank before msgType", "POST", "/chat", withCookie,
       "type=asynctransmit&target=u-bob&msgType=+1"},
      {"fraction", "POST", "/chat", withCookie, "type=asynctransmit&target=u-bob&msgType=1.0"},
      {"synchronous, online target, non-numeric msgType", "POST", "/chat", withCookie,
       "type=synctransmit&target=u-bob&msgType=x1"},
      {"configured file missing", "GET", "/gone", {}, ""},
      {"configured file is a folder", "GET", "/folder", {}, ""},
  };
  // Two values look different once decoded: "%241" arrives as "$1", and "+1" arrives as a blank
  // followed by 1. A sign itself is allowed, as the transmit test shows with "%2B5", but not
  // without digits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any exception will do here, since the cases fail in different places; the test after this
    // one pins the type for msgType.
    EXPECT_ANY_THROW(site.request(c.method, c.uri, c.headers, c.body));
    EXPECT_EQ(messageCount(site), 0u);
    // The two sessions are ann's and bob's. The login form with the bad escape must not have
    // opened a third.
    EXPECT_EQ(sessionCount(site), 2u);
    EXPECT_EQ(site.dir.read("database/sessions"), sessionsFile);
    // The next request is served as usual.
    expectReply(site.get("/newmessages", ann), 200, kJsonHeader, kNoNewMessages);
  }
}

TEST(DispatcherTest, NonNumericMessageTypeIsAConversionError) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  EXPECT_THROW(site.postForm("/chat", "type=asynctransmit&target=u-bob&msgType=nine", ann),
               EConvertError);
}

TEST(DispatcherTest, MissingRootPageIsNotFound) {
  ChatSite site;
  // Replaces the whole list of static files with a single entry, so the root path has a page to
  // show with a session but none without.
  site.dir.write("config/webserver.json", R"({"StaticFileURIs": [
    {"URI": "/main", "FilePath": "web/main.html", "ContentType": "text/html",
     "RequireAuthorized": false}]})");
  // The new settings take effect when the data is loaded again, and ann logs in after that.
  site.app.loadData();
  const std::string ann = site.login("ann", "pw-ann");
  // No "/login" entry for the anonymous root; "/main" is there for a session.
  expectReply(site.get("/"), 404, {}, "");
  // The plain "text/html" comes from the entry just written, which shows that the root path uses
  // the headers of the entry it stands for.
  expectReply(site.get("/", ann), 200, staticHeaders("text/html"), ChatSite::kMainPage);
}

// Follows one message through the whole site: sent while bob is away, polled by him a minute
// later, found again in the history, and kept after the sender has logged out.
TEST(DispatcherTest, FullConversationFromLoginToLogout) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  ASSERT_EQ(ann.size(), 32u);
  expectReply(site.get("/", ann), 200, kHtmlHeader, ChatSite::kMainPage);
  EXPECT_NE(
      site.get("/contacts", ann).body.find(R"("u-bob", "displayName" : "Боб", "online" : false)"),
      std::string::npos);

  // bob is offline, so ann sends at once; the message waits for him.
  const DispatchedReply sent = site.postForm(
      "/chat", "type=asynctransmit&target=u-bob&msgType=3&msgData=hi+%22there%22%0A", ann);
  ASSERT_EQ(sent.status, 200);
  // Kept so that the record in the store can be matched at the end with the uid the sender was
  // given.
  const std::string messageID = parseJsonBody(sent.body).at("uid");

  // A minute passes between sending and polling, so the time in bob's copy shows whether the
  // moment of sending was kept.
  site.clock->advanceSeconds(60);
  const std::string bob = site.login("bob", "pw-bob");
  const DispatchedReply polled = site.get("/newmessages", bob);
  EXPECT_EQ(polled.headers, kJsonHeader);
  const nlohmann::json news = parseJsonBody(polled.body);
  EXPECT_EQ(news.at("code"), 0);
  ASSERT_EQ(news.at("data").size(), 1u);
  const nlohmann::json& message = news.at("data")[0];
  EXPECT_EQ(message.at("when"), kStartTimestamp);
  // The form carried quotes and a line feed as escapes. They must survive both the form decoding
  // and the JSON writing, and a raw line feed inside the JSON string would have made the parse
  // fail.
  EXPECT_EQ(message.at("text"), "hi \"there\"\n");
  EXPECT_EQ(message.at("msgType"), 3);
  EXPECT_EQ(message.at("sender"), "u-ann");
  EXPECT_EQ(message.at("recipient"), "u-bob");
  // Fetched once: the next poll is empty, the history still has it.
  expectReply(site.get("/newmessages", bob), 200, kJsonHeader, kNoNewMessages);

  // "%61" is the letter a, so the contact is "u-ann". This checks that the decoded value is what
  // selects the conversation.
  const DispatchedReply history = site.get("/history?contact=u-%61nn", bob);
  EXPECT_EQ(history.headers, kJsonHeader);
  const nlohmann::json past = parseJsonBody(history.body);
  ASSERT_EQ(past.at("data").size(), 1u);
  // The whole record is compared: a message looks the same in the history as it did in the poll,
  // even though it has been fetched since.
  EXPECT_EQ(past.at("data")[0], message);
  // With messages on the page, lastTimestamp is the time of the newest one. The clock is a minute
  // further on and must not show here.
  EXPECT_EQ(past.at("lastTimestamp"), kStartTimestamp);
  EXPECT_EQ(lastMessage(site).MessageID, messageID);

  // bob answers; he is online now, so a synchronous reply would be possible too.
  EXPECT_NE(
      site.get("/contacts", ann).body.find(R"("u-bob", "displayName" : "Боб", "online" : true)"),
      std::string::npos);
  ASSERT_EQ(site.get("/logout", ann).headers.size(), 1u);
  expectReply(site.get("/", ann), 200, kHtmlHeader, ChatSite::kLoginPage);
  expectReply(site.get("/contacts", ann), 200, kJsonHeader, kAuthorizationRequired);
}

// One user's look at a conversation must not hide other people's messages, or call offers, from
// the recipient: cat writes and calls, then ann writes and opens her conversation with bob.
TEST(DispatcherTest, NewMessagesKeepWhatOthersLookedAtUntilTheRecipientPolls) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  const std::string cat = site.login("cat", "pw-cat");
  // The string ends right after "msgType=", so each call appends the number and the data.
  const std::string send = "type=asynctransmit&target=u-bob&msgType=";
  ASSERT_EQ(site.postForm("/chat", send + "0&msgData=important", cat).status, 200);
  // The escaped text decodes to {"callId":"1"}, a JSON value sent as the message text.
  ASSERT_EQ(site.postForm("/chat", send + "1&msgData=%7B%22callId%22%3A%221%22%7D", cat).status,
            200);
  ASSERT_EQ(site.postForm("/chat", send + "0&msgData=hi", ann).status, 200);
  // A history holds just the messages between the two people, so ann sees one and cat two. Neither
  // look may mark a message as received, because the recipient is bob.
  EXPECT_EQ(parseJsonBody(site.get("/history?contact=u-bob", ann).body).at("data").size(), 1u);
  EXPECT_EQ(parseJsonBody(site.get("/history?contact=u-bob", cat).body).at("data").size(), 2u);

  site.clock->advanceSeconds(60);
  const std::string bob = site.login("bob", "pw-bob");
  const nlohmann::json news = parseJsonBody(site.get("/newmessages", bob).body);
  std::vector<std::pair<std::string, int>> got;
  for (const auto& m : news.at("data")) got.emplace_back(m.at("sender"), m.at("msgType"));
  // All three were sent within the same second of the test clock, so their times are equal and the
  // order in which they were stored has to decide.
  const std::vector<std::pair<std::string, int>> oldestFirst = {
      {"u-cat", 0}, {"u-cat", 1}, {"u-ann", 0}};
  EXPECT_EQ(got, oldestFirst);
  expectReply(site.get("/newmessages", bob), 200, kJsonHeader, kNoNewMessages);

  // bob's own look at a conversation receives what it shows him, and only that.
  ASSERT_EQ(site.postForm("/chat", send + "0&msgData=again", ann).status, 200);
  ASSERT_EQ(site.postForm("/chat", send + "0&msgData=later", cat).status, 200);
  // bob sees "hi" from before and "again". Seeing "again" counts as receiving it, which leaves
  // just cat's "later" for the poll that follows.
  EXPECT_EQ(parseJsonBody(site.get("/history?contact=u-ann", bob).body).at("data").size(), 2u);
  const nlohmann::json rest = parseJsonBody(site.get("/newmessages", bob).body);
  ASSERT_EQ(rest.at("data").size(), 1u);
  EXPECT_EQ(rest.at("data")[0].at("text"), "later");
}

TEST(DispatcherTest, HistoryTakesAnOptionalPageAndRefusesBadValues) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  // The messages get the times 1609502300 to 1609502329, one second apart, so the number in a text
  // is also its offset from the first.
  const std::int64_t first = kStartTimestamp - 100;  // the time of m0; m29 is first + 29
  // Written straight into the state, because the chat route would stamp them all with the current
  // time of the clock.
  site.app.withLock([&](TChatApp::TState& state) {
    for (int i = 0; i < 30; ++i) {
      (void)state.Messages.addMessage(first + i, "u-ann", "u-bob", 0, "m" + std::to_string(i));
    }
  });
  // Runs one history request as ann and reduces the reply to its message texts, which show both
  // the choice of messages and their order.
  const auto texts = [&](const std::string& query) {
    const DispatchedReply reply = site.get("/history?contact=u-bob" + query, ann);
    EXPECT_EQ(reply.status, 200) << query;
    const nlohmann::json parsed = parseJsonBody(reply.body);
    std::vector<std::string> list;
    for (const auto& m : parsed.at("data")) list.push_back(m.at("text"));
    return list;
  };
  // Builds the expected texts with both ends included: messages(10, 19) is the ten texts m10 to
  // m19.
  const auto messages = [](int from, int to) {
    std::vector<std::string> list;
    for (int i = from; i <= to; ++i) list.push_back("m" + std::to_string(i));
    return list;
  };
  const std::string before20 = "&before=" + std::to_string(first + 20);
  struct Page {
    std::string query;
    std::vector<std::string> texts;
  } pages[] = {
      {"", messages(20, 29)},
      {"&limit=100", messages(0, 29)},
      {"&limit=1", messages(29, 29)},
      {before20, messages(10, 19)},
      {before20 + "&limit=15", messages(5, 19)},
      {"&limit=15" + before20, messages(5, 19)},
      {"&before=" + std::to_string(first), {}},
  };
  // A page holds the newest matching messages, oldest first, and ten of them unless limit says
  // otherwise. "before" excludes its own second: first + 20 is the time of m20, so the page ends
  // at m19 and starts at m10, or at m5 with a limit of 15. The order of the two parameters does
  // not matter.
  for (const auto& p : pages) {
    SCOPED_TRACE(p.query);
    EXPECT_EQ(texts(p.query), p.texts);
  }
  // Without the new parameters the reply stays exactly as it was; a page that ends earlier ends
  // its lastTimestamp with its own newest message.
  const std::string plain = site.get("/history?contact=u-bob", ann).body;
  // Searching from the end finds where the list closes, so the comparison covers everything after
  // the messages, line ending included.
  EXPECT_EQ(plain.substr(plain.rfind("], ")),
            "], \"lastTimestamp\": " + std::to_string(first + 29) + "}\r\n");
  const std::string paged = site.get("/history?contact=u-bob" + before20, ann).body;
  EXPECT_EQ(paged.substr(paged.rfind("], ")),
            "], \"lastTimestamp\": " + std::to_string(first + 19) + "}\r\n");

  // Values must be plain digits: no sign, blank, fraction, exponent or hexadecimal form. limit
  // must lie between 1 and 100, and a time too large for 64 bits is refused. A parameter that is
  // present but empty is an error, while leaving it out selects the default. One good parameter
  // does not excuse a bad one.
  for (const char* bad : {"&limit=0", "&limit=101", "&limit=-1", "&limit=+5", "&limit=", "&limit",
                          "&limit=5x", "&limit=%205", "&limit=1e2", "&before=", "&before=abc",
                          "&before=+1", "&before=1.5", "&before=99999999999999999999",
                          "&before=0x10", "&limit=10&before=", "&before=5&limit=1000"}) {
    SCOPED_TRACE(bad);
    expectReply(site.get(std::string("/history?contact=u-bob") + bad, ann), 400, {}, "");
  }
  // The session is checked first, as on every chat route.
  expectReply(site.get("/history?contact=u-bob&limit=0"), 200, kJsonHeader, kAuthorizationRequired);
}

// Keeps the process-wide debug log switch from leaking into other tests.
class DebugLogTest : public ::testing::Test {
 protected:
  // The destructor also runs when an assertion ended the test early, so the switch is reset in
  // that case too.
  ~DebugLogTest() override {
    setDebugLogEnabled(false);
    setDebugLogFolder("");
  }
};

TEST_F(DebugLogTest, DispatcherWritesItsLinesInOrder) {
  ChatSite site;
  // The login happens before the log is switched on, so its own lines are not in the file.
  const std::string ann = site.login("ann", "pw-ann");
  // These four lines open the log of each request in the table, OPTIONS included. GET adds one
  // more, and after that it depends on the route.
  const Lines common{"processHTTPRequest is started", "parseGETParams is completed",
                     "got currentTimestamp", "Checking authentication"};
  const Lines get{"processing GET request"};
  auto join = [](std::initializer_list<Lines> parts) {
    Lines all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return crlfLines(all);
  };
  // "lines" is the complete file for one request. /contacts without a session has "started" but no
  // "ended", because the refusal leaves the route early. Static files, the history and the login
  // add nothing of their own.
  struct Case {
    const char* name;
    std::string method, uri, session;
    std::string lines;
  } cases[] = {
      {"root", "GET", "/", "", join({common, get, {"GET / started", "GET / ended"}})},
      {"contacts", "GET", "/contacts", ann,
       join({common, get, {"GET /contacts started", "GET /contacts ended"}})},
      {"contacts without a session", "GET", "/contacts", "",
       join({common, get, {"GET /contacts started"}})},
      {"static file", "GET", "/app.js", "", join({common, get})},
      {"history", "GET", "/history?contact=u-bob", ann, join({common, get})},
      {"login", "POST", "/login", "", join({common})},
      {"options", "OPTIONS", "/", "", join({common})},
  };
  // The folder is set before the switch, so no line can be written while the folder is still
  // unset.
  setDebugLogFolder(site.dir.base());
  setDebugLogEnabled(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with no file, so the comparison sees the lines of one request. Removing a
    // file that does not exist is no error, which the first case needs.
    std::filesystem::remove(site.dir.path("debug.txt"));
    // The same form goes along with each case, even the GETs; just the login makes use of it.
    Lines headers{"Content-Type: application/x-www-form-urlencoded"};
    if (!c.session.empty()) headers.push_back("Cookie: session=" + c.session);
    (void)site.request(c.method, c.uri, headers, "login=ann&password=pw-ann");
    EXPECT_EQ(site.dir.read("debug.txt"), c.lines);
  }
}

TEST_F(DebugLogTest, NothingIsWrittenWhileTheLogIsOff) {
  ChatSite site;
  // The folder is valid, so if no file appears, the switch is the reason.
  setDebugLogFolder(site.dir.base());
  setDebugLogEnabled(false);
  const std::string ann = site.login("ann", "pw-ann");
  (void)site.get("/", ann);
  (void)site.get("/contacts", ann);
  (void)site.request("OPTIONS", "/");
  EXPECT_FALSE(site.dir.exists("debug.txt"));
}

// A link, a redirect or an auto-posted form from another site's page: the browser sends the cookie
// (SameSite=Lax allows it on top-level GETs) but marks the request cross-site.
TEST(DispatcherTest, CrossSiteRequestsCarryNoSessionWhereTheyWouldActForTheUser) {
  ChatSite site;
  const std::string ann = site.login("ann", "pw-ann");
  const std::string bob = site.login("bob", "pw-bob");
  // Leaves one message waiting for ann, so the test can show later that the refused requests did
  // not fetch it.
  ASSERT_EQ(
      site.postForm("/chat", "type=asynctransmit&target=u-ann&msgType=1&msgData=hi", bob).status,
      200);
  const std::string cookie = "Cookie: session=" + ann;
  // Browsers set this header themselves and do not let a page's script change it, which is why it
  // can tell where a request came from.
  const std::string crossSite = "Sec-Fetch-Site: cross-site";
  const struct {
    const char* name;
    std::string method, uri;
    std::string body;
  } refused[] = {
      {"logout", "GET", "/logout", ""},
      {"new messages", "GET", "/newmessages", ""},
      {"history", "GET", "/history?contact=u-bob", ""},
      {"transmit", "POST", "/chat", "type=asynctransmit&target=u-bob&msgType=1&msgData=x"},
  };
  // Each of these changes something for the user: it closes the session, marks messages as
  // received or sends one. They are answered as if no cookie had come, in the same form as for an
  // anonymous client.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers{cookie, crossSite};
    if (c.method == "POST") headers.push_back(kFormType);
    expectReply(site.request(c.method, c.uri, headers, c.body), 200, kJsonHeader,
                kAuthorizationRequired);
  }
  // Nothing happened: the session is open, ann's message still waits, no message was stored.
  EXPECT_EQ(messageCount(site), 1u);
  // This one poll shows two things: the session survived the refused logout, and neither the
  // refused poll nor the refused history marked the message as received.
  const DispatchedReply pending = site.get("/newmessages", ann);
  EXPECT_NE(pending.body.find("\"hi\""), std::string::npos) << pending.body;

  // Pages, static files and the contact list are what a link may show; the other values of the
  // header, or none, are the application's own requests.
  expectReply(site.request("GET", "/", {cookie, crossSite}), 200, kHtmlHeader, ChatSite::kMainPage);
  // /private needs a session, so getting its content shows that the cookie does count on this
  // route.
  expectReply(site.request("GET", "/private", {cookie, crossSite}), 200,
              staticHeaders("text/plain"), "private");
  EXPECT_NE(site.request("GET", "/contacts", {cookie, crossSite}).body, kAuthorizationRequired);
  // The whole value has to match, so "CROSS-SITEX" does not count as cross-site. The polls come
  // back empty because the one waiting message was fetched just above.
  for (const char* site_ : {"same-origin", "same-site", "none", "CROSS-SITEX"}) {
    SCOPED_TRACE(site_);
    EXPECT_EQ(
        site.request("GET", "/newmessages", {cookie, std::string("Sec-Fetch-Site: ") + site_}).body,
        kNoNewMessages);
  }
  // The header name is in lower case here. With "same-origin" the logout goes through, and the
  // last check confirms that the session is closed.
  const DispatchedReply logout =
      site.request("GET", "/logout", {cookie, "sec-fetch-site: same-origin"});
  EXPECT_EQ(logout.body, kRedirectPage);
  EXPECT_EQ(site.get("/newmessages", ann).body, kAuthorizationRequired);
}

// The password is right, yet the reply is the one for a failed login and no session is opened.
// This keeps another site from logging the browser in to an account of its choice.
TEST(DispatcherTest, ACrossSiteLoginIsRefusedLikeAWrongPassword) {
  ChatSite site;
  const std::string form = "login=ann&password=pw-ann";
  // The second spelling shows that the value is compared without regard to case.
  for (const char* value : {"cross-site", "Cross-Site"}) {
    SCOPED_TRACE(value);
    expectReply(
        site.request("POST", "/login", {kFormType, std::string("Sec-Fetch-Site: ") + value}, form),
        200, {}, kRedirectPage);
  }
  EXPECT_EQ(sessionCount(site), 0u);
  // The same form from the site's own page succeeds, so the header alone was the reason for the
  // refusals.
  const DispatchedReply own =
      site.request("POST", "/login", {kFormType, "Sec-Fetch-Site: same-origin"}, form);
  ASSERT_EQ(own.headers.size(), 1u);
  EXPECT_EQ(own.headers[0].rfind("Set-Cookie: session=", 0), 0u);
  EXPECT_EQ(sessionCount(site), 1u);
}

// The brake on guessing is fed by the dispatcher, by client address and by login; an empty field
// or a refused cross-site login costs nothing. (The waits themselves: loginthrottle_test.)
TEST(DispatcherTest, FailedLoginsSlowDownTheNextAttemptFromThatAddressAndForThatLogin) {
  ChatSite site;
  // Asks the throttle directly how long an attempt would have to wait. Both sides use the same
  // "now", so a free turn gives exactly zero; no turn at all counts as the longest possible wait.
  const auto waitFor = [&](const std::string& address, const std::string& login) {
    const auto now = std::chrono::steady_clock::now();
    const auto turn = site.app.loginThrottle().reserve(address, login, now);
    return turn ? *turn - now : std::chrono::steady_clock::duration::max();
  };
  // From here on the site's requests come from this address, so their failures are charged to it.
  site.clientAddress = "192.0.2.66";
  for (const char* form : {"login=ann&password=", "login=&password=x"}) {
    expectReply(site.postForm("/login", form), 200, {}, kRedirectPage);
  }
  expectReply(site.request("POST", "/login", {kFormType, "Sec-Fetch-Site: cross-site"},
                           "login=ann&password=wrong"),
              200, {}, kRedirectPage);
  // The login name "nobody" has no failures of its own, so a zero here speaks for the address: the
  // two forms with an empty field and the cross-site attempt left no mark.
  EXPECT_EQ(waitFor("192.0.2.66", "nobody"), std::chrono::steady_clock::duration::zero());

  // Three real failures from one address, two of them for ann and one for zed. The address count
  // is therefore 3 while ann's own count is 2.
  for (const char* form :
       {"login=ann&password=1", "login=ann&password=2", "login=zed&password=3"}) {
    expectReply(site.postForm("/login", form), 200, {}, kRedirectPage);  // bytes unchanged
  }
  using namespace std::chrono_literals;
  // A login name not used before, so the wait can come from the address alone. The bound is loose
  // because real time passes between the failures and this question.
  EXPECT_GT(waitFor("192.0.2.66", "somebody"), 500ms);  // three failures from this address
  EXPECT_EQ(waitFor("192.0.2.67", "somebody else"), std::chrono::steady_clock::duration::zero());
  // From a fresh address just ann's own two failures could count, and two are not yet enough to
  // make her wait.
  EXPECT_EQ(waitFor("192.0.2.68", "ann"), std::chrono::steady_clock::duration::zero());  // two
}

}  // namespace
}  // namespace tilara
