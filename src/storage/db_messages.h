// The message store: every message in memory, loaded from the read-only database/messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/hashindex.h"
#include "storage/messagejournal.h"

namespace tilara {

struct TMessageRec {
  std::int64_t When = 0;  // currentTimestamp units
  std::string Text;
  std::uint8_t MsgType = 0;
  std::string Sender;     // at most 32 bytes
  std::string Recipient;  // at most 32 bytes
  std::string MessageID;  // at most 32 bytes
  bool Delivered = false;
  bool Read = false;         // the recipient's page showed it
  std::uint64_t Event = 0;   // its place in the store's order of events (see TMessagesDB)
  std::uint32_t Origin = 0;  // the session that sent it, as a slot of the store; 0: unknown
};

using TMessageRecArray = std::vector<TMessageRec>;

// Whether the sender learns the message's marks: texts and files, which a conversation shows, not
// call signalling.
[[nodiscard]] bool wantsReceipts(const TMessageRec& rec);

// A change of a message's mark that the sender's sessions learn through their polls.
struct TReceipt {
  std::string messageID;
  bool read = false;  // false: delivered
};

// What one session's poll takes: messages newest first, receipts oldest first.
struct TNewMessages {
  TMessageRecArray messages;
  std::vector<TReceipt> receipts;
};

// Which part of a pair's history a query returns: the `limit` newest messages sent before the time
// `before`. The defaults give the plain history: the 10 newest of all.
struct THistoryPage {
  static constexpr std::size_t kDefaultLimit = 10;
  static constexpr std::size_t kMaxLimit = 100;
  std::int64_t before = std::numeric_limits<std::int64_t>::max();
  std::size_t limit = kDefaultLimit;
};

// Events: every message and every mark gets the next number of one counter, so a session's place
// in what it has received is one number, its cursor. The records of database/messages are events 1
// to N in file order; the store's own events start at kFirstJournalEvent and are kept by the
// journal, so cursors and marks mean the same after a restart.
struct TMessagesDB {
  static constexpr std::uint64_t kFirstJournalEvent = std::uint64_t{1} << 40;

  // In order of arrival, so in order of Event. Only the store's operations add or remove records;
  // others may read them and set Delivered, but never clear it or change a Recipient.
  TMessageRecArray Items;

  // What a message counts against the store's bounds; the text's size when unset.
  std::size_t (*MessageCost)(std::string_view text) = nullptr;

  struct Added {
    int index;
    std::string messageID;
  };

  void clear();
  // Rebuilds the array from `baseDir` + "database/messages" (seven lines a record); a missing
  // file gives an empty store. Throws EInOutError on a read failure or a bad number line.
  void load(const std::string& baseDir);
  // `session`: the session that sent it, whose own polls do not return it.
  Added addMessage(std::int64_t when, const std::string& sender, const std::string& recipient,
                   std::uint8_t msgType, const std::string& text, const std::string& session = {});
  // At most page.limit messages between `own` and `contact` sent before page.before, newest
  // first. Those addressed to `own`, the user who asks, are marked delivered; the others stay new
  // for their recipient. Those the session `session` has not polled yet are not returned to its
  // next poll again.
  TMessageRecArray getHistory(const std::string& own, const std::string& contact,
                              const THistoryPage& page = {}, const std::string& session = {});
  // Every undelivered message to `user`, newest first; each is marked delivered. Costs as much as
  // the messages it returns, whatever the size of the store.
  TMessageRecArray getNewMessages(const std::string& user);
  // The poll of one session of `user`: every message to the user that arrived since the session's
  // previous poll (delivered by another session or not), and the undelivered ones from before the
  // session began; each is marked delivered. With `full`, also the user's own messages sent from
  // other sessions and the receipts of the user's messages. Costs as much as it returns.
  TNewMessages getNewMessages(const std::string& user, const std::string& session, bool full);
  // Whether that poll would return anything now; costs as much as what arrived since the session's
  // last poll. For a waiting poll, which holds while there is nothing.
  [[nodiscard]] bool hasNewMessages(const std::string& user, const std::string& session,
                                    bool full) const;
  // Marks read the messages from `contact` to `reader` up to the unread one with `upToID` (all of
  // them when it is empty; none when no unread message has it); returns how many were marked.
  std::size_t markRead(const std::string& reader, const std::string& contact,
                       const std::string& upToID);
  // Gives `session` of `user` a cursor at the present when it has none. Cheap when it has one.
  void openCursor(const std::string& session, const std::string& user);
  // Drops the cursors of sessions for which `isOpen` is false.
  template <class IsOpen>
  void dropCursorsUnless(IsOpen&& isOpen) {
    std::erase_if(cursors_, [&](const SessionCursor& entry) { return !isOpen(entry.session); });
    indexCursors();
  }

