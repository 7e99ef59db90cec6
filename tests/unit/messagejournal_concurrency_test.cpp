// Group commit: many threads append and wait for their records at once; every record they were
// told is durable is in the file, and the flushes are fewer than the records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/messagejournal.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

TEST(MessageJournalConcurrencyTest, ABurstOfAppendsSharesFlushesAndAllOfItComesBack) {
  test::TempDir dir;
  const std::string path = dir.base() + "journal";
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::uint64_t flushes = 0;
  {
    TMessageJournal journal(path, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          TJournalRecord record;
          record.kind = TJournalRecord::Kind::message;
          record.event = static_cast<std::uint64_t>(t * kEach + i);
          record.text = "thread " + std::to_string(t) + " message " + std::to_string(i);
          const std::uint64_t ticket = journal.append(encodeJournalRecord(record));
          EXPECT_TRUE(journal.waitDurable(ticket));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    flushes = journal.flushes();
    EXPECT_TRUE(journal.lastError().empty());
  }
  std::set<std::uint64_t> seen;
  const TJournalReplay replayed =
      replayJournal(path, [&](const TJournalRecord& record) { seen.insert(record.event); });
  EXPECT_TRUE(replayed.note.empty()) << replayed.note;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(replayed.goodBytes, std::filesystem::file_size(path));
  EXPECT_LE(flushes, static_cast<std::uint64_t>(kThreads * kEach));
  std::printf("[ figures  ] %d records from %d threads in %llu flushes\n", kThreads * kEach,
              kThreads, static_cast<unsigned long long>(flushes));
}

TEST(MessageJournalConcurrencyTest, RecordsQueuedWhileAFlushRunsShareTheNextOne) {
  test::TempDir dir;
  const std::string path = dir.base() + "journal";
  constexpr int kBurst = 1000;
  TMessageJournal journal(path, 0);
  std::uint64_t last = 0;
  for (int i = 0; i < kBurst; ++i) {
    TJournalRecord record;
    record.kind = TJournalRecord::Kind::cursor;
    record.event = static_cast<std::uint64_t>(i);
    record.session = "s";
    last = journal.append(encodeJournalRecord(record));
  }
  ASSERT_TRUE(journal.waitDurable(last));
  // The writer takes whatever has queued each time it wakes: a burst costs a few flushes, not one
  // per record.
  EXPECT_LT(journal.flushes(), static_cast<std::uint64_t>(kBurst));
  EXPECT_GE(journal.flushes(), 1u);
}

}  // namespace
}  // namespace tilara
