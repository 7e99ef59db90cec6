// Files relayed through the server, over real TLS connections to a server on 127.0.0.1: who may
// upload and download, the window that holds a sender back, the wait time that drops a relay, the
// limits with their codes, a stop while requests wait, and chunks that never touch the disk.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/chatclient.h"
#include "support/childserver.h"
#include "support/eventually.h"
#include "support/testserver.h"
#include "support/tlsclient.h"

namespace tilara::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int kChunk = 64 * 1024;
// Long enough for a request to be in its wait, and far below every bound that would end it.
constexpr auto kStillWaiting = 300ms;

constexpr const char* kThreeUsers = R"({"Users": [
  {"UID": "u-anna", "Login": "anna", "Password": "pw-anna", "DisplayName": "Анна"},
  {"UID": "u-boris", "Login": "boris", "Password": "pw-boris", "DisplayName": "Борис"},
  {"UID": "u-cat", "Login": "cat", "Password": "pw-cat", "DisplayName": "Кот"}
]})";

constexpr const char* kTransfer = "0123456789abcdef0123456789ABCDEF";

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

// The relay's requests as a page makes them, each on its own connection.
class Relay {
 public:
  explicit Relay(int port) : port_(port) {}

  [[nodiscard]] HttpReply info(const std::string& session) const {
    return chatRequest(port_, getRequest("/relay?type=info", session));
  }
  [[nodiscard]] HttpReply open(const std::string& session, const std::string& target = "u-boris",
                               const std::string& transfer = kTransfer,
                               const std::string& size = "1000") const {
    return chatRequest(
        port_,
        formPost("/relay", "type=open&target=" + target + "&transfer=" + transfer + "&size=" + size,
                 session));
  }
  // The new relay's id; empty when the open was refused.
  [[nodiscard]] std::string openId(const std::string& session) const {
    const json body = bodyOf(open(session));
    return body.value("code", -1) == 0 ? body.at("relay").get<std::string>() : std::string();
  }
  [[nodiscard]] HttpReply close(const std::string& session, const std::string& relay) const {
    return chatRequest(port_, formPost("/relay", "type=close&relay=" + relay, session));
  }
  // The head of a chunk upload of `size` bytes.
  static std::string uploadHead(const std::string& session, const std::string& relay,
                                const std::string& n, std::size_t size, bool last = false) {
    std::string head = "POST /relay?type=chunk&relay=" + relay + "&n=" + n +
                       (last ? "&last=1" : "") +
                       " HTTP/1.1\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Length: " +
                       std::to_string(size) + "\r\n";
    if (!session.empty()) head += "Cookie: session=" + session + "\r\n";
    return head + "\r\n";
  }
  [[nodiscard]] HttpReply upload(const std::string& session, const std::string& relay,
                                 const std::string& n, const std::string& bytes,
                                 bool last = false) const {
    return chatRequest(port_, uploadHead(session, relay, n, bytes.size(), last) + bytes, 60000);
  }
  // An upload whose head goes in a TLS record of its own, so that the server has the whole head
  // before any byte of the body, as with a browser's upload of a large body. The client writes
  // the whole body and then reads the reply, all within `boundMs`, then leaves.
  [[nodiscard]] std::future<TlsReply> uploadApart(const std::string& session,
                                                  const std::string& relay, const std::string& n,
                                                  const std::string& bytes, int boundMs = 60000,
                                                  bool last = false,
                                                  TlsLeave leave = TlsLeave::Close) const {
    const std::string head = uploadHead(session, relay, n, bytes.size(), last);
    TlsClientOptions options;
    options.firstRecordSize = head.size();
    options.boundMs = boundMs;
    options.leave = leave;
    return std::async(std::launch::async, [port = port_, request = head + bytes, options] {
      return tlsRequest(port, request, options);
    });
  }
  [[nodiscard]] HttpReply download(const std::string& session, const std::string& relay,
                                   const std::string& n) const {
    return chatRequest(port_, getRequest("/relay?type=chunk&relay=" + relay + "&n=" + n, session),
                       60000);
  }

  // The JSON body of a reply; null when it is none.
  static json bodyOf(const HttpReply& reply) {
    if (!reply.complete || headerValue(reply, "Content-Type") != "application/json") return {};
    return json::parse(reply.body, nullptr, false);
  }
  static int codeOf(const HttpReply& reply) {
    const json body = bodyOf(reply);
    return body.is_object() ? body.value("code", -1) : -1;
  }
  static int codeOf(const TlsReply& reply) { return codeOf(parseReply(reply.received)); }

