// Group commit: many threads append and wait for their records at once; every record they were
// told is durable is in the file, and the flushes are fewer than the records. Callers that must
// not wait (event loops) are called back once their record is durable, exactly once each.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileio.h"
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
  // Every record is whole, and after them come only the zeros written ahead.
  const auto bytes = readWholeFile(path);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_LE(replayed.goodBytes, bytes->size());
  EXPECT_EQ(bytes->find_first_not_of('\0', replayed.goodBytes), std::string::npos);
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

TEST(MessageJournalConcurrencyTest, CallbacksComeOnceEachAfterTheirRecordIsOnDisk) {
  test::TempDir dir;
  const std::string path = dir.base() + "journal";
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::mutex mutex;
  std::vector<int> calls(kThreads * kEach, 0);  // guarded by mutex
  int settledAtOnce = 0;                        // guarded by mutex
  int notDurable = 0;                           // guarded by mutex
  {
    TMessageJournal journal(path, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const int index = t * kEach + i;
          TJournalRecord record;
          record.kind = TJournalRecord::Kind::message;
          record.event = static_cast<std::uint64_t>(index);
          record.text = "record " + std::to_string(index);
          const std::uint64_t ticket = journal.append(encodeJournalRecord(record));
          const bool waiting = journal.whenDurable(ticket, [&, index](bool ok) {
            // Called on the writer after its flush: the record is in the file by now.
            std::set<std::uint64_t> seen;
            (void)replayJournal(path, [&](const TJournalRecord& r) { seen.insert(r.event); });
            std::lock_guard lock(mutex);
            ++calls[static_cast<std::size_t>(index)];
            if (!ok || seen.count(static_cast<std::uint64_t>(index)) == 0) ++notDurable;
          });
          if (!waiting) {
            std::lock_guard lock(mutex);
            ++calls[static_cast<std::size_t>(index)];
            ++settledAtOnce;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // A ticket already on disk is answered at once, without a callback.
    ASSERT_TRUE(journal.waitDurable(journal.lastTicket()));
    EXPECT_FALSE(journal.whenDurable(journal.lastTicket(), [&](bool) {
      std::lock_guard lock(mutex);
      ++notDurable;
    }));
  }
  // Every record got exactly one answer, each after it was on disk.
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], 1) << "record " << i;
  EXPECT_EQ(notDurable, 0);
  std::printf("[ figures  ] %d records: %d already durable when asked\n", kThreads * kEach,
              settledAtOnce);
}

}  // namespace
}  // namespace tilara
