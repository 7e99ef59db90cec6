// The server's own record of what happened to the message store since database/messages: framed,
// checksummed records appended to database/messages.journal and flushed to disk in groups by one
// writer thread, read back at the next start. The file is written ahead with zeros, which end the
// records. The layout is in docs/STORAGE.md.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tilara {

// One record's fields. Which of them count depends on `kind`.
struct TJournalRecord {
  enum class Kind : std::uint8_t {
    message = 'M',    // a stored message with its marks (event, when, msgType, flags, texts)
    delivered = 'D',  // the messages of events `refs` were delivered; the k-th mark is event + k
    read = 'R',       // the messages of events `refs` were read; the k-th mark is event + k
    cursor = 'C',     // session `session` of user `sender` has taken everything up to `event`
  };
  static constexpr std::uint8_t kDelivered = 1;
  static constexpr std::uint8_t kRead = 2;

  Kind kind = Kind::message;
  std::uint64_t event = 0;
  std::int64_t when = 0;
  std::uint8_t msgType = 0;
  std::uint8_t flags = 0;
  std::string messageID;
  std::string sender;
  std::string recipient;
  std::string session;  // the sending session of a message, the owner of a cursor
  std::string text;
  std::vector<std::uint64_t> refs;
};

// The bytes of one framed record (length, checksum, payload).
[[nodiscard]] std::string encodeJournalRecord(const TJournalRecord& record);
// The bytes a new journal file begins with.
[[nodiscard]] std::string_view journalFileHeader();

struct TJournalReplay {
  std::size_t records = 0;
  // Bytes of the file that hold whole, valid records (the header included); what follows is a
  // torn or damaged tail, cut off before the next append.
  std::size_t goodBytes = 0;
  std::string note;  // why the tail was left, for the debug log; empty when nothing was left
};

// Calls `apply` for each whole record of `path` in file order. A missing or empty file gives
// nothing. The records end where the file ends or where nothing but zeros follows (the file is
// written ahead). Reading stops at the first record that is cut short or fails its checksum: a
// torn last record after a power cut is expected, and a start must never fail on one. Throws
// EInOutError when the file exists but cannot be read or is not a journal at all.
TJournalReplay replayJournal(const std::string& path,
                             const std::function<void(const TJournalRecord&)>& apply);

// The appending side. append() only queues bytes and returns at once, so it may run under the
// chat lock; one writer thread writes whatever has queued and flushes it to disk with one
// fdatasync, so a burst of appends costs one flush. waitDurable() blocks until a given append is on
// disk.
class TMessageJournal {
 public:
  // Opens `path` for appending (creating it with its header, mode 0600, when missing) after
  // cutting it to `goodBytes` (from replayJournal; 0 for a file to create anew). Throws
  // EInOutError. Appends go to blocks written ahead with zeros: a flush then rewrites blocks the
  // file has, and the file grows by large steps with a flush now and then.
  // Tickets continue after `firstTicket`: a journal that follows another one (at a new start)
  // hands out numbers that the one before never did.
  TMessageJournal(std::string path, std::size_t goodBytes, std::uint64_t firstTicket = 0);
  // Writes and flushes everything queued, then stops the writer.
  ~TMessageJournal();
  TMessageJournal(const TMessageJournal&) = delete;
  TMessageJournal& operator=(const TMessageJournal&) = delete;

  // Queues one record; returns its ticket for waitDurable.
  std::uint64_t append(std::string bytes);
  // Returns once every record up to `ticket` is on disk, or the journal failed (then false: the
  // failure is in lastError()). Holds no lock of the caller's.
  bool waitDurable(std::uint64_t ticket);
  // The same without waiting: false when every record up to `ticket` is on disk already, or the
  // journal has failed (`done` is not called then). Otherwise true, and the writer thread calls
  // `done` once they are on disk or the journal fails (with false then); `done` must not block.
  bool whenDurable(std::uint64_t ticket, std::function<void(bool)> done);
  [[nodiscard]] std::uint64_t lastTicket() const;
  [[nodiscard]] std::string lastError() const;
  // How many flushes to disk have been made (benchmarks and tests look at group commit with it).
  [[nodiscard]] std::uint64_t flushes() const;

  // Replaces the file by `bytes` (a header and records) atomically and goes on appending to the new
  // file. Waits for what was queued before to reach the old file first.
  void replaceWith(std::string_view bytes);

 private:
  using TDone = std::pair<std::uint64_t, std::function<void(bool)>>;
  void run();
  void openForAppend(std::size_t goodBytes);
  // Writes `batch` after the records, and zeros ahead of them when it reaches past those written
  // before. Writer thread only.
  bool writeBatch(std::string_view batch);
  // Calls, without the lock, the whenDurable callbacks that the last flush or a failure settled.
  void settleCallbacks(std::unique_lock<std::mutex>& lock);

  const std::string path_;
  int fd_ = -1;  // owned; written only by the writer thread, or under mutex_ while it is idle
  // Like fd_: where the records end, and where the zeros written ahead of them end.
  std::size_t end_ = 0;
  std::size_t writtenAhead_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the writer: work queued, or stop
  std::condition_variable durable_;  // waiters: durableTicket_ moved, or the journal failed
  std::string queued_;               // guarded by mutex_
  std::uint64_t queuedTicket_ = 0;   // guarded by mutex_
  std::uint64_t durableTicket_ = 0;  // guarded by mutex_
  std::uint64_t flushes_ = 0;        // guarded by mutex_
  bool writing_ = false;             // guarded by mutex_: the writer holds a batch
  bool stop_ = false;                // guarded by mutex_
  std::string error_;                // guarded by mutex_
  std::vector<TDone> callbacks_;     // guarded by mutex_: from whenDurable, not yet settled
  std::thread writer_;
};

}  // namespace tilara