 private:
  int port_;
};

// The most bytes that lie unread in the receive queue of the server's end of a TCP connection on
// `port` (from Linux's table of TCP sockets); nullopt where there is no such table.
std::optional<std::size_t> unreadAtServer(int port) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  std::string line;
  std::getline(table, line);  // the column names
  std::size_t most = 0;
  while (std::getline(table, line)) {
    // "sl local_address rem_address st tx_queue:rx_queue ...", addresses as hex "ADDR:PORT".
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = local.find(':');
    const auto queueColon = queues.find(':');
    if (colon == std::string::npos || queueColon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    most = std::max<std::size_t>(most, std::stoul(queues.substr(queueColon + 1), nullptr, 16));
  }
  return most;
}

// A server with three users and small chunks; anna sends, boris receives (in two sessions).
class FileRelayTest : public ::testing::Test {
 protected:
  void startWith(json config = json::object()) {
    json merged = {{"FileRelayChunkSize", kChunk},
                   {"FileRelayWindow", 2},
                   {"FileRelayWaitSeconds", 60},
                   {"MaxRequestBodySize", 16 * 1024}};
    merged.update(config);
    startExactly(merged);
  }
  // With the relay's own defaults.
  void startExactly(const json& config) {
    server_ = std::make_unique<TestServer>(config, false);
    server_->dir.write("config/users.json", kThreeUsers);
    server_->start();
    relay_ = std::make_unique<Relay>(server_->port());
    anna_ = loginSession(server_->port(), "anna", "pw-anna");
    boris_ = loginSession(server_->port(), "boris", "pw-boris");
    boris2_ = loginSession(server_->port(), "boris", "pw-boris");
    cat_ = loginSession(server_->port(), "cat", "pw-cat");
    ASSERT_FALSE(anna_.empty() || boris_.empty() || boris2_.empty() || cat_.empty());
  }

  // What a request without a session gets from /chat, byte for byte.
  [[nodiscard]] std::string sessionGoneBody() const {
    return chatRequest(server_->port(), formPost("/chat", "type=asynctransmit")).body;
  }

  [[nodiscard]] TFileRelays& relays() const { return server_->app.fileRelays(); }

  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Relay> relay_;
  std::string anna_, boris_, boris2_, cat_;
};

TEST_F(FileRelayTest, InfoGivesTheConfiguredChunkSizeAndWindow) {
  startWith({{"FileRelayWindow", 3}});
  const json info = Relay::bodyOf(relay_->info(boris_));
  EXPECT_EQ(info, json::parse(R"({"code": 0, "enabled": true, "chunkSize": 65536, "window": 3})"));
  EXPECT_EQ(relay_->info("").body, sessionGoneBody());
}

TEST_F(FileRelayTest, OffAnswersTenToEveryRouteButInfo) {
  startWith({{"FileRelay", false}});
  EXPECT_EQ(Relay::bodyOf(relay_->info(anna_)).value("enabled", true), false);
  EXPECT_EQ(Relay::codeOf(relay_->open(anna_)), 10);
  EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, "x", "0", "abc")), 10);
  EXPECT_EQ(Relay::codeOf(relay_->download(boris_, "x", "0")), 10);
  EXPECT_EQ(Relay::codeOf(relay_->close(anna_, "x")), 10);
  // With the relay off, a chunk's body is bound as every other body.
  EXPECT_EQ(relay_->upload(anna_, "x", "0", std::string(20 * 1024, 'a')).statusLine,
            "HTTP/1.0 400 Bad Request");
}

