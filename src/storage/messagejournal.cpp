// Framed journal records, their replay, and the writer thread that flushes them in groups.
#include "storage/messagejournal.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/errors.h"
#include "platform/fileio.h"
#ifdef _WIN32
#include "platform/wintext.h"
#endif

namespace tilara {
namespace {

constexpr std::string_view kHeader = "TILARAJ1";
constexpr std::size_t kFrameBytes = 8;  // payload length, payload checksum
// A payload longer than this is damage, not a record: no message comes near it.
constexpr std::uint32_t kLongestPayload = 1u << 30;
// The file is written ahead with zeros in steps of this many bytes, so that a flush only rewrites
// blocks the file already has and fdatasync need not commit a new size.
constexpr std::size_t kWriteAheadStep = std::size_t{256} << 10;

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = makeCrcTable();

// CRC-32 (IEEE), as zlib computes it.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    c = kCrcTable[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFu;
}

template <class Int>
void putInt(std::string& out, Int value) {
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(Int); ++i) {
    out.push_back(static_cast<char>(bits & 0xFF));
    bits >>= 8;
  }
}

void putText(std::string& out, std::string_view text) {
  putInt(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads a payload; any read past its end makes it invalid.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view bytes) : bytes_(bytes) {}
  template <class Int>
  Int getInt() {
    if (bytes_.size() - pos_ < sizeof(Int)) return fail<Int>();
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(Int); ++i) {
      bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    }
    pos_ += sizeof(Int);
    return static_cast<Int>(bits);
  }
  std::string getText() {
    const auto size = getInt<std::uint32_t>();
    if (!ok_ || bytes_.size() - pos_ < size) return fail<std::string>();
    std::string text(bytes_.substr(pos_, size));
    pos_ += size;
    return text;
  }
  // Every read so far was within the payload.
  [[nodiscard]] bool good() const { return ok_; }
  // ...and the payload was read to its end.
  [[nodiscard]] bool ok() const { return ok_ && pos_ == bytes_.size(); }

 private:
  template <class T>
  T fail() {
    ok_ = false;
    pos_ = bytes_.size();
    return T{};
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

bool decodePayload(std::string_view payload, TJournalRecord& rec) {
  PayloadReader in(payload);
  rec = TJournalRecord{};
  rec.kind = static_cast<TJournalRecord::Kind>(in.getInt<std::uint8_t>());
  rec.event = in.getInt<std::uint64_t>();
  switch (rec.kind) {
    case TJournalRecord::Kind::message:
      rec.when = in.getInt<std::int64_t>();
      rec.msgType = in.getInt<std::uint8_t>();
      rec.flags = in.getInt<std::uint8_t>();
      rec.messageID = in.getText();
      rec.sender = in.getText();
      rec.recipient = in.getText();
      rec.session = in.getText();
      rec.text = in.getText();
      break;
    case TJournalRecord::Kind::delivered:
    case TJournalRecord::Kind::read: {
      const auto count = in.getInt<std::uint32_t>();
      // Each reference takes 8 bytes, so a count beyond the payload is damage.
      if (count > payload.size() / 8) return false;
      rec.refs.reserve(count);
      for (std::uint32_t i = 0; i < count && in.good(); ++i) {
        rec.refs.push_back(in.getInt<std::uint64_t>());
      }
      break;
    }
    case TJournalRecord::Kind::cursor:
      rec.session = in.getText();
      rec.sender = in.getText();
      break;
    default:
      return false;
  }
  return in.ok();
}

[[noreturn]] void throwErrno(const std::string& what, const std::string& path) {
  throw EInOutError("cannot " + what + " " + path + ": " + std::strerror(errno));
}

#ifdef _WIN32
// Binary mode: the records' bytes go to disk as they are, line ends included.
int openJournalFile(const std::string& path) {
  return ::_wopen(win::widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}
bool cutTo(int fd, std::size_t size) {
  return ::_chsize_s(fd, static_cast<long long>(size)) == 0;
}
int syncData(int fd) {
  return ::_commit(fd);
}
// Only the writer thread moves the file position, so a seek and a write make one positioned write.
int writeSomeAt(int fd, const char* data, std::size_t size, std::size_t offset) {
  if (::_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) == -1) return -1;
  return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
#else
int openJournalFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}
bool cutTo(int fd, std::size_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}
int syncData(int fd) {
  return ::fdatasync(fd);
}
ssize_t writeSomeAt(int fd, const char* data, std::size_t size, std::size_t offset) {
  return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}
#endif

bool writeAllAt(int fd, std::string_view bytes, std::size_t offset) {
  while (!bytes.empty()) {
    const auto n = writeSomeAt(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

// Real zero blocks from `from` to `to`: blocks the file then owns, unlike a hole or an unwritten
// extent, which a later write would have to allocate or convert (a metadata commit per flush).
bool writeZeros(int fd, std::size_t from, std::size_t to) {
  static constexpr std::array<char, 64 << 10> kZeros{};
  while (from < to) {
    const std::size_t size = std::min(kZeros.size(), to - from);
    if (!writeAllAt(fd, std::string_view(kZeros.data(), size), from)) return false;
    from += size;
  }
  return true;
}

// True when nothing but zero bytes is left: the part of the file written ahead and not used yet.
bool onlyZeros(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

}  // namespace

std::string_view journalFileHeader() {
  return kHeader;
}

std::string encodeJournalRecord(const TJournalRecord& rec) {
  std::string payload;
  payload.push_back(static_cast<char>(rec.kind));
  putInt(payload, rec.event);
  switch (rec.kind) {
    case TJournalRecord::Kind::message:
      putInt(payload, rec.when);
      putInt(payload, rec.msgType);
      putInt(payload, rec.flags);
      putText(payload, rec.messageID);
      putText(payload, rec.sender);
      putText(payload, rec.recipient);
      putText(payload, rec.session);
      putText(payload, rec.text);
      break;
    case TJournalRecord::Kind::delivered:
    case TJournalRecord::Kind::read:
      putInt(payload, static_cast<std::uint32_t>(rec.refs.size()));
      for (const auto ref : rec.refs) putInt(payload, ref);
      break;
    case TJournalRecord::Kind::cursor:
      putText(payload, rec.session);
      putText(payload, rec.sender);
      break;
  }
  std::string framed;
  framed.reserve(kFrameBytes + payload.size());
  putInt(framed, static_cast<std::uint32_t>(payload.size()));
  putInt(framed, crc32(payload));
  framed += payload;
  return framed;
}

TJournalReplay replayJournal(const std::string& path,
                             const std::function<void(const TJournalRecord&)>& apply) {
  TJournalReplay result;
  const auto content = readWholeFile(path);
  if (!content || content->empty()) return result;
  const std::string_view bytes(*content);
  if (bytes.size() < kHeader.size()) {
    // Cut before its header was whole: nothing in it yet.
    result.note = "message journal: header cut short, starting the journal anew";
    return result;
  }
  if (bytes.substr(0, kHeader.size()) != kHeader) {
    throw EInOutError("cannot read " + path + ": not a message journal of this version");
  }
  std::size_t pos = kHeader.size();
  TJournalRecord rec;
  while (pos < bytes.size()) {
    // No record begins with eight zero bytes (a payload is never empty): the records end here if
    // only the zeros written ahead follow.
    if (onlyZeros(bytes.substr(pos, kFrameBytes)) && onlyZeros(bytes.substr(pos))) break;
    PayloadReader frame(bytes.substr(pos, kFrameBytes));
    const auto size = frame.getInt<std::uint32_t>();
    const auto sum = frame.getInt<std::uint32_t>();
    const bool whole =
        frame.ok() && size <= kLongestPayload && bytes.size() - pos - kFrameBytes >= size;
    const std::string_view payload =
        whole ? bytes.substr(pos + kFrameBytes, size) : std::string_view{};
    if (!whole || crc32(payload) != sum || !decodePayload(payload, rec)) {
      result.note = "message journal: record at byte " + std::to_string(pos) + " of " +
                    std::to_string(bytes.size()) + " is " + (whole ? "damaged" : "cut short") +
                    "; it and the rest of the file were skipped";
      break;
    }
    apply(rec);
    ++result.records;
    pos += kFrameBytes + size;
  }
  result.goodBytes = pos;
  return result;
}

TMessageJournal::TMessageJournal(std::string path, std::size_t goodBytes, std::uint64_t firstTicket)
    : path_(std::move(path)), queuedTicket_(firstTicket), durableTicket_(firstTicket) {
  openForAppend(goodBytes);
  writer_ = std::thread([this] { run(); });
}

void TMessageJournal::openForAppend(std::size_t goodBytes) {
  fd_ = openJournalFile(path_);
  if (fd_ < 0) throwErrno("open", path_);
  // What follows the last whole record is a torn tail, or zeros written ahead: cut either, so that
  // no byte of a torn record is left behind the records appended from here on. The first flush
  // writes the zeros ahead again.
  if (!cutTo(fd_, goodBytes)) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
    throwErrno("cut", path_);
  }
  if (goodBytes == 0 && (!writeAllAt(fd_, kHeader, 0) || syncData(fd_) != 0)) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
    throwErrno("write", path_);
  }
  end_ = goodBytes == 0 ? kHeader.size() : goodBytes;
  writtenAhead_ = end_;
}

bool TMessageJournal::writeBatch(std::string_view batch) {
  const std::size_t end = end_ + batch.size();
  if (!writeAllAt(fd_, batch, end_)) return false;
  end_ = end;
  if (end > writtenAhead_) {
    // This flush commits the file's new size anyway: make it large enough for many more. Zeros
    // that cannot be written (a full disk) leave the records whole: the file then grows by batch.
    const std::size_t ahead = (end / kWriteAheadStep + 1) * kWriteAheadStep;
    if (writeZeros(fd_, end, ahead)) writtenAhead_ = ahead;
  }
  return true;
}

TMessageJournal::~TMessageJournal() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  writer_.join();
  // Whatever was queued is on disk now, or the journal failed: nobody is left waiting.
  std::unique_lock lock(mutex_);
  if (error_.empty()) error_ = "the journal was closed";
  settleCallbacks(lock);
  lock.unlock();
  ::close(fd_);
}

std::uint64_t TMessageJournal::append(std::string bytes) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    if (queued_.empty()) {
      queued_ = std::move(bytes);
    } else {
      queued_ += bytes;
    }
    ticket = ++queuedTicket_;
  }
  wake_.notify_one();
  return ticket;
}

