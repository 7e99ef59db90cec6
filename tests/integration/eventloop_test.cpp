// Connections on the event loops over real TLS: a waiting poll answered by a
// message and by its time, with each connection's debug lines in order; a stop during waiting
// polls and a synchronous transmit answers them all and lets the loops end; a synchronous
// transmit answered when the recipient's waiting poll takes the message; a slow session-file
// write that leaves /contacts alone; refusals from one address that leave another's login alone;
// a waiting poll whose client leaves ends at once; a static file slow to read that holds up no
// other request.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/socketcalls.h"
#include "platform/fileio.h"
#include "support/chatclient.h"
#include "support/testserver.h"
#include "support/testsocket.h"
#include "support/tlsclient.h"

namespace tilara::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEmpty = "{\"code\": 0, \"data\": [\r\n]}\r\n";

std::future<HttpReply> requestAsync(int port, std::string raw) {
  return std::async(std::launch::async,
                    [port, raw = std::move(raw)] { return chatRequest(port, raw); });
}

// How long a client that gives up on its waiting poll stays: its handshake and request must be
// done by then, on a loaded machine and under wine too; the polls wait far longer.
constexpr int kLeaveAfterMs = 2000;

bool pollersReach(TestServer& server, std::size_t count) {
  for (int i = 0; i < 4000; ++i) {
    if (server.app.pollWaiters().count() == count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(EventLoopServerTest, AWaitingPollIsAnsweredByAMessageAndByItsTime) {
  TestServer server;
  const std::string anna = loginSession(server.port(), "anna", "pw-anna");
  const std::string boris = loginSession(server.port(), "boris", "pw-boris");
  ASSERT_FALSE(anna.empty());
  ASSERT_FALSE(boris.empty());

  auto waiting = requestAsync(server.port(), getRequest("/newmessages?wait=30", boris));
  ASSERT_TRUE(pollersReach(server, 1));
  const HttpReply sent = chatRequest(
      server.port(),
      formPost("/chat", "type=asynctransmit&target=u-boris&msgType=0&msgData=hi", anna));
  ASSERT_TRUE(isJsonCode(sent, 0)) << sent.body;
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  const HttpReply polled = waiting.get();
  ASSERT_TRUE(polled.complete);
  EXPECT_EQ(polled.statusLine, "HTTP/1.0 200");
  const auto messages = messagesOf(polled.body);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "hi");

  // With nothing new it ends empty once its time has passed, framed like the plain poll.
  const HttpReply timedOut = chatRequest(server.port(), getRequest("/newmessages?wait=1", boris));
  const HttpReply plain = chatRequest(server.port(), getRequest("/newmessages", boris));
  EXPECT_EQ(timedOut.body, kEmpty);
  EXPECT_EQ(timedOut.statusLine, plain.statusLine);
  EXPECT_EQ(timedOut.headers.size(), plain.headers.size());
  EXPECT_EQ(timedOut.body, plain.body);

  server.stop();
  ASSERT_TRUE(server.waitForConnections());
  // Every connection's lines in the order of a connection's steps: as many started as ended, one
  // result code each.
  const auto lines = server.debugLines();
  EXPECT_EQ(count(lines, "Thread execute started"), 6u);
  EXPECT_EQ(count(lines, "Thread execute ended"), 6u);
  EXPECT_EQ(count(lines, "Result code 200"), 6u);
}

TEST(EventLoopServerTest, AStopAnswersWaitingPollsAndASynchronousTransmit) {
  TestServer server;
  const std::string anna = loginSession(server.port(), "anna", "pw-anna");
  const std::string boris = loginSession(server.port(), "boris", "pw-boris");
  ASSERT_FALSE(boris.empty());
  std::vector<std::future<HttpReply>> polls;
  for (int i = 0; i < 3; ++i) {
    polls.push_back(requestAsync(server.port(), getRequest("/newmessages?wait=30", anna)));
  }
  ASSERT_TRUE(pollersReach(server, 3));
  // Boris is online (he just logged in); nobody fetches the message, so the sender waits.
  auto sending = requestAsync(
      server.port(),
      formPost("/chat", "type=synctransmit&target=u-boris&msgType=5&msgData=ring", anna));
  for (int i = 0; i < 2000 && server.app.withLock([](const TChatApp::TState& s) {
         return s.Messages.Items.empty();
       });
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sending.wait_for(100ms), std::future_status::timeout);

  server.stop();
  server.app.releaseDeliveryWaits();  // as the server's stop does
  for (auto& poll : polls) {
    ASSERT_EQ(poll.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(poll.get().body, kEmpty);
  }
  ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(isJsonCode(sending.get(), 0));
  EXPECT_TRUE(server.waitForConnections());
}

TEST(EventLoopServerTest, ASynchronousTransmitIsAnsweredWhenTheWaitingPollTakesItsMessage) {
  TestServer server;
  const std::string anna = loginSession(server.port(), "anna", "pw-anna");
  const std::string boris = loginSession(server.port(), "boris", "pw-boris");
  auto waiting = requestAsync(server.port(), getRequest("/newmessages?wait=30", boris));
  ASSERT_TRUE(pollersReach(server, 1));
  auto sending = requestAsync(
      server.port(),
      formPost("/chat", "type=synctransmit&target=u-boris&msgType=5&msgData=ring", anna));
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(messagesOf(waiting.get().body).size(), 1u);
  // Far below the synchronous wait's bound of about 101 s.
  ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(isJsonCode(sending.get(), 0));
}

TEST(EventLoopServerTest, ASlowSessionFileWriteLeavesOtherRequestsAlone) {
  TestServer server;
  const std::string anna = loginSession(server.port(), "anna", "pw-anna");
  ASSERT_FALSE(anna.empty());
  std::promise<void> entered;
  std::promise<void> proceed;
  std::shared_future<void> go = proceed.get_future().share();
  bool first = true;
  server.app.setSessionFileWriter([&](const std::string& path, std::string_view bytes) {
    if (std::exchange(first, false)) {
      entered.set_value();
      go.wait();
    }
    replaceFileDurably(path, bytes);
  });
  auto login = std::async(std::launch::async,
                          [&] { return loginSession(server.port(), "boris", "pw-boris"); });
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
  auto contacts = requestAsync(server.port(), getRequest("/contacts", anna));
  const bool answered = contacts.wait_for(20s) == std::future_status::ready;
  proceed.set_value();
  ASSERT_TRUE(answered) << "the contacts waited for the session file";
  EXPECT_TRUE(isJsonCode(contacts.get(), 0));
  EXPECT_FALSE(login.get().empty());
}

// Refused connections are closed at once, without the listener's linger and without holding
// anything another address needs: a login from another address goes through meanwhile.
TEST(EventLoopServerTest, RefusalsFromOneAddressLeaveAnotherAlone) {
  constexpr int kShare = 4;
  constexpr int kFlood = 200;
  TestServer server(nlohmann::json({{"MaxConnectionsPerAddress", kShare},
                                    {"LingerEnable", true},
                                    {"LingerTimeout", 10000},
                                    {"RequestHeadTimeout", 20000}}));
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    // A bound for a hang only: on a loaded machine under a sanitizer the listener may fall behind
    // the flood, and a connect waits in its queue meanwhile.
    const int fd = connectFrom("127.0.0.2", server.port(), 20000);
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  const std::string anna = loginSession(server.port(), "anna", "pw-anna");
  EXPECT_FALSE(anna.empty());
  // The refused ones were closed in order, each with a close the peer sees as an end of stream.
  int ended = 0;
  for (int i = kShare; i < kFlood; ++i) {
    // A bound for a hang only; a reset is no clean end.
    const int fd = flood[static_cast<std::size_t>(i)];
    pollfd watch{};
    watch.fd = fd;
    watch.events = POLLIN;
    char byte = 0;
    if (pollSockets(&watch, 1, 10000) == 1 && receiveBounded(fd, &byte, 1) == 0) ++ended;
  }
  EXPECT_EQ(ended, kFlood - kShare);
  for (const int fd : flood) closeSocketFd(fd);
  server.stop();
  ASSERT_TRUE(server.waitForConnections());
  const auto lines = server.debugLines();
  const auto refused = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("Connection refused: 127.0.0.2 already holds 4 ");
  });
  EXPECT_EQ(refused, kFlood - kShare);
}

// A page that is reloaded leaves its waiting poll behind at the server: that poll must not take
// the next message from the page that replaced it.
TEST(EventLoopServerTest, APollWhoseClientHasGoneTakesNoMessage) {
  TestServer server;
  const std::string anna = loginSession(server.port(), "anna", "pw-anna");
  const std::string boris = loginSession(server.port(), "boris", "pw-boris");
  ASSERT_FALSE(boris.empty());
  TlsClientOptions leaving;
  leaving.boundMs = kLeaveAfterMs;  // gives up and closes while the poll waits
  (void)server.request(getRequest("/newmessages?wait=30", boris), leaving);
  ASSERT_TRUE(pollersReach(server, 0)) << "the server never noticed the client had gone";
  ASSERT_TRUE(isJsonCode(
      chatRequest(
          server.port(),
          formPost("/chat", "type=asynctransmit&target=u-boris&msgType=0&msgData=kept", anna)),
      0));
  const auto messages =
      messagesOf(chatRequest(server.port(), getRequest("/newmessages", boris)).body);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "kept");
}