TEST_F(FileRelayTest, OnlyTheSenderUploadsAndOnlyTheRecipientDownloads) {
  startWith();
  const std::string id = relay_->openId(anna_);
  ASSERT_EQ(id.size(), 32u);
  const std::string gone = sessionGoneBody();
  ASSERT_FALSE(gone.empty());

  // Before any chunk is there, so that a refused request cannot wait.
  struct Case {
    const char* what;
    std::string session;
    bool upload;
  };
  const std::vector<Case> refused = {
      {"the recipient uploads", boris_, true}, {"a third user uploads", cat_, true},
      {"no session uploads", "", true},        {"the sender downloads", anna_, false},
      {"a third user downloads", cat_, false}, {"no session downloads", "", false},
  };
  for (const Case& c : refused) {
    const HttpReply reply =
        c.upload ? relay_->upload(c.session, id, "0", "abc") : relay_->download(c.session, id, "0");
    EXPECT_EQ(reply.body, gone) << c.what;
  }
  EXPECT_EQ(relay_->close(cat_, id).body, gone) << "a third user closes";
  EXPECT_EQ(relay_->upload(anna_, "0123456789abcdef0123456789abcdef", "0", "abc").body, gone)
      << "an unknown relay";
  // Another session of the sender's user is not the sender's session.
  const std::string anna2 = loginSession(server_->port(), "anna", "pw-anna");
  EXPECT_EQ(relay_->upload(anna2, id, "0", "abc").body, gone) << "another session of the sender";

  // What was refused left nothing behind: chunk 0 is still to come, and comes.
  EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "0", "chunk zero", true)), 0);
  // Every session of the recipient may download.
  const HttpReply first = relay_->download(boris2_, id, "0");
  EXPECT_EQ(first.body, "chunk zero");
  EXPECT_EQ(headerValue(first, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(headerValue(first, "X-Relay-Last"), "1");
  EXPECT_EQ(relay_->download(boris_, id, "0").body, "chunk zero") << "asked for again";
  EXPECT_EQ(Relay::codeOf(relay_->close(boris_, id)), 0);
  // An ended relay: its own sides hear that it ended, anyone else what a stranger hears.
  EXPECT_EQ(Relay::codeOf(relay_->download(boris_, id, "0")), 13);
  EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "1", "late")), 13);
  EXPECT_EQ(relay_->download(cat_, id, "0").body, gone);
  EXPECT_EQ(relay_->upload(anna2, id, "1", "late").body, gone);
  EXPECT_EQ(relays().count(), 0u);
  EXPECT_EQ(relays().heldBytes(), 0u);
}

// Every file under `root` with its size.
std::map<std::string, std::uintmax_t> filesUnder(const fs::path& root) {
  std::map<std::string, std::uintmax_t> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().string()] = entry.file_size();
  }
  return files;
}

bool fileContains(const fs::path& file, const std::string& needle) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find(needle) != std::string::npos;
}

TEST_F(FileRelayTest, BytesArriveExactlyThroughMemoryOnly) {
  startWith({{"FileRelayWindow", 3}});
  // Chunks with the most an encrypted chunk may carry beyond the plaintext.
  const std::size_t piece = kChunk + 256;
  const std::string file = randomBytes(3 * 1024 * 1024 + 1000, 7);
  const std::size_t count = (file.size() + piece - 1) / piece;
  const auto before = filesUnder(server_->dir.path());
  const std::string id = relay_->openId(anna_);
  ASSERT_FALSE(id.empty());

  // The sender uploads two chunks at a time; it is held back by the window while the recipient
  // takes the chunks in order.
  auto sender = std::async(std::launch::async, [&] {
    std::vector<int> codes;
    for (std::size_t n = 0; n < count; n += 2) {
      std::vector<std::future<HttpReply>> inFlight;
      for (std::size_t k = n; k < std::min(n + 2, count); ++k) {
        inFlight.push_back(std::async(std::launch::async, [&, k] {
          return relay_->upload(anna_, id, std::to_string(k), file.substr(k * piece, piece),
                                k + 1 == count);
        }));
      }
      for (auto& reply : inFlight) codes.push_back(Relay::codeOf(reply.get()));
    }
    return codes;
  });
  std::string received;
  for (std::size_t n = 0; n < count; ++n) {
    const HttpReply reply = relay_->download(boris_, id, std::to_string(n));
    ASSERT_TRUE(reply.complete) << n;
    ASSERT_EQ(reply.statusLine, "HTTP/1.0 200") << n << ": " << reply.body;
    EXPECT_EQ(headerValue(reply, "X-Relay-Last"), n + 1 == count ? "1" : "") << n;
    received += reply.body;
  }
  EXPECT_EQ(sender.get(), std::vector<int>(count, 0));
  EXPECT_TRUE(received == file) << "the bytes differ";
  EXPECT_EQ(Relay::codeOf(relay_->close(boris_, id)), 0);

  // No file of the server's folder was added or took the chunks in (the debug log grew by its
  // lines only).
  const auto after = filesUnder(server_->dir.path());
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [path, size] : after) {
    ASSERT_TRUE(before.contains(path)) << path;
    const std::uintmax_t grown = size > before.at(path) ? size - before.at(path) : 0;
    EXPECT_LT(grown, file.size() / 8) << path;
    for (std::size_t n = 0; n < count; n += 5) {
      EXPECT_FALSE(fileContains(path, file.substr(n * piece + 100, 64))) << path;
    }
  }
}

