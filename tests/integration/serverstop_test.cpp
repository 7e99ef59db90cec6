// The headless program's start and stop as an administrator meets them: ports outside the range
// refused, a port the system chose printed as it is, and a stop (SIGTERM, Ctrl+Break) while
// requests are in progress (a synchronous transmit that waits, a client that sends nothing): every
// waiting sender is answered, and the program ends soon with code 0 and no sanitizer report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/chatclient.h"
#include "support/childserver.h"
#include "support/eventually.h"

namespace tilara::test {
namespace {

using namespace std::chrono_literals;

// Bounds that only catch hangs: a stop takes about a second, or about five with a silent client.
constexpr auto kExitBound = 30s;
constexpr int kReplyBoundMs = 60000;  // below the synchronous wait's own bound of about 101 s

void expectNoSanitizerReport(const ChildServer& server) {
  const std::string errors = server.errorOutput();
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
}

TEST(ServerStopTest, SigtermAnswersAWaitingSynchronousTransmitAndEndsWithCodeZero) {
  ChildServer server(TILARA_SERVER_BINARY, {{"DebugMode", true}}, {"ann", "bob"});
  server.start();
  ASSERT_TRUE(server.waitUntilServing()) << server.errorOutput();
  const std::string ann = loginSession(server.port(), "ann", ChildServer::passwordOf("ann"));
  ASSERT_FALSE(loginSession(server.port(), "bob", ChildServer::passwordOf("bob")).empty());
  ASSERT_FALSE(ann.empty());

  HttpReply sent;
  std::atomic<bool> answered{false};
  std::thread sender([&] {
    sent =
        chatRequest(server.port(),
                    formPost("/chat", "type=synctransmit&target=u-bob&msgType=0&msgData=wait", ann),
                    kReplyBoundMs);
    answered = true;
  });
  // The transmit is in the dispatcher (its message stored or about to be) and nobody polls.
  ASSERT_TRUE(eventually([&] {
    return server.debugLinesStartingWith("processHTTPRequest is started") >
           server.debugLinesStartingWith("Result code");
  }));
  EXPECT_FALSE(answered);

  server.requestStop();
  const int code = server.wait(kExitBound);
  sender.join();
  EXPECT_EQ(code, 0) << server.errorOutput();
  EXPECT_TRUE(isJsonCode(sent, 0)) << sent.statusLine << "\n" << sent.body;
  const std::string out = server.dir.read("stdout.txt");
  EXPECT_EQ(out.find("прерваны"), std::string::npos) << "every request ended in time:\n" << out;
  expectNoSanitizerReport(server);
}

TEST(ServerStopTest, SigtermWithASilentClientEndsWithinTheWaitAndCodeZero) {
  // The silent client would hold its connection for a minute.
  ChildServer server(TILARA_SERVER_BINARY, {{"DebugMode", true}, {"ReceiveTimeout", 60000}},
                     {"ann"});
  server.start();
  ASSERT_TRUE(server.waitUntilServing()) << server.errorOutput();
  const int served = server.debugLinesStartingWith("Thread execute started");
  std::atomic<bool> closed{false};
  std::thread silent([&] {
    (void)rawRequest(server.port(), "", kReplyBoundMs);
    closed = true;
  });
  ASSERT_TRUE(
      eventually([&] { return server.debugLinesStartingWith("Thread execute started") > served; }));

  server.requestStop();
  const int code = server.wait(kExitBound);
  silent.join();
  EXPECT_EQ(code, 0) << server.errorOutput();
  EXPECT_NE(server.dir.read("stdout.txt").find("Тилара: незавершённые запросы прерваны."),
            std::string::npos);
  EXPECT_TRUE(closed);
  expectNoSanitizerReport(server);
}

TEST(ServerStopTest, BindPortOutsideTheRangeFailsTheStart) {
  for (const int port : {70000, 65536, -1}) {
    SCOPED_TRACE(port);
    ChildServer server(TILARA_SERVER_BINARY, {{"BindPort", port}}, {"ann"});
    server.start();
    EXPECT_EQ(server.wait(kExitBound), 1);
    const std::string errors = server.errorOutput();
    EXPECT_NE(errors.find("127.0.0.1:" + std::to_string(port) + ": BindPort must be"),
              std::string::npos)
        << errors;
    EXPECT_EQ(server.dir.read("stdout.txt").find("https://"), std::string::npos)
        << "no address is printed";
  }
}

TEST(ServerStopTest, BindPortZeroPrintsThePortTheSystemChose) {
  ChildServer server(TILARA_SERVER_BINARY, {{"BindPort", 0}}, {"ann"});
  server.start();
  const std::regex printed(R"(\n  https://127\.0\.0\.1:(\d+)/\n)");
  std::smatch match;
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out = server.dir.exists("stdout.txt") ? server.dir.read("stdout.txt") : "";
    return std::regex_search(out, match, printed);
  })) << out
      << server.errorOutput();
  const int port = std::stoi(match[1]);
  EXPECT_GT(port, 0);
  EXPECT_EQ(chatRequest(port, getRequest("/login")).statusLine, "HTTP/1.0 200");
  server.requestStop();
  EXPECT_EQ(server.wait(kExitBound), 0) << server.errorOutput();
}

}  // namespace
}  // namespace tilara::test
