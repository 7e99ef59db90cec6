// The messages of a run in memory, loaded from the seven-line records of database/messages.
#include "storage/db_messages.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "platform/fileio.h"
#include "platform/platform.h"

namespace tilara {
namespace {

constexpr std::size_t kShortTextCapacity = 32;
constexpr char kEndOfFileMark = '\x1A';

std::string cut(std::string_view text) {
  return std::string(text.substr(0, kShortTextCapacity));
}

// Blanks and control characters (DEL included) separate number tokens, line ends among them.
bool isSeparator(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F;
}

// Reads the file's text the way its lines were written: LF, CR LF or a lone CR end a line, and
// a missing line at the end reads as empty.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool atEnd() const { return pos_ >= text_.size(); }
  // The rest of the current line, which is then left behind.
  std::string_view line() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
    const std::string_view result = text_.substr(start, pos_ - start);
    skipLineEnd();
    return result;
  }

  // A number field: separators are skipped, line ends included, so an empty line takes its
  // token from the next one; the token runs to the next separator and the rest of the line it
  // ends on is skipped. Empty only at the end of the text.
  struct Token {
    std::string_view text;
    std::size_t line;  // where the token stands, for error messages
  };
  Token numberToken() {
    while (pos_ < text_.size() && isSeparator(text_[pos_])) {
      if (text_[pos_] == '\n' || text_[pos_] == '\r') {
        skipLineEnd();
      } else {
        ++pos_;
      }
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !isSeparator(text_[pos_])) ++pos_;
    const Token token{text_.substr(start, pos_ - start), line_};
    line();
    return token;
  }