// Whether every connection that started has ended, waiting for it no longer than `boundMs`.
bool allConnectionsEnd(const TestServer& server, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto lines = server.debugLines();
    if (count(lines, "Thread execute started") == count(lines, "Thread execute ended")) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A page that goes away (closed, reloaded, its network gone) in the middle of a waiting poll:
// the server notices at once, however the client left, instead of holding the connection (and
// its share of the address's connections) for the rest of the wait.
TEST(EventLoopServerTest, AWaitingPollEndsAtOnceWhenItsClientLeaves) {
  constexpr int kShare = 2;
  TestServer server(nlohmann::json({{"MaxConnectionsPerAddress", kShare}}));
  const std::string boris = loginSession(server.port(), "boris", "pw-boris");
  ASSERT_FALSE(boris.empty());
  const struct {
    const char* name;
    TlsLeave leave;
  } cases[] = {{"end of stream", TlsLeave::Close},
               {"close notification", TlsLeave::CloseNotify},
               {"reset", TlsLeave::Reset}};
  for (const auto& leaving : cases) {
    SCOPED_TRACE(leaving.name);
    // The address's whole share at once, each poll given up while it waits.
    TlsClientOptions client;
    client.boundMs = kLeaveAfterMs;
    client.leave = leaving.leave;
    std::vector<std::future<TlsReply>> polls;
    for (int i = 0; i < kShare; ++i) {
      polls.push_back(std::async(std::launch::async, [&server, &boris, &client] {
        return server.request(getRequest("/newmessages?wait=30", boris), client);
      }));
    }
    for (auto& poll : polls) {
      const TlsReply gone = poll.get();
      ASSERT_TRUE(gone.handshakeOk);
      EXPECT_FALSE(gone.closedByPeer);
    }
    // Far sooner than the polls' 30 seconds.
    ASSERT_TRUE(allConnectionsEnd(server, 10s)) << "a poll whose client left is still served";
    EXPECT_TRUE(pollersReach(server, 0));
    // Their share is free again: the same address is served, not refused.
    const HttpReply next = chatRequest(server.port(), getRequest("/newmessages", boris));
    ASSERT_TRUE(next.complete);
    EXPECT_EQ(next.body, kEmpty);
  }
  const auto lines = server.debugLines();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& line) { return line.starts_with("Connection refused: "); }),
            0);
}