TEST_F(FileRelayTest, AnUploadPastTheWindowWaitsUntilTheRecipientTakesChunks) {
  startWith();  // a window of two chunks
  const std::string id = relay_->openId(anna_);
  EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "0", "zero")), 0);
  EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "1", "one")), 0);
  auto third =
      std::async(std::launch::async, [&] { return relay_->upload(anna_, id, "2", "two", true); });
  EXPECT_EQ(third.wait_for(kStillWaiting), std::future_status::timeout);
  // Chunk 0 downloaded does not release it yet; asking for chunk 1 does.
  EXPECT_EQ(relay_->download(boris_, id, "0").body, "zero");
  EXPECT_EQ(third.wait_for(kStillWaiting), std::future_status::timeout);
  EXPECT_EQ(relay_->download(boris_, id, "1").body, "one");
  EXPECT_EQ(Relay::codeOf(third.get()), 0);
  EXPECT_EQ(relay_->download(boris_, id, "2").body, "two");
  // Chunks 0 and 1 are gone; chunk 2 is still held until the relay ends.
  EXPECT_EQ(relays().heldBytes(), 3u);
}

TEST_F(FileRelayTest, ADownloadWaitsForItsChunk) {
  startWith();
  const std::string id = relay_->openId(anna_);
  auto download = std::async(std::launch::async, [&] { return relay_->download(boris_, id, "0"); });
  EXPECT_EQ(download.wait_for(kStillWaiting), std::future_status::timeout);
  EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "0", "late")), 0);
  EXPECT_EQ(download.get().body, "late");
}

TEST_F(FileRelayTest, ARecipientWhoNeverComesDropsTheRelayAfterItsWaitTime) {
  startWith({{"FileRelayWaitSeconds", 2}});
  const std::string id = relay_->openId(anna_);
  EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "0", "zero")), 0);
  EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "1", "one")), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "2", "two")), 13);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms) << "it did wait";
  EXPECT_EQ(relays().count(), 0u);
  EXPECT_EQ(relays().heldBytes(), 0u);
  EXPECT_EQ(Relay::codeOf(relay_->download(boris_, id, "0")), 13) << "the relay ended";

  // A download that waits for a chunk that never comes ends the same way.
  const std::string second = relay_->openId(anna_);
  EXPECT_EQ(Relay::codeOf(relay_->download(boris_, second, "0")), 13);
  EXPECT_EQ(relays().count(), 0u);
}

TEST_F(FileRelayTest, AnIdleRelayIsDroppedWithItsChunks) {
  startWith({{"FileRelayWaitSeconds", 1}});
  const std::string id = relay_->openId(anna_);
  EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "0", "zero")), 0);
  EXPECT_EQ(relays().heldBytes(), 4u);
  // No request comes: the server drops it by itself (the bound only catches a hang).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (relays().count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(relays().count(), 0u);
  EXPECT_EQ(relays().heldBytes(), 0u);
}

TEST_F(FileRelayTest, ClosingEndsTheOtherSidesWaitWithThirteen) {
  startWith();
  struct Case {
    const char* what;
    bool uploadWaits;  // else a download waits
    bool senderCloses;
  };
  for (const Case c :
       {Case{"the recipient closes", true, false}, Case{"the sender closes", false, true}}) {
    const std::string id = relay_->openId(anna_);
    std::future<HttpReply> waiting;
    if (c.uploadWaits) {
      ASSERT_EQ(Relay::codeOf(relay_->upload(anna_, id, "0", "a")), 0);
      ASSERT_EQ(Relay::codeOf(relay_->upload(anna_, id, "1", "b")), 0);
      waiting = std::async(std::launch::async, [&] { return relay_->upload(anna_, id, "2", "c"); });
    } else {
      waiting = std::async(std::launch::async, [&] { return relay_->download(boris2_, id, "0"); });
    }
    ASSERT_EQ(waiting.wait_for(kStillWaiting), std::future_status::timeout) << c.what;
    EXPECT_EQ(Relay::codeOf(relay_->close(c.senderCloses ? anna_ : boris_, id)), 0) << c.what;
    EXPECT_EQ(Relay::codeOf(waiting.get()), 13) << c.what;
    EXPECT_EQ(relays().heldBytes(), 0u) << c.what;
  }
}