 private:
  void skipLineEnd() {
    if (pos_ >= text_.size()) return;
    if (text_[pos_] == '\r') {
      ++pos_;
      if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    } else if (text_[pos_] == '\n') {
      ++pos_;
    } else {
      return;
    }
    ++line_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

// from_chars takes no plus sign: one is dropped here, and a second sign after it refused.
bool dropPlusSign(std::string_view& token) {
  if (token.empty() || token.front() != '+') return true;
  token.remove_prefix(1);
  return token.empty() || (token.front() != '+' && token.front() != '-');
}

template <class Int>
bool parseWholeToken(std::string_view token, Int& value) {
  if (!dropPlusSign(token)) return false;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  return ec == std::errc() && end == token.data() + token.size();
}

// A message type is a count of 0 or more, of which only the low eight bits are kept (300 gives
// 44). A minus sign, even in "-0", and a value past 64 bits are refused: no writer of the file
// produces them, so they mean a damaged file.
bool parseMsgType(std::string_view token, std::uint8_t& value) {
  std::uint64_t wide = 0;
  if (!parseWholeToken(token, wide)) return false;
  value = static_cast<std::uint8_t>(wide & 0xFF);
  return true;
}

[[noreturn]] void throwBadNumber(const std::string& path, std::size_t record, std::size_t line,
                                 const char* field, std::string_view token) {
  throw EInOutError("cannot read " + path + ": record " + std::to_string(record) + ", line " +
                    std::to_string(line) + ": \"" + cut(token) + "\" is not a valid " + field);
}

}  // namespace

void TMessagesDB::clear() {
  Items.clear();
  cursors_.clear();
  cursorIndex_.clear();
  unread_.clear();
  lists_.clear();
  slots_.clear();
  undeliveredCost_.clear();
  totalCost_ = 0;
  nextEvent_ = kFirstJournalEvent;
  lastTicket_ = 0;
  journalRecords_ = 0;
}

std::size_t TMessagesDB::costOf(const TMessageRec& rec) const {
  return MessageCost != nullptr ? MessageCost(rec.Text) : rec.Text.size();
}

bool wantsReceipts(const TMessageRec& rec) {
  return rec.MsgType == 0 || rec.MsgType == 7;
}

void TMessagesDB::noteAdded(std::size_t index) {
  const TMessageRec& rec = Items[index];
  const std::size_t cost = costOf(rec);
  totalCost_ += cost;
  if (!rec.Delivered) {
    lists_[rec.Recipient].undelivered.push_back(index);
    undeliveredCost_[rec.Sender] += cost;
  }
  if (!rec.Read) unread_[rec.Recipient].push_back(index);
  const auto item = static_cast<std::uint32_t>(index);
  lists_[rec.Recipient].feed.push_back({rec.Event, item, FeedKind::toUser});
  if (rec.Sender != rec.Recipient)
    lists_[rec.Sender].feed.push_back({rec.Event, item, FeedKind::fromUser});
}

void TMessagesDB::markDelivered(std::size_t index, std::uint64_t event) {
  TMessageRec& rec = Items[index];
  if (rec.Delivered) return;
  rec.Delivered = true;
  auto cost = undeliveredCost_.find(rec.Sender);
  if (cost != undeliveredCost_.end()) {
    cost->second -= std::min(cost->second, costOf(rec));
    if (cost->second == 0) undeliveredCost_.erase(cost);
  }
  if (event != 0 && wantsReceipts(rec)) {
    lists_[rec.Sender].feed.push_back(
        {event, static_cast<std::uint32_t>(index), FeedKind::delivered});
  }
}

void TMessagesDB::markReadAt(std::size_t index, std::uint64_t event) {
  TMessageRec& rec = Items[index];
  if (rec.Read) return;
  rec.Read = true;
  if (event != 0 && wantsReceipts(rec)) {
    lists_[rec.Sender].feed.push_back({event, static_cast<std::uint32_t>(index), FeedKind::read});
  }
}

void TMessagesDB::queue(const TJournalRecord& record) {
  if (journal_ == nullptr) return;
  lastTicket_ = journal_->append(encodeJournalRecord(record));
  ++journalRecords_;
}

void TMessagesDB::journalMarks(TJournalRecord::Kind kind, std::uint64_t first,
                               std::vector<std::uint64_t> refs) {
  if (refs.empty()) return;
  TJournalRecord record;
  record.kind = kind;
  record.event = first;
  record.refs = std::move(refs);
  queue(record);
}

void TMessagesDB::journalCursor(const std::string& session, const Cursor& cursor) {
  TJournalRecord record;
  record.kind = TJournalRecord::Kind::cursor;
  record.event = cursor.event;
  record.session = session;
  record.sender = cursor.user;
  queue(record);
}

std::uint32_t TMessagesDB::slotOf(const std::string& session) {
  if (session.empty()) return 0;
  const auto [it, added] =
      slots_.try_emplace(session, static_cast<std::uint32_t>(slots_.size() + 1));
  return it->second;
}

TMessagesDB::Cursor& TMessagesDB::cursorFor(const std::string& session, const std::string& user) {
  if (Cursor* found = findCursor(session); found != nullptr && found->user == cut(user)) {
    return *found;
  }
  // A new session starts at the present: what came before it reaches it through the history, or
  // through the poll while nobody has taken it.
  Cursor cursor;
  cursor.user = cut(user);
  cursor.event = nextEvent_ - 1;
  cursor.lists = &lists_[cursor.user];
  cursor.pos = cursor.lists->feed.size();
  cursor.slot = slotOf(session);
  journalCursor(session, cursor);
  return placeCursor(session, std::move(cursor));
}

const TMessagesDB::Cursor* TMessagesDB::findCursor(const std::string& session) const {
  const Cursor* found = nullptr;
  cursorIndex_.forEach(std::hash<std::string>{}(session), [&](std::size_t at) {
    if (cursors_[at].session == session) found = &cursors_[at].cursor;
  });
  return found;
}

TMessagesDB::Cursor* TMessagesDB::findCursor(const std::string& session) {
  return const_cast<Cursor*>(std::as_const(*this).findCursor(session));
}

TMessagesDB::Cursor& TMessagesDB::placeCursor(const std::string& session, Cursor cursor) {
  if (Cursor* found = findCursor(session)) return *found = std::move(cursor);
  cursors_.push_back({session, std::move(cursor)});
  cursorIndex_.insert(std::hash<std::string>{}(session), cursors_.size() - 1);
  return cursors_.back().cursor;
}

void TMessagesDB::indexCursors() {
  cursorIndex_.clear();
  for (std::size_t i = 0; i < cursors_.size(); ++i) {
    cursorIndex_.insert(std::hash<std::string>{}(cursors_[i].session), i);
  }
}

void TMessagesDB::openCursor(const std::string& session, const std::string& user) {
  if (!session.empty()) (void)cursorFor(session, user);
}

void TMessagesDB::load(const std::string& baseDir) {
  clear();
  const std::string path = joinPath(baseDir, "database/messages");
  const auto content = readWholeFile(path);
  if (!content) return;

  std::string_view text(*content);
  text = text.substr(0, text.find(kEndOfFileMark));

  // A record joins the store only once all seven lines were read, so after a bad number the
  // store holds the whole records before the failing one.
  LineReader reader(text);
  while (!reader.atEnd()) {
    const std::size_t record = Items.size() + 1;
    TMessageRec rec;
    rec.MessageID = cut(reader.line());
    if (const auto when = reader.numberToken();
        !when.text.empty() && !parseWholeToken(when.text, rec.When)) {
      throwBadNumber(path, record, when.line, "time", when.text);
    }
    rec.Sender = cut(reader.line());
    rec.Recipient = cut(reader.line());
    rec.Delivered = reader.line() == "1";
    if (const auto type = reader.numberToken();
        !type.text.empty() && !parseMsgType(type.text, rec.MsgType)) {
      throwBadNumber(path, record, type.line, "message type", type.text);
    }
    rec.Text = std::string(reader.line());
    // The file knows nothing of reading; a message it calls delivered counts as read.
    rec.Read = rec.Delivered;
    rec.Event = record;
    Items.push_back(std::move(rec));
    noteAdded(Items.size() - 1);
  }
}

TJournalReplay TMessagesDB::replay(const std::string& path) {
  auto apply = [&](const TJournalRecord& r) {
    switch (r.kind) {
      case TJournalRecord::Kind::message: {
        // Events only grow; a record out of order is damage and would break the order of Items.
        if (r.event < nextEvent_) return;
        TMessageRec rec;
        rec.When = r.when;
        rec.Text = r.text;
        rec.MsgType = r.msgType;
        rec.Sender = cut(r.sender);
        rec.Recipient = cut(r.recipient);
        rec.MessageID = cut(r.messageID);
        rec.Delivered = (r.flags & TJournalRecord::kDelivered) != 0;
        rec.Read = (r.flags & TJournalRecord::kRead) != 0;
        rec.Event = r.event;
        rec.Origin = slotOf(r.session);
        Items.push_back(std::move(rec));
        noteAdded(Items.size() - 1);
        nextEvent_ = r.event + 1;
        break;
      }
      case TJournalRecord::Kind::delivered:
      case TJournalRecord::Kind::read: {
        const bool read = r.kind == TJournalRecord::Kind::read;
        for (std::size_t k = 0; k < r.refs.size(); ++k) {
          const int index = indexOfEvent(r.refs[k]);
          if (index == -1) continue;  // dropped by the retention since
          // A mark without events (from a rewrite) makes no receipt.
          const std::uint64_t event = r.event == 0 ? 0 : r.event + k;
          if (read) {
            markReadAt(static_cast<std::size_t>(index), event);
          } else {
            markDelivered(static_cast<std::size_t>(index), event);
          }
        }
        if (r.event != 0) nextEvent_ = std::max(nextEvent_, r.event + r.refs.size());
        break;
      }
      case TJournalRecord::Kind::cursor: {
        Cursor cursor;
        cursor.user = cut(r.sender);
        cursor.lists = &lists_[cursor.user];
        cursor.event = r.event;
        cursor.slot = slotOf(r.session);
        (void)placeCursor(r.session, std::move(cursor));
        break;
      }
    }
  };
  TJournalReplay result = replayJournal(path, apply);
  journalRecords_ = result.records;
  // Marks put receipts in the feeds out of order with the messages after them, and the cursors
  // have no place in the feeds yet.
  rebuildIndexes(collectReceipts());
  return result;
}

TMessagesDB::Added TMessagesDB::addMessage(std::int64_t when, const std::string& sender,
                                           const std::string& recipient, std::uint8_t msgType,
                                           const std::string& text, const std::string& session) {
  Added added{static_cast<int>(Items.size()), randomHexID()};
  TMessageRec rec;
  rec.MessageID = cut(added.messageID);
  rec.Text = text;
  rec.MsgType = msgType;
  rec.When = when;
  rec.Delivered = false;
  rec.Sender = cut(sender);
  rec.Recipient = cut(recipient);
  rec.Event = nextEvent_++;
  rec.Origin = slotOf(session);
  if (journal_ != nullptr) {
    TJournalRecord record;
    record.kind = TJournalRecord::Kind::message;
    record.event = rec.Event;
    record.when = rec.When;
    record.msgType = rec.MsgType;
    record.messageID = rec.MessageID;
    record.sender = rec.Sender;
    record.recipient = rec.Recipient;
    record.session = session;
    record.text = rec.Text;
    queue(record);
  }
  Items.push_back(std::move(rec));
  noteAdded(Items.size() - 1);
  return added;
}

TMessageRecArray TMessagesDB::getHistory(const std::string& own, const std::string& contact,
                                         const THistoryPage& page, const std::string& session) {
  TMessageRecArray result;
  std::vector<std::uint64_t> refs;
  const std::uint64_t first = nextEvent_;
  Cursor* cursor = session.empty() ? nullptr : findCursor(session);
  for (auto it = Items.rbegin(); it != Items.rend() && result.size() < page.limit; ++it) {
    if (it->When >= page.before) continue;
    const bool toOwn = it->Sender == contact && it->Recipient == own;
    if (toOwn || (it->Sender == own && it->Recipient == contact)) {
      result.push_back(*it);
      // Reading the history receives only what was sent to the reader: a sender's look must not
      // take a message or a call offer away from its recipient's new messages.
      if (toOwn) {
        if (!it->Delivered) {
          refs.push_back(it->Event);
          markDelivered(static_cast<std::size_t>(Items.rend() - it - 1), nextEvent_++);
        }
        // This session shows it now; its next poll must not bring it a second time.
        constexpr std::size_t kMostSeenAhead = THistoryPage::kMaxLimit * 2;
        if (cursor != nullptr && it->Event > cursor->event &&
            cursor->seenAhead.size() < kMostSeenAhead) {
          cursor->seenAhead.push_back(it->Event);
        }
      }
    }
  }
  journalMarks(TJournalRecord::Kind::delivered, first, std::move(refs));
  return result;
}

TMessageRecArray TMessagesDB::getNewMessages(const std::string& user) {
  TMessageRecArray result;
  const auto listed = lists_.find(user);
  if (listed == lists_.end()) return result;
  const std::vector<std::size_t> indexes = std::exchange(listed->second.undelivered, {});
  std::vector<std::uint64_t> refs;
  const std::uint64_t first = nextEvent_;
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
    TMessageRec& rec = Items[*it];
    if (rec.Delivered) continue;
    result.push_back(rec);
    refs.push_back(rec.Event);
    markDelivered(*it, nextEvent_++);
  }
  journalMarks(TJournalRecord::Kind::delivered, first, std::move(refs));
  return result;
}