#ifndef _WIN32  // a named pipe as a slow file: see the Windows list in tests/CMakeLists.txt
// The writing end of a named pipe that the server reads as a static file: opened once the
// server's read has begun, so that the read blocks until `finish` (or the end of the test).
class TSlowFile {
 public:
  TSlowFile(const TestServer& server, const std::string& relative)
      : path_(utf8Text(server.dir.path(relative))) {
    created_ = ::mkfifo(path_.c_str(), 0644) == 0;
  }
  ~TSlowFile() {
    if (writer_ >= 0) ::close(writer_);
  }
  TSlowFile(const TSlowFile&) = delete;
  TSlowFile& operator=(const TSlowFile&) = delete;

  [[nodiscard]] bool created() const { return created_; }
  // Whether somebody opened the pipe for reading within the bound (then the pipe stays open for
  // writing, and their reads wait for it).
  bool readerWaits() {
    for (int i = 0; i < 2000 && writer_ < 0; ++i) {
      writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer_ < 0) std::this_thread::sleep_for(5ms);
    }
    return writer_ >= 0;
  }
  // Gives the reader `content` and its end.
  bool finish(const std::string& content) {
    const bool written =
        ::write(writer_, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(std::exchange(writer_, -1));
    return written;
  }

 private:
  std::string path_;
  bool created_ = false;
  int writer_ = -1;
};