bool TMessageJournal::waitDurable(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  durable_.wait(lock, [&] { return durableTicket_ >= ticket || !error_.empty(); });
  return durableTicket_ >= ticket;
}

bool TMessageJournal::whenDurable(std::uint64_t ticket, std::function<void(bool)> done) {
  std::lock_guard lock(mutex_);
  if (durableTicket_ >= ticket || !error_.empty()) return false;
  callbacks_.emplace_back(ticket, std::move(done));
  return true;
}

void TMessageJournal::settleCallbacks(std::unique_lock<std::mutex>& lock) {
  if (callbacks_.empty()) return;
  const bool failed = !error_.empty();
  std::vector<TDone> settled;
  std::erase_if(callbacks_, [&](TDone& entry) {
    if (!failed && entry.first > durableTicket_) return false;
    settled.push_back(std::move(entry));
    return true;
  });
  const std::uint64_t durable = durableTicket_;
  lock.unlock();
  for (auto& [ticket, done] : settled) done(ticket <= durable);
  lock.lock();
}

std::uint64_t TMessageJournal::lastTicket() const {
  std::lock_guard lock(mutex_);
  return queuedTicket_;
}

std::string TMessageJournal::lastError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::uint64_t TMessageJournal::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

void TMessageJournal::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queued_.empty(); });
    if (queued_.empty()) return;  // stopping, everything written
    std::string batch = std::move(queued_);
    queued_.clear();
    const std::uint64_t ticket = queuedTicket_;
    writing_ = true;
    lock.unlock();
    // The whole batch in one write and one flush: whatever queued while the last flush ran.
    const bool ok = writeBatch(batch) && syncData(fd_) == 0;
    const std::string why = ok ? std::string() : std::strerror(errno);
    lock.lock();
    writing_ = false;
    if (ok) {
      durableTicket_ = ticket;
      ++flushes_;
    } else if (error_.empty()) {
      error_ = "cannot write " + path_ + ": " + why;
    }
    durable_.notify_all();
    settleCallbacks(lock);
  }
}

void TMessageJournal::replaceWith(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  // The writer is idle once nothing is queued or being written; new appends wait on our lock.
  durable_.wait(lock, [&] { return (queued_.empty() && !writing_) || !error_.empty(); });
  replaceFileDurably(path_, bytes);
  ::close(fd_);
  fd_ = -1;
  openForAppend(bytes.size());
}

}  // namespace tilara