TNewMessages TMessagesDB::getNewMessages(const std::string& user, const std::string& session,
                                         bool full) {
  TNewMessages out;
  Cursor& cursor = cursorFor(session, user);
  UserLists& lists = *cursor.lists;
  std::vector<std::size_t> taken;  // in event order

  // What came before the session and nobody has taken yet.
  if (auto& indexes = lists.undelivered; !indexes.empty()) {
    std::size_t k = 0;
    while (k < indexes.size() && Items[indexes[k]].Event <= cursor.event) {
      if (!Items[indexes[k]].Delivered) taken.push_back(indexes[k]);
      ++k;
    }
    indexes.erase(indexes.begin(), indexes.begin() + static_cast<std::ptrdiff_t>(k));
    if (indexes.empty()) indexes.shrink_to_fit();
  }

  // What came since the session's last poll.
  if (cursor.pos < lists.feed.size()) {
    const auto& entries = lists.feed;
    for (std::size_t i = cursor.pos; i < entries.size(); ++i) {
      const FeedEntry& entry = entries[i];
      const TMessageRec& rec = Items[entry.item];
      switch (entry.kind) {
        case FeedKind::toUser:
          if (std::find(cursor.seenAhead.begin(), cursor.seenAhead.end(), entry.event) ==
              cursor.seenAhead.end()) {
            taken.push_back(entry.item);
          }
          break;
        case FeedKind::fromUser:
          if (full && rec.Origin != cursor.slot) taken.push_back(entry.item);
          break;
        case FeedKind::delivered:
        case FeedKind::read:
          if (full) out.receipts.push_back({rec.MessageID, entry.kind == FeedKind::read});
          break;
      }
    }
    cursor.pos = entries.size();
    cursor.event = entries.back().event;
    cursor.seenAhead.clear();
    journalCursor(session, cursor);
  }

  std::vector<std::uint64_t> refs;
  const std::uint64_t first = nextEvent_;
  out.messages.reserve(taken.size());
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) out.messages.push_back(Items[*it]);
  // Marked oldest first, so the senders' receipts come in the order of the messages.
  for (const std::size_t index : taken) {
    if (Items[index].Recipient == cursor.user && !Items[index].Delivered) {
      refs.push_back(Items[index].Event);
      markDelivered(index, nextEvent_++);
    }
  }
  journalMarks(TJournalRecord::Kind::delivered, first, std::move(refs));
  return out;
}