TEST_F(FileRelayTest, EveryLimitRefusesWithItsCode) {
  // Room for the windows of two relays (two chunks each, each chunk with its 256 bytes of
  // framing); two relays per user.
  const std::size_t window = 2 * (kChunk + 256);
  startWith({{"FileRelayMemory", 2 * window}, {"FileRelayPerUser", 2}});
  const std::string first = relay_->openId(anna_);
  const std::string second = relay_->openId(anna_);
  ASSERT_FALSE(first.empty() || second.empty());
  EXPECT_EQ(relays().reservedBytes(), 2 * window);
  EXPECT_EQ(Relay::codeOf(relay_->open(anna_)), 11) << "a third relay of one user";
  const json refusal = Relay::bodyOf(relay_->open(anna_));
  EXPECT_FALSE(refusal.value("message", std::string()).empty());
  EXPECT_EQ(Relay::codeOf(relay_->open(boris_)), 12) << "no room for another relay's window";

  // A relay let in has room for its whole window, the largest chunks included.
  const std::string chunk(kChunk + 256, 'x');
  for (const std::string& id : {first, second}) {
    EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "0", chunk)), 0);
    EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "1", chunk)), 0);
  }
  EXPECT_EQ(relays().heldBytes(), 2 * window);
  EXPECT_EQ(Relay::codeOf(relay_->open(boris_)), 12) << "still full";
  EXPECT_EQ(Relay::codeOf(relay_->close(anna_, first)), 0);
  EXPECT_EQ(relays().reservedBytes(), window);
  const std::string others = relay_->openId(boris_);
  EXPECT_FALSE(others.empty()) << "a closed relay's room is free again";
  EXPECT_EQ(Relay::codeOf(relay_->close(boris_, others)), 0);
  EXPECT_EQ(Relay::codeOf(relay_->close(boris_, second)), 0);
  EXPECT_EQ(relays().heldBytes(), 0u);
  EXPECT_EQ(relays().reservedBytes(), 0u);
  // Closed relays no longer count.
  EXPECT_FALSE(relay_->openId(anna_).empty());
  EXPECT_FALSE(relay_->openId(anna_).empty());
}

TEST_F(FileRelayTest, AnUploadPastTheWindowIsHeldWithItsBodyUnread) {
  // A window of two chunks; a request's deadlines far shorter than the hold, which they do not
  // end.
  startWith({{"RequestHeadTimeout", 1500}, {"RequestTimeout", 2000}, {"ReceiveTimeout", 1500}});
  const int port = server_->port();
  const std::string id = relay_->openId(anna_);
  const std::string zero = randomBytes(kChunk, 1);
  const std::string one = randomBytes(kChunk, 2);
  // Small enough to lie whole in the server's receive queue.
  const std::string two = randomBytes(40000, 3);
  ASSERT_EQ(Relay::codeOf(relay_->upload(anna_, id, "0", zero)), 0);
  ASSERT_EQ(Relay::codeOf(relay_->upload(anna_, id, "1", one)), 0);
  auto third = relay_->uploadApart(anna_, id, "2", two, 60000, true);
  // The client has sent the whole body, and the server has not read it: it lies in the
  // connection's receive queue (but for what one read of the head may have taken with it, at most
  // one 16 KiB buffer; the queue counts the TLS records' framing as well, a few dozen bytes each),
  // and the relay holds its two chunks only.
  if (unreadAtServer(port)) {
    EXPECT_TRUE(eventually([&] { return *unreadAtServer(port) >= two.size() - 17 * 1024; }))
        << "unread: " << *unreadAtServer(port);
  }
  EXPECT_EQ(third.wait_for(3000ms), std::future_status::timeout) << "past every deadline";
  EXPECT_EQ(relays().heldBytes(), 2u * kChunk);
  // Chunk 0 downloaded does not release it yet; asking for chunk 1 does.
  EXPECT_TRUE(relay_->download(boris_, id, "0").body == zero);
  EXPECT_EQ(third.wait_for(kStillWaiting), std::future_status::timeout);
  EXPECT_TRUE(relay_->download(boris_, id, "1").body == one);
  EXPECT_EQ(Relay::codeOf(third.get()), 0);
  const HttpReply last = relay_->download(boris_, id, "2");
  EXPECT_TRUE(last.body == two) << "the held body arrives as it was sent";
  EXPECT_EQ(headerValue(last, "X-Relay-Last"), "1");
  EXPECT_EQ(relays().heldBytes(), two.size());
}

