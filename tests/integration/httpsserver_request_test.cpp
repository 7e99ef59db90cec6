// One request over real TLS on loopback: the request line, the header block, the body rules and
// the exact framing of the reply, against the running server with its dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/testserver.h"

namespace tilara::test {
namespace {

const std::string kBadRequest = "HTTP/1.0 400 Bad Request\r\n\r\n<html><h1>Bad Request</h1></html>";

std::string loginForm(const std::string& password = "pw-anna") {
  return "login=anna&password=" + password;
}

// A POST /login carrying `contentLengthLine` (may be empty) and `body`.
std::string loginRequest(const std::string& contentLengthLine, const std::string& body) {
  std::string request =
      "POST /login HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n";
  if (!contentLengthLine.empty()) request += contentLengthLine + "\r\n";
  return request + "\r\n" + body;
}

bool hasSessionCookie(const HttpReply& reply) {
  return headerValue(reply, "Set-Cookie").rfind("session=", 0) == 0;
}

TEST(HttpsRequestTest, CompleteExchangeIsFramedExactly) {
  TestServer server;
  const TlsReply reply = server.request("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(reply.handshakeOk);
  EXPECT_TRUE(reply.closedByPeer);
  EXPECT_EQ(reply.received,
            "HTTP/1.0 200\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Content-Security-Policy: frame-ancestors 'none'\r\n"
            "Content-Length: 18\r\n"
            "Connection: close\r\n"
            "Date: Tue, 5 Jan 2021 09:07:03 +0300\r\n"
            "Server: Synapse HTTP server demo modified\r\n"
            "\r\n"
            "<html>login</html>");
}

TEST(HttpsRequestTest, DateFollowsTheClockAndItsOffset) {
  TestServer server;
  server.clock->set(encodeDateTime(2024, 2, 29, 23, 5, 0));
  server.clock->setUtcOffsetMinutes(-330);
  const HttpReply reply = parseReply(server.request("GET / HTTP/1.0\r\n\r\n").received);
  EXPECT_EQ(headerValue(reply, "Date"), "Thu, 29 Feb 2024 23:05:00 -0530");
}

TEST(HttpsRequestTest, RequestLineIsCutIntoTokens) {
  TestServer server;
  struct Case {
    const char* name;
    std::string requestLine;
    std::string statusLine;  // empty: no reply at all
  };
  // An unknown method reaches the dispatcher, which answers 504 with an empty body: a lower-case
  // "get" is passed on unchanged, not taken for GET.
  const Case cases[] = {
      {"plain", "GET / HTTP/1.1", "HTTP/1.0 200"},
      {"HTTP/1.0 client gets HTTP/1.0 too", "GET / HTTP/1.0", "HTTP/1.0 200"},
      {"lower-case method unchanged", "get / HTTP/1.1", "HTTP/1.0 504"},
      {"runs of spaces", "GET    /     HTTP/1.1   ", "HTTP/1.0 200"},
      {"text after the protocol ignored", "GET / HTTP/1.1 extra words", "HTTP/1.0 200"},
      {"any HTTP/ version", "GET / HTTP/9.9", "HTTP/1.0 200"},
      {"leading space", " GET / HTTP/1.1", "400"},
      {"method only", "GET", "400"},
      {"method and trailing spaces", "GET   ", "400"},
      {"no protocol", "GET /", ""},
      {"FTP protocol", "GET / FTP/1.0", ""},
      {"lower-case protocol", "GET / http/1.1", ""},
      {"empty request line", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TlsReply reply = server.request(c.requestLine + "\r\n\r\n");
    ASSERT_TRUE(reply.handshakeOk);
    EXPECT_TRUE(reply.closedByPeer);
    if (c.statusLine.empty()) {
      EXPECT_EQ(reply.received, "");
    } else if (c.statusLine == "400") {
      EXPECT_EQ(reply.received, kBadRequest);
    } else {
      EXPECT_EQ(parseReply(reply.received).statusLine, c.statusLine);
    }
  }
}

TEST(HttpsRequestTest, EmptyReplyBodyHasLengthZero) {
  TestServer server;
  const HttpReply reply = parseReply(server.request("PUT / HTTP/1.1\r\n\r\n").received);
  ASSERT_TRUE(reply.complete);
  EXPECT_EQ(reply.statusLine, "HTTP/1.0 504");
  EXPECT_EQ(reply.headers, (std::vector<std::string>{"Content-Length: 0", "Connection: close",
                                                     "Date: Tue, 5 Jan 2021 09:07:03 +0300",
                                                     "Server: Synapse HTTP server demo modified"}));
  EXPECT_EQ(reply.body, "");
}

TEST(HttpsRequestTest, BodyIsReadByTheDeclaredLength) {
  const std::string form = loginForm();
  const std::string length = std::to_string(form.size());
  // MaxRequestBodySize equal to this body: the limit itself is allowed.
  TestServer server(nlohmann::json{{"MaxRequestBodySize", form.size()}});
  struct Case {
    const char* name;
    std::string request;
    bool loggedIn;  // the dispatcher saw the whole form
  };
  const Case cases[] = {
      {"Content-Length", loginRequest("Content-Length: " + length, form), true},
      {"lower-case name", loginRequest("content-length: " + length, form), true},
      {"mixed case name", loginRequest("CoNtEnT-LeNgTh: " + length, form), true},
      {"last line wins", loginRequest("Content-Length: 3\r\nContent-Length: " + length, form),
       true},
      {"no space after the colon: no length", loginRequest("Content-Length:" + length, form),
       false},
      {"no Content-Length: body not read", loginRequest("", form), false},
      {"negative length: no body", loginRequest("Content-Length: -1", form), false},
      {"not a number: no body", loginRequest("Content-Length: abc", form), false},
      {"bytes beyond the length are not read",
       loginRequest("Content-Length: " + length, form + "&password=other"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TlsReply reply = server.request(c.request);
    const HttpReply http = parseReply(reply.received);
    ASSERT_TRUE(http.complete) << reply.received;
    EXPECT_EQ(http.statusLine, "HTTP/1.0 200");
    EXPECT_EQ(hasSessionCookie(http), c.loggedIn);
  }
}

TEST(HttpsRequestTest, RequestInManySmallRecordsIsReadWhole) {
  // Records that arrive together sit inside OpenSSL once the first is read; a reader that waited
  // on the socket for them would wait until ReceiveTimeout and the client's bound.
  TestServer server(nlohmann::json{{"ReceiveTimeout", 60000}});
  const std::string form = loginForm();
  const std::string request = loginRequest(
      "X-Padding: " + std::string(3000, 'p') + "\r\nContent-Length: " + std::to_string(form.size()),
      form);
  for (const std::size_t recordSize : {1u, 7u, 100u}) {
    SCOPED_TRACE(recordSize);
    TlsClientOptions options;
    options.recordSize = recordSize;
    options.boundMs = 30000;
    const HttpReply reply = parseReply(server.request(request, options).received);
    EXPECT_EQ(reply.statusLine, "HTTP/1.0 200");
    EXPECT_TRUE(hasSessionCookie(reply));
  }
}

TEST(HttpsRequestTest, BodyLimitIsCheckedBeforeTheBody) {
  TestServer server(nlohmann::json{{"MaxRequestBodySize", 10}});
  // Only the header block is sent: the reply must come without waiting for a body.
  const TlsReply reply = server.request(loginRequest("Content-Length: 11", ""));
  EXPECT_EQ(reply.received, kBadRequest);
  EXPECT_TRUE(reply.closedByPeer);
}

TEST(HttpsRequestTest, IncompleteRequestsEndWithoutReplyAfterReceiveTimeout) {
  // The time-out also bounds the whole handshake, which must not be what ends the connection.
  TestServer server(nlohmann::json{{"ReceiveTimeout", 2000}});
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"lines ended by LF only", "GET / HTTP/1.1\n\n"},
      {"head never ends", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"body shorter than declared", loginRequest("Content-Length: 100", loginForm())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TlsReply reply = server.request(c.request);
    ASSERT_TRUE(reply.handshakeOk);
    EXPECT_TRUE(reply.closedByPeer) << "the server must give up by itself";
    EXPECT_EQ(reply.received, "");
  }
}

TEST(HttpsRequestTest, HeadSizeIsBounded) {
  constexpr int kLimit = 1024;
  TestServer server(nlohmann::json{{"MaxRequestHeaderSize", kLimit}, {"ReceiveTimeout", 60000}});
  // "GET / HTTP/1.1\r\n" + "X: <pad>\r\n" + "\r\n" = 23 + pad bytes.
  auto request = [](int total) {
    return "GET / HTTP/1.1\r\nX: " + std::string(static_cast<std::size_t>(total - 23), 'p') +
           "\r\n\r\n";
  };
  ASSERT_EQ(request(kLimit).size(), static_cast<std::size_t>(kLimit));
  EXPECT_EQ(parseReply(server.request(request(kLimit)).received).statusLine, "HTTP/1.0 200");
  EXPECT_EQ(server.request(request(kLimit + 1)).received, kBadRequest);

  struct Case {
    const char* name;
    std::string request;
  };
  // The client keeps the connection open: the 400 must come from the bound, long before the
  // minute of ReceiveTimeout.
  const Case cases[] = {
      {"endless request line", "GET /" + std::string(5000, 'a')},
      {"endless header line", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'a')},
      {"endless header block",
       [] {
         std::string r = "GET / HTTP/1.1\r\n";
         for (int i = 0; i < 200; ++i) r += "X-Header-" + std::to_string(i) + ": value\r\n";
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClientOptions options;
    options.boundMs = 30000;
    const TlsReply reply = server.request(c.request, options);
    EXPECT_EQ(reply.received, kBadRequest);
    EXPECT_TRUE(reply.closedByPeer);
  }
}

TEST(HttpsRequestTest, AbandonedRequestGetsNothingAndServerGoesOn) {
  TestServer server;
  // A malformed percent escape makes the dispatcher abandon the request.
  const TlsReply abandoned = server.request("GET /history?contact=%zz HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(abandoned.handshakeOk);
  EXPECT_TRUE(abandoned.closedByPeer);
  EXPECT_EQ(abandoned.received, "");
  EXPECT_EQ(parseReply(server.request("GET / HTTP/1.1\r\n\r\n").received).statusLine,
            "HTTP/1.0 200");
}

// A connection's slot is free as soon as its reply is out, however long the client keeps its end
// open. Only a client that may still be sending (here: a body refused unread) is read from until
// it closes, for a while, so that the close cannot answer its bytes with a reset that could cut
// off the reply.
TEST(HttpsRequestTest, AConnectionEndsWithItsReplyUnlessTheClientMayStillSend) {
  TestServer server(nlohmann::json{{"MaxConnectionsPerAddress", 1}, {"MaxRequestBodySize", 16}});
  struct Case {
    const char* name;
    std::string request;
    bool freeAtOnce;
  };
  const Case cases[] = {
      {"whole request", "GET / HTTP/1.1\r\n\r\n", true},
      {"body refused unread", loginRequest("Content-Length: 4000", std::string(4000, 'x')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> closed;
    TlsClientOptions holding;
    holding.afterServerClose = [&] { closed.set_value(); };
    holding.holdAfterServerCloseMs = 2000;
    std::thread first([&] { (void)server.request(c.request, holding); });
    const bool replied =
        closed.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Well inside the second that a close may wait for the client.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const TlsReply second = server.request("GET / HTTP/1.1\r\n\r\n");
    first.join();
    ASSERT_TRUE(replied);
    EXPECT_EQ(second.handshakeOk, c.freeAtOnce)
        << "the first connection still held the address's one slot";
  }
}

}  // namespace
}  // namespace tilara::test