bool TMessagesDB::hasNewMessages(const std::string& user, const std::string& session,
                                 bool full) const {
  const Cursor* found = findCursor(session);
  const std::string owner = cut(user);
  if (found == nullptr || found->user != owner) {
    // A session without a cursor gets one at its poll, at the present: only what is undelivered.
    const auto listed = lists_.find(owner);
    return listed != lists_.end() &&
           std::any_of(listed->second.undelivered.begin(), listed->second.undelivered.end(),
                       [&](std::size_t index) { return !Items[index].Delivered; });
  }
  const Cursor& cursor = *found;
  const UserLists& lists = *cursor.lists;
  for (const std::size_t index : lists.undelivered) {
    if (Items[index].Event > cursor.event) break;
    if (!Items[index].Delivered) return true;
  }
  for (std::size_t i = cursor.pos; i < lists.feed.size(); ++i) {
    const FeedEntry& entry = lists.feed[i];
    switch (entry.kind) {
      case FeedKind::toUser:
        if (std::find(cursor.seenAhead.begin(), cursor.seenAhead.end(), entry.event) ==
            cursor.seenAhead.end()) {
          return true;
        }
        break;
      case FeedKind::fromUser:
        if (full && Items[entry.item].Origin != cursor.slot) return true;
        break;
      case FeedKind::delivered:
      case FeedKind::read:
        if (full) return true;
        break;
    }
  }
  return false;
}