TEST_F(FileRelayTest, AHeldUploadWhoseClientLeavesIsLetGo) {
  startWith();  // a wait time of a minute
  const int port = server_->port();
  const struct {
    const char* name;
    TlsLeave leave;
  } cases[] = {
#ifndef _WIN32
      // Windows reports a graceful close only once the data before it has been read (as its
      // FD_CLOSE does), and a held upload's body lies unread: there the client's end of stream
      // shows only when the hold ends, and the body, whole, is taken in.
      {"end of stream", TlsLeave::Close},
#endif
      {"reset", TlsLeave::Reset}};
  std::size_t letGo = 0;
  for (const auto& leaving : cases) {
    SCOPED_TRACE(leaving.name);
    const std::string id = relay_->openId(anna_);
    ASSERT_EQ(Relay::codeOf(relay_->upload(anna_, id, "0", "zero")), 0);
    ASSERT_EQ(Relay::codeOf(relay_->upload(anna_, id, "1", "one")), 0);
    const std::string body = randomBytes(40000, 4);
    // The client gives up after three seconds, its request held, and leaves.
    const TlsReply left =
        relay_->uploadApart(anna_, id, "2", body, 3000, false, leaving.leave).get();
    ASSERT_TRUE(left.handshakeOk);
    EXPECT_FALSE(left.closedByPeer);
    EXPECT_TRUE(left.received.empty());
    // The server lets the connection and its unread body go long before the relay's wait time.
    ++letGo;
    EXPECT_TRUE(eventually([&] {
      const auto lines = server_->debugLines();
      return static_cast<std::size_t>(std::count(
                 lines.begin(), lines.end(),
                 "Connection closed: the client left while its request was held")) == letGo;
    }));
    if (unreadAtServer(port)) {
      EXPECT_TRUE(eventually([&] { return *unreadAtServer(port) < body.size(); }))
          << "unread: " << *unreadAtServer(port);
    }
    // The relay goes on: the window moves, and chunk 2 sent again arrives as sent.
    EXPECT_EQ(relays().count(), 1u);
    EXPECT_EQ(relay_->download(boris_, id, "1").body, "one");
    EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "2", "two")), 0);
    EXPECT_EQ(relay_->download(boris_, id, "2").body, "two");
    EXPECT_EQ(Relay::codeOf(relay_->close(anna_, id)), 0);
  }
}

TEST_F(FileRelayTest, AHeldUploadRunsOutWithTheRelaysWaitTime) {
  startWith({{"FileRelayWaitSeconds", 2}});
  const std::string id = relay_->openId(anna_);
  ASSERT_EQ(Relay::codeOf(relay_->upload(anna_, id, "0", "zero")), 0);
  ASSERT_EQ(Relay::codeOf(relay_->upload(anna_, id, "1", "one")), 0);
  const auto start = std::chrono::steady_clock::now();
  const TlsReply reply = relay_->uploadApart(anna_, id, "2", randomBytes(kChunk, 5)).get();
  EXPECT_EQ(Relay::codeOf(reply), 13) << reply.received;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms) << "it did wait";
  EXPECT_EQ(relays().count(), 0u);
  EXPECT_EQ(relays().heldBytes(), 0u);
  EXPECT_EQ(relays().reservedBytes(), 0u);
}

