// The state every connection shares: configuration, users, sessions and messages, under one
// lock; the online rule; the history, new-messages and status texts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/filerelay.h"
#include "chat/loginthrottle.h"
#include "chat/waiters.h"
#include "platform/platform.h"
#include "settings/db_users.h"
#include "settings/webserverconfig_class.h"
#include "storage/db_messages.h"
#include "storage/db_sessions.h"
#include "storage/messagejournal.h"

namespace tilara {

// Reply body lines; the caller writes each followed by CR LF.
using TLineList = std::vector<std::string>;

// What one stored message with this text counts against the store's bound: its text as a reply
// writes it (escaped, so a reply never outgrows the bound) and a fixed share for the record and
// the rest of its reply element.
[[nodiscard]] std::size_t messageCost(std::string_view text);

// How a reply of the message routes is written: the plain form, or with each message's "id" and
// "state" (and, for new messages, the user's own messages from other sessions and receipts).
// What became of the message store's changes that a reply reports (see whenJournalDurable).
enum class TJournalWait { durable, failed, waiting };

struct TReplyForm {
  std::string session;  // the asking session; empty: delivery per user
  bool marks = false;
  // When set, the call does not wait for the journal: it raises this to the ticket whose
  // durable write the reply must wait for (see whenJournalDurable).
  std::uint64_t* journalTicket = nullptr;
};

class TChatApp {
 public:
  // Everything the chat application owns, guarded by its lock.
  struct TState {
    TWebServerConfig Config;
    TUserDB Users;
    TSessionsDB Sessions;
    TMessagesDB Messages;
    // What the stored messages cost, each by messageCost; kept with every load and add.
    std::size_t MessageBytes = 0;
    // The transmits each sender may still make now (a bucket refilled at MaxMessagesPerSecond).
    struct TSendAllowance {
      double tokens = 0;
      std::int64_t at = 0;  // currentTimestamp units, when `tokens` was counted
    };
    std::unordered_map<std::string, TSendAllowance> SendAllowances;

    // Takes one transmit of `sender` at `now` from its allowance; false when it has none left.
    bool takeSendAllowance(const std::string& sender, std::int64_t now);
    // Whether one more message of `cost` from `sender` keeps that sender's undelivered messages
    // within its share of the store.
    [[nodiscard]] bool withinSenderShare(const std::string& sender, std::size_t cost) const;
  };

  // Where the journal of the message store lives, beside database/messages.
  static constexpr const char* kJournalFile = "database/messages.journal";

  // Files are found under `baseDir` (with its trailing separator); every time comes from
  // `clock`. Loads nothing.
  TChatApp(std::string baseDir, std::shared_ptr<const Clock> clock);

  [[nodiscard]] const std::string& baseDir() const { return baseDir_; }
  [[nodiscard]] const Clock& clock() const { return *clock_; }
  [[nodiscard]] std::int64_t now() const { return currentTimestamp(*clock_); }

  // Loads configuration, users, (creates database/), sessions, messages, in that order, under
  // the lock. The first failure throws; earlier steps keep their results.
  void loadData();

  // A copy of the configuration, for a listener.
  [[nodiscard]] TWebServerConfig configCopy() const;

  // Index of the user the open session names, stamping that user's LastActivity; else -1. `uid`,
  // when given, receives that user's UID from the same holding of the lock: an index means
  // nothing once the lock is released, since a start may reload the directory in another order.
  int getUserIndexBySession(const std::string& sessionID, std::string* uid = nullptr);

  // Index of the user whose login and password match, stamping LastActivity; else -1. The
  // password is verified outside the lock; a login that names no account takes as long as a
  // wrong password. `uid` as for getUserIndexBySession.
  int checkLogin(const std::string& login, const std::string& password, std::string* uid = nullptr);

  // The brake on password guessing that every login goes through; it has a lock of its own.
  [[nodiscard]] TLoginThrottle& loginThrottle() { return loginThrottle_; }

  TLineList getHistoryJSON(const std::string& own, const std::string& contact, std::int64_t now,
                           const THistoryPage& page = {}, const TReplyForm& form = {});
  TLineList getNewMessagesJSON(const std::string& own, const TReplyForm& form = {});
  // `reader` has seen the conversation with `contact` up to the message `upToID` (all when empty).
  // `journalTicket` as in TReplyForm.
  std::size_t markRead(const std::string& reader, const std::string& contact,
                       const std::string& upToID, std::uint64_t* journalTicket = nullptr);

  // Returns once the message store's changes up to `ticket` (TMessagesDB::lastTicket) are on disk,
  // or at once when nothing is written. Holds no lock while it waits. False when the journal could
  // not write them (the debug log says why).
  bool waitForJournal(std::uint64_t ticket);
  // The same for a caller that must not wait (an event loop): durable or failed when that is
  // known at once (`done` is not called then). Otherwise waiting, and `done` runs once on the
  // journal's thread when the changes are on disk (true) or could not be written (false); it
  // must not block.
  TJournalWait whenJournalDurable(std::uint64_t ticket, std::function<void(bool)> done);