std::size_t TMessagesDB::markRead(const std::string& reader, const std::string& contact,
                                  const std::string& upToID) {
  const auto listed = unread_.find(reader);
  if (listed == unread_.end()) return 0;
  auto& indexes = listed->second;
  // Up to the named message while it is unread (once read, so is everything before it); every
  // unread message from the contact when no message is named.
  std::uint64_t upTo = std::numeric_limits<std::uint64_t>::max();
  if (!upToID.empty()) {
    upTo = 0;
    for (const std::size_t index : indexes) {
      if (Items[index].MessageID == upToID && Items[index].Sender == contact) {
        upTo = Items[index].Event;
        break;
      }
    }
    if (upTo == 0) return 0;
  }
  std::vector<std::uint64_t> refs;
  const std::uint64_t first = nextEvent_;
  std::erase_if(indexes, [&](std::size_t index) {
    TMessageRec& rec = Items[index];
    if (rec.Read) return true;
    if (rec.Sender != contact || rec.Event > upTo) return false;
    refs.push_back(rec.Event);
    markReadAt(index, nextEvent_++);
    return true;
  });
  if (indexes.empty()) unread_.erase(listed);
  const std::size_t count = refs.size();
  journalMarks(TJournalRecord::Kind::read, first, std::move(refs));
  return count;
}

int TMessagesDB::indexOfMessage(const std::string& messageID) const {
  const auto it = std::find_if(Items.begin(), Items.end(),
                               [&](const TMessageRec& rec) { return rec.MessageID == messageID; });
  return it == Items.end() ? -1 : static_cast<int>(it - Items.begin());
}

int TMessagesDB::indexOfEvent(std::uint64_t event) const {
  const auto it = std::lower_bound(
      Items.begin(), Items.end(), event,
      [](const TMessageRec& rec, std::uint64_t value) { return rec.Event < value; });
  return it == Items.end() || it->Event != event ? -1 : static_cast<int>(it - Items.begin());
}

std::size_t TMessagesDB::undeliveredCostOf(const std::string& sender) const {
  const auto it = undeliveredCost_.find(sender);
  return it == undeliveredCost_.end() ? 0 : it->second;
}

std::size_t TMessagesDB::totalCost() const {
  return totalCost_;
}