TEST_F(FileRelayTest, FourRelaysAtOnceCompleteWithTheDefaults) {
  startExactly(json::object());
  const json info = Relay::bodyOf(relay_->info(anna_));
  const auto chunk = info.at("chunkSize").get<std::size_t>();
  const auto window = info.at("window").get<std::size_t>();
  constexpr std::size_t kRelays = 4;
  // One chunk past the window, so that each sender has an upload held; no more, so that the
  // bytes stay few with chunks of megabytes.
  const std::size_t chunks = window + 1;
  const std::size_t piece = chunk + 256;
  std::vector<std::string> ids;
  std::vector<std::string> files;
  for (std::size_t r = 0; r < kRelays; ++r) {
    ids.push_back(relay_->openId(anna_));
    ASSERT_EQ(ids.back().size(), 32u) << r;
    files.push_back(randomBytes(chunks * piece - 1000, static_cast<unsigned>(10 + r)));
  }
  EXPECT_EQ(relays().reservedBytes(), kRelays * window * piece);
  EXPECT_EQ(Relay::codeOf(relay_->open(boris_, "u-cat")), 12) << "a fifth relay has no room";

  // Every chunk of every file is uploaded at once; those past their window are held.
  std::vector<std::future<int>> uploads;
  for (std::size_t r = 0; r < kRelays; ++r) {
    for (std::size_t n = 0; n < chunks; ++n) {
      uploads.push_back(std::async(std::launch::async, [&, r, n] {
        return Relay::codeOf(relay_->upload(anna_, ids[r], std::to_string(n),
                                            files[r].substr(n * piece, piece), n + 1 == chunks));
      }));
    }
  }
  std::vector<std::future<std::string>> downloads;
  for (std::size_t r = 0; r < kRelays; ++r) {
    downloads.push_back(std::async(std::launch::async, [&, r] {
      std::string received;
      for (std::size_t n = 0; n < chunks; ++n) {
        const HttpReply reply = relay_->download(boris_, ids[r], std::to_string(n));
        if (reply.statusLine != "HTTP/1.0 200" || Relay::bodyOf(reply).is_object()) break;
        received += reply.body;
      }
      return received;
    }));
  }
  for (std::size_t r = 0; r < kRelays; ++r) {
    EXPECT_TRUE(downloads[r].get() == files[r]) << "relay " << r << ": the bytes differ";
  }
  for (auto& upload : uploads) EXPECT_EQ(upload.get(), 0);
  EXPECT_LE(relays().heldBytes(), relays().reservedBytes());
  for (const std::string& id : ids) EXPECT_EQ(Relay::codeOf(relay_->close(boris_, id)), 0);
  EXPECT_EQ(relays().heldBytes(), 0u);
  EXPECT_EQ(relays().reservedBytes(), 0u);
}

TEST_F(FileRelayTest, MalformedRequestsGetFourteen) {
  startWith();
  const std::string id = relay_->openId(anna_);
  ASSERT_EQ(Relay::codeOf(relay_->upload(anna_, id, "0", "zero")), 0);
  ASSERT_EQ(Relay::codeOf(relay_->upload(anna_, id, "1", "one")), 0);
  const std::string tooLarge(kChunk + 257, 'x');
  struct Case {
    const char* what;
    HttpReply reply;
  };
  const std::vector<Case> cases = {
      {"open: an unknown target", relay_->open(anna_, "u-nobody")},
      {"open: an empty target", relay_->open(anna_, "")},
      {"open: a short transfer id", relay_->open(anna_, "u-boris", "0123456789abcdef")},
      {"open: a transfer id that is not hex", relay_->open(anna_, "u-boris", std::string(32, 'g'))},
      {"open: a negative size", relay_->open(anna_, "u-boris", kTransfer, "-1")},
      {"open: a size that is no number", relay_->open(anna_, "u-boris", kTransfer, "12k")},
      {"open: no size", relay_->open(anna_, "u-boris", kTransfer, "")},
      {"an unknown type", chatRequest(server_->port(), formPost("/relay", "type=grow", anna_))},
      {"upload: no n", relay_->upload(anna_, id, "", "x")},
      {"upload: a negative n", relay_->upload(anna_, id, "-1", "x")},
      {"upload: n that is no number", relay_->upload(anna_, id, "1e3", "x")},
      {"upload: a repeated n", relay_->upload(anna_, id, "1", "again")},
      {"upload: a chunk too large", relay_->upload(anna_, id, "2", tooLarge)},
      {"download: n that is no number", relay_->download(boris_, id, "+1")},
  };
  for (const Case& c : cases) {
    const json body = Relay::bodyOf(c.reply);
    EXPECT_EQ(body.value("code", -1), 14) << c.what << ": " << c.reply.body;
    EXPECT_FALSE(body.value("message", std::string()).empty()) << c.what;
  }
  // A chunk released by the recipient is neither uploaded nor downloaded again.
  ASSERT_EQ(relay_->download(boris_, id, "1").body, "one");
  EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "0", "zero")), 14);
  EXPECT_EQ(Relay::codeOf(relay_->download(boris_, id, "0")), 14);
  // Nothing follows the last chunk, and there is one last chunk.
  ASSERT_EQ(Relay::codeOf(relay_->upload(anna_, id, "2", "two", true)), 0);
  EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "3", "three")), 14);
  EXPECT_EQ(Relay::codeOf(relay_->download(boris_, id, "3")), 14);
  // The refusals took nothing away: the file ends as it was sent.
  EXPECT_EQ(relay_->download(boris_, id, "2").body, "two");
}