  // Where the chat application's own trace lines go (the debug log); none when unset. The lines of
  // a load are kept until flushLoadNotes, since the log is switched on after the load.
  void setDebugNote(void (*note)(std::string_view)) { note_ = note; }
  void flushLoadNotes();
  // The same replies as one body, each line followed by CR LF, built in place: a long reply is
  // held once, not as lines and again as a body.
  std::string getHistoryBody(const std::string& own, const std::string& contact, std::int64_t now,
                             const THistoryPage& page = {}, const TReplyForm& form = {});
  std::string getNewMessagesBody(const std::string& own, const TReplyForm& form = {});
  // The new-messages body that carries nothing, in the plain form or with marks.
  [[nodiscard]] static std::string_view noNewMessagesBody(bool marks);

  // Opens a session for `uid` and returns its identifier; closes one. The record changes under
  // the chat lock; the session file is written after it (changes written in their order, a
  // newer state covering an older one), so a login never stalls other users' requests for the
  // file's flushes. Throws EInOutError when the file cannot be written (the change stays).
  std::string openSession(const std::string& uid);
  void closeSession(const std::string& sessionID);
  // What writes the session file (replaceFileDurably unless a test replaces it).
  using TSessionFileWriter = std::function<void(const std::string& path, std::string_view bytes)>;
  void setSessionFileWriter(TSessionFileWriter writer);

  // The waiting polls, keyed by user and grouped by session (a few per session); woken by the
  // route that stores a message, released with the synchronous waits.
  [[nodiscard]] TWaiters& pollWaiters() { return pollWaiters_; }
  // Synchronous transmits that wait without a thread of their own, keyed by message identifier;
  // woken when a reply marks that message delivered (the waiter checks deliveryDone again).
  [[nodiscard]] TWaiters& deliveryWaiters() { return deliveryWaiters_; }
  // Files relayed between pages; its limits follow the configuration at every load, and it is
  // released with the synchronous waits.
  [[nodiscard]] TFileRelays& fileRelays() { return fileRelays_; }
  // Whether the synchronous wait for the message at `index` with `messageID` is over: it is
  // delivered or no longer in the store.
  [[nodiscard]] bool deliveryDone(const std::string& messageID, int index);
  [[nodiscard]] std::chrono::milliseconds deliveryWaitBound() const;
  std::string getStatusText();

  // Runs `fn(state)` under the chat lock. `fn` must not sleep or touch a socket.
  template <class F>
  decltype(auto) withLock(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(state_);
  }

  // The synchronous transmit's wait: returns once the message at `index` with `messageID` is
  // delivered or no longer in the store, or once the wait bound has passed. Wakes as soon as a
  // reply marks messages delivered and checks at least once a second; holds no lock between
  // checks.
  void waitForDelivery(const std::string& messageID, int index);

  // The longest synchronous wait (about 101 seconds); tests shorten it.
  void setDeliveryWaitBound(std::chrono::milliseconds bound);

  // Ends every synchronous wait at once, as if its bound had passed, and makes later waits return
  // at once too, until resumeDeliveryWaits: a stopping server does not keep its senders waiting,
  // and the state they wait in can go once their threads end.
  void releaseDeliveryWaits();
  void resumeDeliveryWaits();

 private:
  // Waits for the journal up to `ticket`, or leaves the wait to the caller through `deferTo`.
  void journalWritten(std::uint64_t ticket, std::uint64_t* deferTo);
  const std::string baseDir_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  TState state_;                       // guarded by mutex_
  std::condition_variable delivered_;  // notified whenever messages are marked delivered
  std::chrono::milliseconds deliveryWaitBound_{101'000};  // guarded by mutex_
  bool deliveryWaitsReleased_ = false;                    // guarded by mutex_
  TLoginThrottle loginThrottle_;
  void (*note_)(std::string_view) = nullptr;
  std::vector<std::string> loadNotes_;        // guarded by mutex_
  std::shared_ptr<TMessageJournal> journal_;  // guarded by mutex_; null: nothing written
  std::int64_t nextMaintenance_ = 0;          // guarded by mutex_
  std::uint64_t lastTicket_ = 0;  // guarded by mutex_: the last ticket of the journals closed

  void openJournal();    // under mutex_
  void maintainIfDue();  // under mutex_: the daily retention and compaction
  void note(const std::string& line);
  TWaiters pollWaiters_{4};
  TWaiters deliveryWaiters_;
  TFileRelays fileRelays_;
  // After a reply marked `list` delivered: wakes the synchronous waits.
  void noteDelivered(const TMessageRecArray& list);
  // After `recipient` took `list` and its marks are on disk: the senders whose messages got a
  // receipt learn it through their waiting polls now.
  void wakeSenders(const std::string& recipient, const TMessageRecArray& list);

  // Writes the session file as it stands now unless a write has already covered `version`.
  void writeSessionFile(std::uint64_t version);
  std::uint64_t sessionsVersion_ = 0;  // guarded by mutex_: one more with every session change
  std::mutex sessionFileMutex_;        // one write of the session file at a time; never with mutex_
                                       // waited for inside
  std::uint64_t sessionsWritten_ = 0;  // guarded by sessionFileMutex_
  TSessionFileWriter sessionFileWriter_;  // guarded by sessionFileMutex_
};

}  // namespace tilara