// A static file that is slow to read (here, until somebody writes to it) is read off the loops:
// while as many such reads wait as there are loops, other requests are still answered.
TEST(EventLoopServerTest, AStaticFileSlowToReadStallsNoOtherRequest) {
  const int loops = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  nlohmann::json files = nlohmann::json::array({{{"URI", "/login"},
                                                 {"FilePath", "web/login.html"},
                                                 {"ContentType", "text/html; charset=utf-8"},
                                                 {"RequireAuthorized", false}}});
  for (int i = 0; i < loops; ++i) {
    files.push_back({{"URI", "/slow" + std::to_string(i)},
                     {"FilePath", "web/slow" + std::to_string(i)},
                     {"ContentType", "text/plain"},
                     {"RequireAuthorized", false}});
  }
  TestServer server(nlohmann::json({{"StaticFileURIs", files}}));
  const std::string boris = loginSession(server.port(), "boris", "pw-boris");
  ASSERT_FALSE(boris.empty());
  std::vector<std::unique_ptr<TSlowFile>> slow;
  std::vector<std::future<HttpReply>> replies;
  // One after the other, so that a loop that blocked in a read could not take the next one.
  for (int i = 0; i < loops; ++i) {
    slow.push_back(std::make_unique<TSlowFile>(server, "web/slow" + std::to_string(i)));
    ASSERT_TRUE(slow.back()->created());
    replies.push_back(requestAsync(server.port(), getRequest("/slow" + std::to_string(i))));
    ASSERT_TRUE(slow.back()->readerWaits());
  }
  const HttpReply meanwhile = chatRequest(server.port(), getRequest("/newmessages", boris), 10000);
  EXPECT_TRUE(meanwhile.complete) << "a file's read held up another request";
  EXPECT_EQ(meanwhile.body, kEmpty);
  for (int i = 0; i < loops; ++i) {
    const std::string content = "slow file " + std::to_string(i);
    ASSERT_TRUE(slow[static_cast<std::size_t>(i)]->finish(content));
    ASSERT_EQ(replies[static_cast<std::size_t>(i)].wait_for(20s), std::future_status::ready);
    const HttpReply reply = replies[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(reply.statusLine, "HTTP/1.0 200");
    EXPECT_EQ(headerValue(reply, "Content-Type"), "text/plain");
    EXPECT_EQ(reply.body, content);
  }
}

#endif  // _WIN32

}  // namespace
}  // namespace tilara::test