  [[nodiscard]] int indexOfMessage(const std::string& messageID) const;
  // What `sender`'s undelivered messages count against the store's bound.
  [[nodiscard]] std::size_t undeliveredCostOf(const std::string& sender) const;
  // What all messages count.
  [[nodiscard]] std::size_t totalCost() const;

  // The journal: replays `path` after load (marks, cursors and the store's own messages), then
  // records every later change in `journal` (which must outlive its use; nullptr: none).
  TJournalReplay replay(const std::string& path);
  void attachJournal(TMessageJournal* journal) { journal_ = journal; }
  // The ticket of the last record this store queued; 0 when none.
  [[nodiscard]] std::uint64_t lastTicket() const { return lastTicket_; }
  // Drops the store's own messages older than `cutoff` (a When); returns how many.
  std::size_t dropOlderThan(std::int64_t cutoff);
  // True when the journal holds many more records than a rewrite would.
  [[nodiscard]] bool journalWantsCompaction() const;
  // A journal file that restores the store as it is now: its own messages with their marks, the
  // marks of file messages, and the cursors.
  [[nodiscard]] std::string compactJournal();

 private:
  enum class FeedKind : std::uint8_t { toUser, fromUser, delivered, read };
  struct FeedEntry {
    std::uint64_t event;
    std::uint32_t item;  // index into Items
    FeedKind kind;
  };
  // What one user's sessions poll, in one record so that a cursor reaches both through one pointer.
  struct UserLists {
    // Indexes into Items, oldest first, of the messages to the user that were undelivered when they
    // joined the store. A message delivered since (by a history reply, or from outside) stays
    // listed until a poll of the user skips and drops it.
    std::vector<std::size_t> undelivered;
    // What the user's sessions receive, in event order: messages to and from the user and the
    // marks of the user's messages.
    std::vector<FeedEntry> feed;
  };
  struct Cursor {
    std::string user;
    UserLists* lists = nullptr;  // the user's, in lists_; set wherever a cursor is placed
    std::uint64_t event = 0;     // everything up to this event was offered to the session
    std::size_t pos = 0;         // index of the first entry after `event` in the user's feed
    std::uint32_t slot = 0;      // the session's number in Origin
    // Messages after `event` that a history reply already gave this session (a few at most).
    std::vector<std::uint64_t> seenAhead;
  };

  struct SessionCursor {
    std::string session;
    Cursor cursor;
  };

  struct Receipt {
    std::string user;
    std::uint64_t event;
    std::uint64_t messageEvent;
    FeedKind kind;
  };
  using Receipts = std::vector<Receipt>;

  std::size_t costOf(const TMessageRec& rec) const;
  [[nodiscard]] Receipts collectReceipts() const;
  // Rebuilds every index from Items, putting back `receipts` whose messages are still there.
  void rebuildIndexes(const Receipts& receipts);
  void noteAdded(std::size_t index);
  void markDelivered(std::size_t index, std::uint64_t event);
  void markReadAt(std::size_t index, std::uint64_t event);
  void journalMarks(TJournalRecord::Kind kind, std::uint64_t first,
                    std::vector<std::uint64_t> refs);
  void journalCursor(const std::string& session, const Cursor& cursor);
  Cursor& cursorFor(const std::string& session, const std::string& user);
  [[nodiscard]] Cursor* findCursor(const std::string& session);
  [[nodiscard]] const Cursor* findCursor(const std::string& session) const;
  // Sets the cursor of `session`, adding it when the session has none. A cursor found or placed
  // stays where it is until the next one is added or cursors are dropped.
  Cursor& placeCursor(const std::string& session, Cursor cursor);
  void indexCursors();
  std::uint32_t slotOf(const std::string& session);
  [[nodiscard]] int indexOfEvent(std::uint64_t event) const;
  void queue(const TJournalRecord& record);

  // Recipient -> indexes of the messages to that recipient not read yet, oldest first.
  std::unordered_map<std::string, std::vector<std::size_t>> unread_;
  // User -> what that user's sessions poll. An entry stays until the indexes are rebuilt, which
  // points the cursors anew: cursors hold pointers to entries (a map's nodes do not move).
  std::unordered_map<std::string, UserLists> lists_;
  // Every session's cursor, with an index of the sessions' hashes: a request's lookup reads a
  // slot of the index and the entry, where a map's reads its buckets and nodes apart.
  std::vector<SessionCursor> cursors_;
  THashIndex cursorIndex_;  // hash of a session identifier -> its place in cursors_
  std::unordered_map<std::string, std::uint32_t> slots_;
  std::unordered_map<std::string, std::size_t> undeliveredCost_;  // by sender
  std::size_t totalCost_ = 0;
  std::uint64_t nextEvent_ = kFirstJournalEvent;
  TMessageJournal* journal_ = nullptr;
  std::uint64_t lastTicket_ = 0;
  std::size_t journalRecords_ = 0;
};

}  // namespace tilara