TMessagesDB::Receipts TMessagesDB::collectReceipts() const {
  Receipts receipts;
  for (const auto& [user, lists] : lists_) {
    for (const FeedEntry& entry : lists.feed) {
      if (entry.kind == FeedKind::delivered || entry.kind == FeedKind::read) {
        receipts.push_back({user, entry.event, Items[entry.item].Event, entry.kind});
      }
    }
  }
  return receipts;
}

void TMessagesDB::rebuildIndexes(const Receipts& receipts) {
  unread_.clear();
  lists_.clear();
  undeliveredCost_.clear();
  totalCost_ = 0;
  for (std::size_t i = 0; i < Items.size(); ++i) noteAdded(i);
  // Receipts live only in the feeds; those whose message is still here come back.
  for (const Receipt& receipt : receipts) {
    const int index = indexOfEvent(receipt.messageEvent);
    if (index == -1) continue;
    lists_[receipt.user].feed.push_back(
        {receipt.event, static_cast<std::uint32_t>(index), receipt.kind});
  }
  for (auto& [user, lists] : lists_) {
    std::stable_sort(lists.feed.begin(), lists.feed.end(),
                     [](const FeedEntry& a, const FeedEntry& b) { return a.event < b.event; });
  }
  for (auto& [session, cursor] : cursors_) {
    cursor.lists = &lists_[cursor.user];
    const auto& feed = cursor.lists->feed;
    cursor.pos = static_cast<std::size_t>(
        std::upper_bound(feed.begin(), feed.end(), cursor.event,
                         [](std::uint64_t value, const FeedEntry& e) { return value < e.event; }) -
        feed.begin());
  }
}

std::size_t TMessagesDB::dropOlderThan(std::int64_t cutoff) {
  const std::size_t before = Items.size();
  const Receipts receipts = collectReceipts();
  // Only the store's own messages: database/messages is read again at every start anyway.
  std::erase_if(Items, [&](const TMessageRec& rec) {
    return rec.Event >= kFirstJournalEvent && rec.When < cutoff;
  });
  if (Items.size() != before) rebuildIndexes(receipts);
  return before - Items.size();
}

bool TMessagesDB::journalWantsCompaction() const {
  constexpr std::size_t kSmallJournal = 4096;
  std::size_t live = cursors_.size();
  for (auto it = Items.rbegin(); it != Items.rend() && it->Event >= kFirstJournalEvent; ++it)
    ++live;
  return journalRecords_ > kSmallJournal && journalRecords_ > 2 * live;
}

std::string TMessagesDB::compactJournal() {
  std::string bytes(journalFileHeader());
  std::size_t records = 0;
  std::vector<const std::string*> sessionOfSlot(slots_.size() + 1, nullptr);
  for (const auto& [session, slot] : slots_) sessionOfSlot[slot] = &session;
  TJournalRecord fileMarks[2];
  fileMarks[0].kind = TJournalRecord::Kind::delivered;
  fileMarks[1].kind = TJournalRecord::Kind::read;
  for (const TMessageRec& rec : Items) {
    if (rec.Event < kFirstJournalEvent) {
      if (rec.Delivered) fileMarks[0].refs.push_back(rec.Event);
      if (rec.Read) fileMarks[1].refs.push_back(rec.Event);
      continue;
    }
    TJournalRecord record;
    record.kind = TJournalRecord::Kind::message;
    record.event = rec.Event;
    record.when = rec.When;
    record.msgType = rec.MsgType;
    record.flags = static_cast<std::uint8_t>((rec.Delivered ? TJournalRecord::kDelivered : 0) |
                                             (rec.Read ? TJournalRecord::kRead : 0));
    record.messageID = rec.MessageID;
    record.sender = rec.Sender;
    record.recipient = rec.Recipient;
    if (rec.Origin != 0 && rec.Origin < sessionOfSlot.size()) {
      record.session = *sessionOfSlot[rec.Origin];
    }
    record.text = rec.Text;
    bytes += encodeJournalRecord(record);
    ++records;
  }
  for (const auto& marks : fileMarks) {
    if (marks.refs.empty()) continue;
    bytes += encodeJournalRecord(marks);
    ++records;
  }
  for (const auto& [session, cursor] : cursors_) {
    TJournalRecord record;
    record.kind = TJournalRecord::Kind::cursor;
    record.event = cursor.event;
    record.session = session;
    record.sender = cursor.user;
    bytes += encodeJournalRecord(record);
    ++records;
  }
  journalRecords_ = records;
  return bytes;
}

}  // namespace tilara
