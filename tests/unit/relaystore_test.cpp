// The relay store's waits on their own (taken back, run out, ended by a stop) and the relay routes
// through the dispatcher on a thread of their own, where a chunk request waits on that thread.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "chat/filerelay.h"
#include "support/chatsite.h"

namespace tilara {
namespace {

using namespace std::chrono_literals;
using TCode = TFileRelays::TCode;
using TClock = TFileRelays::TClock;

// Records how each wait ended.
struct Woken {
  std::vector<std::optional<TFileRelays::TResult>> results;
  TFileRelays::TWake wake(std::size_t index) {
    if (results.size() <= index) results.resize(index + 1);
    return [this, index](TFileRelays::TResult result) { results[index] = std::move(result); };
  }
};

void configure(TFileRelays& relays, std::size_t window) {
  relays.configure(TFileRelayLimits{true, 100, window, 10000, 4, 60s});
}

TEST(RelayStoreTest, WaitsEndOnceWhetherWokenTakenBackOrRunOut) {
  TFileRelays relays;
  configure(relays, 1);
  const auto now = TClock::now();
  const std::string id = relays.open("u-a", "s-a", "u-b", now).id;
  ASSERT_EQ(relays.upload(id, "s-a", 0, false, "zero", now), TCode::Ok);
  ASSERT_EQ(relays.upload(id, "s-a", 1, false, "one", now), TCode::Waiting);
  EXPECT_EQ(relays.heldBytes(), 4u) << "past the window nothing is stored";
  Woken woken;
  const std::uint64_t upload = relays.wait(id, 1, true, woken.wake(0));
  ASSERT_NE(upload, 0u);

  // The recipient asks for chunk 1: chunk 0 is released and the upload of 1 is within the window.
  EXPECT_EQ(relays.download(id, "u-b", 1, now).code, TCode::Waiting);
  ASSERT_TRUE(woken.results[0].has_value());
  EXPECT_EQ(woken.results[0]->code, TCode::Ok);
  EXPECT_FALSE(relays.cancel(upload)) << "a woken wait is not taken back";
  EXPECT_EQ(relays.heldBytes(), 0u);
  ASSERT_EQ(relays.upload(id, "s-a", 1, false, "one", now), TCode::Ok);
  const TFileRelays::TResult one = relays.download(id, "u-b", 1, now);
  ASSERT_EQ(one.code, TCode::Ok);
  EXPECT_EQ(*one.chunk.bytes, "one");

  ASSERT_EQ(relays.download(id, "u-b", 2, now).code, TCode::Waiting);
  const std::uint64_t download = relays.wait(id, 2, false, woken.wake(1));
  const std::uint64_t takenBack = relays.wait(id, 2, false, woken.wake(2));
  ASSERT_NE(download, 0u);
  EXPECT_TRUE(relays.cancel(takenBack));
  EXPECT_FALSE(relays.cancel(takenBack)) << "only once";
  // Chunk 2 comes with the last mark: the waiting download gets it as it was sent.
  ASSERT_EQ(relays.upload(id, "s-a", 2, true, "two", now), TCode::Ok);
  ASSERT_TRUE(woken.results[1].has_value());
  EXPECT_EQ(*woken.results[1]->chunk.bytes, "two");
  EXPECT_TRUE(woken.results[1]->chunk.last);
  EXPECT_FALSE(woken.results[2].has_value()) << "taken back, never woken";
  EXPECT_FALSE(relays.expire(download)) << "over already";
  EXPECT_EQ(relays.count(), 1u);
  EXPECT_EQ(relays.heldBytes(), 3u) << "only chunk 2 is held";

  // A wait that runs out drops its relay and ends the others on it.
  const std::uint64_t late = relays.wait(id, 5, true, woken.wake(3));
  const std::uint64_t other = relays.wait(id, 3, false, woken.wake(4));
  ASSERT_NE(late, 0u);
  ASSERT_NE(other, 0u);
  EXPECT_TRUE(relays.expire(late));
  EXPECT_FALSE(woken.results[3].has_value()) << "the expired wait answers for itself";
  ASSERT_TRUE(woken.results[4].has_value());
  EXPECT_EQ(woken.results[4]->code, TCode::Ended);
  EXPECT_EQ(relays.count(), 0u);
  EXPECT_EQ(relays.heldBytes(), 0u);
}

TEST(RelayStoreTest, EachRelayReservesItsWindowOfTheLargestChunks) {
  TFileRelays relays;
  // Chunks of 100 bytes (356 with their framing), a window of two: room for two relays.
  relays.configure(TFileRelayLimits{true, 100, 2, 2 * 2 * 356, 4, 60s});
  const auto now = TClock::now();
  const std::string a = relays.open("u-a", "s-a", "u-b", now).id;
  const std::string b = relays.open("u-a", "s-a2", "u-b", now).id;
  ASSERT_FALSE(a.empty() || b.empty());
  EXPECT_EQ(relays.reservedBytes(), 2u * 2 * 356);
  EXPECT_EQ(relays.open("u-c", "s-c", "u-b", now).code, TCode::NoMemory);

  // Both windows fill with the largest chunks.
  const std::string largest(356, 'x');
  for (const std::string& id : {a, b}) {
    const std::string session = id == a ? "s-a" : "s-a2";
    EXPECT_EQ(relays.upload(id, session, 0, false, std::string(largest), now), TCode::Ok);
    EXPECT_EQ(relays.upload(id, session, 1, id == b, std::string(largest), now), TCode::Ok);
  }
  EXPECT_EQ(relays.heldBytes(), relays.reservedBytes());
  // An upload told to wait leaves its body with the caller.
  std::string body = "two";
  EXPECT_EQ(relays.upload(a, "s-a", 2, false, std::move(body), now), TCode::Waiting);
  EXPECT_EQ(body, "two");  // NOLINT(bugprone-use-after-move): not taken, by contract

  struct Case {
    const char* what;
    std::string id;
    std::string session;
    std::uint64_t n;
    bool waits;
  };
  const std::vector<Case> cases = {
      {"past the window", a, "s-a", 2, true},        {"far past the window", a, "s-a", 40, true},
      {"within the window", a, "s-a", 1, false},     {"another session", a, "s-x", 2, false},
      {"an unknown relay", "nope", "s-a", 2, false}, {"after the last chunk", b, "s-a2", 2, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relays.uploadWaits(c.id, c.session, c.n), c.waits) << c.what;

  EXPECT_EQ(relays.close(a, "s-a", "u-a", now), TCode::Ok);
  EXPECT_EQ(relays.reservedBytes(), 2u * 356);
  EXPECT_EQ(relays.heldBytes(), 2u * 356);
  // A larger window applies to relays opened from now on; the open one keeps its own.
  relays.configure(TFileRelayLimits{true, 100, 3, 2 * 2 * 356, 4, 60s});
  EXPECT_EQ(relays.open("u-c", "s-c", "u-b", now).code, TCode::NoMemory) << "3 * 356 do not fit";
  EXPECT_EQ(relays.reservedBytes(), 2u * 356);
  relays.configure(TFileRelayLimits{true, 100, 2, 2 * 2 * 356, 4, 60s});
  EXPECT_EQ(relays.open("u-c", "s-c", "u-b", now).code, TCode::Ok);
}

TEST(RelayStoreTest, AStopEndsEveryRelayUntilResumed) {
  TFileRelays relays;
  configure(relays, 1);
  const auto now = TClock::now();
  const std::string id = relays.open("u-a", "s-a", "u-b", now).id;
  Woken woken;
  ASSERT_NE(relays.wait(id, 0, false, woken.wake(0)), 0u);
  relays.release();
  ASSERT_TRUE(woken.results[0].has_value());
  EXPECT_EQ(woken.results[0]->code, TCode::Ended);
  EXPECT_EQ(relays.open("u-a", "s-a", "u-b", now).code, TCode::Ended);
  // A wait registered on an ended relay ends at once.
  EXPECT_EQ(relays.wait(id, 0, false, woken.wake(1)), 0u);
  EXPECT_EQ(woken.results[1]->code, TCode::Ended);
  relays.resume();
  EXPECT_EQ(relays.open("u-a", "s-a", "u-b", now).code, TCode::Ok);
}

TEST(RelayStoreTest, IdleRelaysGoAfterTheWaitTimeButNotWhileSomethingWaits) {
  TFileRelays relays;
  configure(relays, 2);
  const auto now = TClock::now();
  const std::string idle = relays.open("u-a", "s-a", "u-b", now).id;
  const std::string waited = relays.open("u-a", "s-a", "u-b", now).id;
  ASSERT_EQ(relays.upload(idle, "s-a", 0, false, "zero", now), TCode::Ok);
  Woken woken;
  ASSERT_NE(relays.wait(waited, 0, false, woken.wake(0)), 0u);
  relays.sweep(now + 59s);
  EXPECT_EQ(relays.count(), 2u);
  relays.sweep(now + 60s);
  EXPECT_EQ(relays.count(), 1u);
  EXPECT_EQ(relays.heldBytes(), 0u);
  EXPECT_FALSE(woken.results[0].has_value());

  // For the wait time after, the relay's own sides hear that it ended, a stranger nothing more.
  EXPECT_EQ(relays.upload(idle, "s-a", 1, false, "one", now + 61s), TCode::Ended);
  EXPECT_EQ(relays.download(idle, "u-b", 1, now + 61s).code, TCode::Ended);
  EXPECT_EQ(relays.upload(idle, "s-other", 1, false, "one", now + 61s), TCode::NotYours);
  EXPECT_EQ(relays.download(idle, "u-c", 1, now + 61s).code, TCode::NotYours);
  EXPECT_EQ(relays.close(idle, "s-other", "u-c", now + 61s), TCode::NotYours);
  EXPECT_EQ(relays.close(idle, "s-b", "u-b", now + 61s), TCode::Ok) << "closing twice is done";
  relays.sweep(now + 120s);
  EXPECT_EQ(relays.upload(idle, "s-a", 1, false, "one", now + 121s), TCode::NotYours);
}

// --- the routes on the dispatcher's own thread ---

int codeOf(const test::DispatchedReply& reply) {
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  return body.is_object() ? body.value("code", -1) : -1;
}

test::DispatchedReply upload(test::ChatSite& site, const std::string& session,
                             const std::string& relay, int n, const std::string& bytes) {
  return site.request("POST", "/relay?type=chunk&relay=" + relay + "&n=" + std::to_string(n),
                      {"Content-Type: application/octet-stream", "Cookie: session=" + session},
                      bytes);
}

TEST(RelayRoutesTest, ChunkRequestsWaitOnTheirOwnThread) {
  test::ChatSite site;
  site.dir.write("config/webserver.json",
                 R"({"FileRelayWindow": 1, "FileRelayWaitSeconds": 1, "StaticFileURIs": []})");
  site.app.loadData();
  const std::string ann = site.login("ann", "pw-ann");
  const std::string bob = site.login("bob", "pw-bob");
  ASSERT_FALSE(ann.empty() || bob.empty());
  const auto opened = nlohmann::json::parse(
      site.postForm("/relay",
                    "type=open&target=u-bob&size=10&transfer=0123456789abcdef0123456789abcdef", ann)
          .body);
  const std::string id = opened.at("relay");

  ASSERT_EQ(codeOf(upload(site, ann, id, 0, "zero")), 0);
  auto second = std::async(std::launch::async, [&] { return upload(site, ann, id, 1, "one"); });
  ASSERT_EQ(second.wait_for(300ms), std::future_status::timeout);
  const auto first = site.get("/relay?type=chunk&relay=" + id + "&n=1", bob);
  EXPECT_EQ(first.body, "one") << "the chunk stored while its upload waited";
  EXPECT_EQ(codeOf(second.get()), 0);
  // Chunk 2 never comes: the download's wait runs out and drops the relay.
  EXPECT_EQ(codeOf(site.get("/relay?type=chunk&relay=" + id + "&n=2", bob)), 13);
  EXPECT_EQ(site.app.fileRelays().count(), 0u);
}

}  // namespace
}  // namespace tilara