TEST_F(FileRelayTest, OnlyAChunkUploadMayCarryABodyBeyondTheUsualBound) {
  startWith();  // MaxRequestBodySize 16 KiB, chunks of 64 KiB
  const std::string big(20 * 1024, 'a');
  const HttpReply chat =
      chatRequest(server_->port(), formPost("/chat", "type=asynctransmit&msgData=" + big, anna_));
  EXPECT_EQ(chat.statusLine, "HTTP/1.0 400 Bad Request");
  const HttpReply open =
      chatRequest(server_->port(),
                  formPost("/relay", "type=open&target=u-boris&size=1&transfer=" + big, anna_));
  EXPECT_EQ(open.statusLine, "HTTP/1.0 400 Bad Request");
  const std::string id = relay_->openId(anna_);
  EXPECT_EQ(Relay::codeOf(relay_->upload(anna_, id, "0", std::string(kChunk + 256, 'c'))), 0);
  // Far beyond a chunk the body is not even read.
  EXPECT_EQ(relay_->upload(anna_, id, "1", std::string(3 * kChunk, 'c')).statusLine,
            "HTTP/1.0 400 Bad Request");
}

// The headless program stopped (SIGTERM, Ctrl+Break) while a relay's upload and download wait: both
// are answered with code 13 at once, not after their wait time, and the program ends cleanly.
TEST(FileRelayStopTest, AStopEndsWaitingUploadsAndDownloads) {
  ChildServer server(
      TILARA_SERVER_BINARY,
      {{"FileRelayChunkSize", kChunk}, {"FileRelayWindow", 1}, {"FileRelayWaitSeconds", 120}},
      {"anna", "boris"});
  server.start();
  ASSERT_TRUE(server.waitUntilServing());
  const Relay relay(server.port());
  const std::string anna = loginSession(server.port(), "anna", "pw-anna");
  const std::string boris = loginSession(server.port(), "boris", "pw-boris");
  const std::string uploads = relay.openId(anna);
  const std::string downloads = relay.openId(anna);
  ASSERT_FALSE(uploads.empty() || downloads.empty());
  ASSERT_EQ(Relay::codeOf(relay.upload(anna, uploads, "0", "zero")), 0);
  auto upload =
      std::async(std::launch::async, [&] { return relay.upload(anna, uploads, "1", "x"); });
  // Held before its body, which the server has not read.
  auto held = relay.uploadApart(anna, uploads, "2", randomBytes(40000, 6));
  auto download =
      std::async(std::launch::async, [&] { return relay.download(boris, downloads, "0"); });
  ASSERT_EQ(upload.wait_for(kStillWaiting), std::future_status::timeout);
  ASSERT_EQ(download.wait_for(kStillWaiting), std::future_status::timeout);
  ASSERT_EQ(held.wait_for(0ms), std::future_status::timeout);
  const auto stopped = std::chrono::steady_clock::now();
  server.requestStop();
  EXPECT_EQ(Relay::codeOf(upload.get()), 13);
  EXPECT_EQ(Relay::codeOf(held.get()), 13);
  EXPECT_EQ(Relay::codeOf(download.get()), 13);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 30s) << "answered by the stop";
  EXPECT_EQ(server.wait(30s), 0);
  const std::string errors = server.errorOutput();
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
}

}  // namespace
}  // namespace tilara::test
