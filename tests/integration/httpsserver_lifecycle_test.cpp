// The running server as its users meet it: starts and stops, a port already taken, many clients
// at once, the debug log and OPENSSL_CONF, and a whole chat over TLS (login, messages, a
// synchronous transmit across two connections, logout).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/socketcalls.h"
#include "support/chatclient.h"
#include "support/testserver.h"
#include "support/testsocket.h"

namespace tilara::test {

namespace {

const char* const kGet = "GET / HTTP/1.1\r\n\r\n";

std::string statusOf(const TlsReply& reply) {
  return parseReply(reply.received).statusLine;
}

// Logs in and returns the session identifier of the cookie ("" when refused).
std::string login(const TestServer& server, const std::string& name, const std::string& password) {
  const HttpReply reply = parseReply(
      server.request(formPost("/login", "login=" + name + "&password=" + password)).received);
  std::smatch match;
  const std::string cookie = headerValue(reply, "Set-Cookie");
  if (!std::regex_search(cookie, match, std::regex("^session=([0-9a-f]{32});"))) return "";
  return match[1];
}

TEST(HttpsLifecycleTest, StopEndsTheListenerButNotRunningConnections) {
  // The stalled handshake must still be under way when the test, polling, has seen it start.
  TestServer server(nlohmann::json{{"CanReadTimeout", 200}, {"ReceiveTimeout", 3000}});
  const int port = server.port();
  ASSERT_EQ(statusOf(server.request(kGet)), "HTTP/1.0 200");
  // The first connection's last lines are written before the stalled one's, which end the log.
  ASSERT_TRUE(server.waitForConnections());
  // A connection that is still in its handshake when the server stops.
  RawReply stalled;
  std::thread client([&] { stalled = rawRequest(port, "", 30000); });
  // In its handshake once it has logged its own "Password (none)" (the first connection's is the
  // other) and no SSL line yet. Not the last line: the first connection's "Thread execute ended"
  // may come after it, as its client has its reply before that line is written.
  auto inHandshake = [&] {
    const auto lines = server.debugLines();
    return std::count(lines.begin(), lines.end(), "Password (none)") == 2 &&
           std::none_of(lines.begin(), lines.end(),
                        [](const std::string& line) { return line.starts_with("SSL "); });
  };
  for (int i = 0; i < 2000 && !inHandshake(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(inHandshake());
  server.stop();
  EXPECT_FALSE(rawRequest(port, "", 5000).connected) << "nothing listens after the stop";
  client.join();
  EXPECT_TRUE(stalled.closedByPeer);
  EXPECT_TRUE(server.waitForConnections());
}

TEST(HttpsLifecycleTest, PortInUseFailsTheStart) {
  TestServer first;
  TestServer second(nlohmann::json{{"BindPort", first.port()}}, false);
  const std::string port = std::to_string(first.port());
  try {
    second.start();
    FAIL() << "the start must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + port), std::string::npos) << e.what();
  }
  const auto lines = second.debugLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Cannot listen on 127.0.0.1:" + port + ": Address already in use");
  EXPECT_EQ(statusOf(first.request(kGet)), "HTTP/1.0 200") << "the first server goes on";
}

TEST(HttpsLifecycleTest, PortOutsideTheRangeFailsTheStart) {
  // The resolver would take 70000 as 4464 and 65536 as 0, a port the system chooses.
  for (const int port : {70000, 65536, -1}) {
    SCOPED_TRACE(port);
    TestServer server(nlohmann::json{{"BindPort", port}}, false);
    const std::string message = "Cannot listen on 127.0.0.1:" + std::to_string(port) +
                                ": BindPort must be 1 to 65535, or 0 for a port the system chooses";
    try {
      server.start();
      FAIL() << "the start must fail";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
    const auto lines = server.debugLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), message);
  }
}

TEST(HttpsLifecycleTest, SeveralClientsAtOnce) {
  TestServer server;
  // A client that holds its connection open (until ReceiveTimeout) while the others come and go.
  RawReply holder;
  std::thread slow([&] { holder = rawRequest(server.port(), "", 30000); });
  constexpr int kClients = 8;
  constexpr int kRequests = 4;
  std::atomic<int> served{0};
  // All start together, so that the first handshakes on the fresh shared context overlap.
  std::latch ready(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      ready.arrive_and_wait();
      for (int r = 0; r < kRequests; ++r) {
        const TlsReply reply = server.request(kGet);
        if (statusOf(reply) == "HTTP/1.0 200" &&
            parseReply(reply.received).body == TestServer::kLoginPage) {
          ++served;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(served.load(), kClients * kRequests);
  server.stop();
  slow.join();
  EXPECT_TRUE(holder.connected);
}

TEST(HttpsLifecycleTest, DebugLinesOfACompleteExchangeInOrder) {
  TestServer server;
  ASSERT_EQ(statusOf(server.request(kGet)), "HTTP/1.0 200");
  ASSERT_TRUE(server.waitForConnections());
  const auto lines = server.debugLines();
  const std::string base = server.dir.base();
  const std::vector<std::string> start{"Thread execute started",
                                       "CA cert file " + base + "ca.crt",
                                       "Cert file " + base + "server.crt",
                                       "Key file " + base + "server.key",
                                       "Password (none)",
                                       "processHTTPRequest is started"};
  ASSERT_GE(lines.size(), start.size() + 2);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), start);
  EXPECT_EQ(lines[lines.size() - 2], "Result code 200");
  EXPECT_EQ(lines.back(), "Thread execute ended");
  EXPECT_EQ(server.dir.read("debug.txt").substr(0, 24), "Thread execute started\r\n");
}

// A TLS client that sends its request and then reads nothing, with a small receive buffer, so
// that a large reply fills the buffers on both sides and the server's send runs out of time.
class NonReadingClient {
 public:
  NonReadingClient(int port, const std::string& request)
      : fd_(connectLoopback(port, 60000, "", 4096)) {
    SSL_set_fd(ssl_.get(), fd_);
    sent_ = fd_ >= 0 && SSL_connect(ssl_.get()) == 1 &&
            SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) ==
                static_cast<int>(request.size());
  }
  ~NonReadingClient() {
    ssl_.reset();
    if (fd_ >= 0) closeSocketFd(fd_);
  }
  NonReadingClient(const NonReadingClient&) = delete;
  NonReadingClient& operator=(const NonReadingClient&) = delete;
  [[nodiscard]] bool sent() const { return sent_; }

 private:
  int fd_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_client_method()),
                                                         &SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{SSL_new(ctx_.get()), &SSL_free};
  bool sent_ = false;
};

TEST(HttpsLifecycleTest, DebugLinesEndTheSameWhenTheReplyCannotBeSent) {
  // Without linger, so that the close does not wait ten seconds for the unsent bytes. The receive
  // time-out also bounds the handshake, so it leaves room for a busy machine's.
  TestServer server(nlohmann::json{{"ReceiveTimeout", 3000},
                                   {"LingerEnable", false},
                                   {"StaticFileURIs",
                                    {{{"URI", "/big"},
                                      {"FilePath", "big.bin"},
                                      {"ContentType", "application/octet-stream"},
                                      {"RequireAuthorized", false}}}}});
  // Far more than the socket buffers of both sides hold.
  server.dir.write("big.bin", std::string(32 << 20, 'b'));
  {
    const NonReadingClient client(server.port(), "GET /big HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(client.sent());
    // The connection ends while the client still holds it: the send gave up.
    ASSERT_TRUE(server.waitForConnections());
  }
  const auto lines = server.debugLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Result code 200");
  EXPECT_EQ(lines.back(), "Thread execute ended");
}

TEST(HttpsLifecycleTest, DebugModeDecidesAtEveryStart) {
  TestServer server(nlohmann::json{{"DebugMode", false}});
  ASSERT_EQ(statusOf(server.request(kGet)), "HTTP/1.0 200");
  ASSERT_TRUE(server.waitForConnections());
  EXPECT_FALSE(server.dir.exists("debug.txt"));

  server.stop();
  server.writeConfig({{"DebugMode", true}});
  server.start();
  ASSERT_EQ(statusOf(server.request(kGet)), "HTTP/1.0 200");
  ASSERT_TRUE(server.waitForConnections());
  const std::size_t written = server.debugLines().size();
  EXPECT_GT(written, 0u);

  server.stop();
  server.writeConfig({{"DebugMode", false}});
  server.start();
  ASSERT_EQ(statusOf(server.request(kGet)), "HTTP/1.0 200");
  ASSERT_TRUE(server.waitForConnections());
  EXPECT_EQ(server.debugLines().size(), written);
}

void clearOpenSslConf() {
#ifdef _WIN32
  (void)::_putenv("OPENSSL_CONF=");
#else
  ::unsetenv("OPENSSL_CONF");
#endif
}

TEST(HttpsLifecycleTest, OpenSSLConfKeepsTheFirstValue) {
  clearOpenSslConf();
  TestServer server(nlohmann::json{{"OpenSSLConfigFile", "/first/openssl.cnf"}});
  ASSERT_NE(::getenv("OPENSSL_CONF"), nullptr);
  EXPECT_STREQ(::getenv("OPENSSL_CONF"), "/first/openssl.cnf");
  server.stop();
  server.writeConfig({{"OpenSSLConfigFile", "/second/openssl.cnf"}});
  server.start();
  EXPECT_STREQ(::getenv("OPENSSL_CONF"), "/first/openssl.cnf");
  clearOpenSslConf();
}

TEST(HttpsLifecycleTest, LoginChatAndLogoutOverTls) {
  TestServer server;
  const std::string anna = login(server, "anna", "pw-anna");
  const std::string boris = login(server, "boris", "pw-boris");
  ASSERT_EQ(anna.size(), 32u);
  ASSERT_EQ(boris.size(), 32u);
  EXPECT_EQ(login(server, "anna", "wrong"), "");

  // "/" shows the main page to a session user.
  EXPECT_EQ(parseReply(server.request(getRequest("/", anna)).received).body, TestServer::kMainPage);
  const HttpReply contacts = parseReply(server.request(getRequest("/contacts", anna)).received);
  EXPECT_EQ(headerValue(contacts, "Content-Type"), "application/json");
  EXPECT_NE(contacts.body.find("\"uid\" : \"u-boris\""), std::string::npos) << contacts.body;

  const HttpReply sent = parseReply(
      server
          .request(
              formPost("/chat", "type=asynctransmit&target=u-boris&msgType=3&msgData=privet", anna))
          .received);
  EXPECT_EQ(sent.body.rfind("{\"code\": 0, ", 0), 0u) << sent.body;
  const HttpReply received = parseReply(server.request(getRequest("/newmessages", boris)).received);
  EXPECT_NE(received.body.find("privet"), std::string::npos) << received.body;

  const HttpReply out = parseReply(server.request(getRequest("/logout", anna)).received);
  EXPECT_EQ(headerValue(out, "Set-Cookie").rfind("session=aaa; Secure; HttpOnly; Expires=", 0), 0u);
  const HttpReply after = parseReply(server.request(getRequest("/contacts", anna)).received);
  EXPECT_EQ(after.body.rfind("{\"code\": 1, ", 0), 0u) << after.body;
}

TEST(HttpsLifecycleTest, SynchronousTransmitWaitsForTheRecipientsPoll) {
  TestServer server;
  const std::string anna = login(server, "anna", "pw-anna");
  const std::string boris = login(server, "boris", "pw-boris");
  ASSERT_FALSE(anna.empty());
  ASSERT_FALSE(boris.empty());

  TlsReply senderReply;
  std::atomic<bool> answered{false};
  std::thread sender([&] {
    TlsClientOptions options;
    options.boundMs = 120000;
    senderReply = server.request(
        formPost("/chat", "type=synctransmit&target=u-boris&msgType=1&msgData=sync-hello", anna),
        options);
    answered = true;
  });
  // Boris polls on his own connections until the message reaches him.
  bool delivered = false;
  bool answeredBeforeDelivery = false;
  for (int poll = 0; poll < 400 && !delivered; ++poll) {
    answeredBeforeDelivery = answered;
    const HttpReply reply = parseReply(server.request(getRequest("/newmessages", boris)).received);
    delivered = reply.body.find("sync-hello") != std::string::npos;
    if (!delivered) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  sender.join();
  EXPECT_TRUE(delivered);
  EXPECT_FALSE(answeredBeforeDelivery) << "the sender must wait for the recipient's poll";
  ASSERT_TRUE(answered);
  const HttpReply reply = parseReply(senderReply.received);
  EXPECT_EQ(reply.statusLine, "HTTP/1.0 200");
  EXPECT_TRUE(std::regex_search(
      reply.body, std::regex(R"(^\{"code": 0, "timestamp": \d+, "uid": "[0-9a-f]{32}"\})")))
      << reply.body;
}

}  // namespace
}  // namespace tilara::test
