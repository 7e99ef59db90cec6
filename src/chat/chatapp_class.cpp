// The shared chat state behind one lock, and the texts built from it.
#include "chat/chatapp_class.h"

#include <algorithm>
#include <utility>

#include "chat/jsontext.h"
#include "platform/fileio.h"
#include "settings/passwords.h"

namespace tilara {
namespace {

// `{ "when" : 1, "text" : "..", "msgType" : 0, "sender" : "..", "recipient" : ".." }`: the
// spaced object style, a blank on both sides of each colon.
std::string elementText(const TMessageRec& m) {
  return "{ \"when\" : " + std::to_string(m.When) + ", \"text\" : " + jsonString(m.Text) +
         ", \"msgType\" : " + std::to_string(static_cast<unsigned>(m.MsgType)) +
         ", \"sender\" : " + jsonString(m.Sender) + ", \"recipient\" : " + jsonString(m.Recipient) +
         " }";
}

const char* stateName(bool delivered, bool read) {
  return read ? "read" : delivered ? "delivered" : "sent";
}

// The element with the message's identifier and mark after the five plain members.
std::string markedElementText(const TMessageRec& m) {
  std::string text = elementText(m);
  text.resize(text.size() - 2);  // " }"
  return text + ", \"id\" : " + jsonString(m.MessageID) + ", \"state\" : \"" +
         stateName(m.Delivered, m.Read) + "\" }";
}

// The opening line and one line per message, oldest first (`newestFirst` is a store result);
// every element after the first is preceded by a comma. Each message's text is let go once written,
// so that a long reply never holds its texts twice over on top of the lines.
TLineList messageLines(TMessageRecArray& newestFirst, bool marks = false) {
  TLineList lines;
  lines.reserve(newestFirst.size() + 2);
  lines.emplace_back("{\"code\": 0, \"data\": [");
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
    lines.push_back((it == newestFirst.rbegin() ? "" : ",") +
                    (marks ? markedElementText(*it) : elementText(*it)));
    std::string().swap(it->Text);
  }
  return lines;
}

constexpr std::int64_t kSecondsPerDay = 86400;

}  // namespace

std::size_t messageCost(std::string_view text) {
  // The record with its three identifiers, and the fixed text of its reply element.
  constexpr std::size_t kPerMessage = 256;
  return jsonEscapedSize(text) + kPerMessage;
}

TChatApp::TChatApp(std::string baseDir, std::shared_ptr<const Clock> clock)
    : baseDir_(std::move(baseDir)), clock_(std::move(clock)) {
  state_.Messages.MessageCost = &messageCost;
}

bool TChatApp::TState::takeSendAllowance(const std::string& sender, std::int64_t now) {
  if (Config.MaxMessagesPerSecond <= 0) return true;
  const double rate = Config.MaxMessagesPerSecond;
  // A burst of a few seconds' worth: a call's set-up sends its candidates at once.
  const double burst = rate * 4;
  auto [it, added] = SendAllowances.try_emplace(sender, TSendAllowance{burst, now});
  TSendAllowance& allowance = it->second;
  if (now > allowance.at) {
    allowance.tokens =
        std::min(burst, allowance.tokens + rate * static_cast<double>(now - allowance.at));
  }
  allowance.at = std::max(allowance.at, now);
  if (allowance.tokens < 1) return false;
  allowance.tokens -= 1;
  return true;
}

bool TChatApp::TState::withinSenderShare(const std::string& sender, std::size_t cost) const {
  const auto share = static_cast<std::size_t>(std::clamp(Config.MaxSenderStoreShare, 1, 100));
  const auto store = static_cast<std::size_t>(std::max(Config.MaxMessageStoreSize, 0));
  return Messages.undeliveredCostOf(sender) + cost <= store / 100 * share;
}

void TChatApp::note(const std::string& line) {
  if (note_ != nullptr) note_(line);
}

void TChatApp::flushLoadNotes() {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    lines.swap(loadNotes_);
  }
  for (const auto& line : lines) note(line);
}

void TChatApp::openJournal() {
  TMessagesDB& messages = state_.Messages;
  const std::string path = joinPath(baseDir_, kJournalFile);
  const TJournalReplay replayed = messages.replay(path);
  if (!replayed.note.empty()) loadNotes_.push_back(replayed.note);
  std::size_t goodBytes = replayed.goodBytes;
  const std::size_t dropped =
      state_.Config.MessageRetentionDays > 0
          ? messages.dropOlderThan(now() - state_.Config.MessageRetentionDays * kSecondsPerDay)
          : 0;
  messages.dropCursorsUnless(
      [&](const std::string& session) { return !state_.Sessions.getSessionUID(session).empty(); });
  if (dropped > 0 || messages.journalWantsCompaction()) {
    const std::string bytes = messages.compactJournal();
    replaceFileDurably(path, bytes);
    goodBytes = bytes.size();
    loadNotes_.push_back("message journal: rewritten, " + std::to_string(dropped) +
                         " messages past their retention dropped");
  }
  // A request that took its ticket from the journal before must not wait on this one for it:
  // its record was flushed when that journal closed, and this one's tickets start beyond it.
  journal_ = std::make_shared<TMessageJournal>(path, goodBytes, lastTicket_);
  messages.attachJournal(journal_.get());
  nextMaintenance_ = now() + kSecondsPerDay;
}

void TChatApp::maintainIfDue() {
  if (!journal_ || now() < nextMaintenance_) return;
  nextMaintenance_ = now() + kSecondsPerDay;
  TMessagesDB& messages = state_.Messages;
  const std::size_t dropped =
      state_.Config.MessageRetentionDays > 0
          ? messages.dropOlderThan(now() - state_.Config.MessageRetentionDays * kSecondsPerDay)
          : 0;
  if (dropped == 0 && !messages.journalWantsCompaction()) return;
  messages.dropCursorsUnless(
      [&](const std::string& session) { return !state_.Sessions.getSessionUID(session).empty(); });
  state_.MessageBytes = messages.totalCost();
  // Once a day, under the lock: the rewrite must see no change that the new file would miss.
  try {
    journal_->replaceWith(messages.compactJournal());
    note("message journal: rewritten, " + std::to_string(dropped) +
         " messages past their retention dropped");
  } catch (const std::exception& e) {
    note(std::string("message journal: rewrite failed: ") + e.what());
  }
}

bool TChatApp::waitForJournal(std::uint64_t ticket) {
  std::shared_ptr<TMessageJournal> journal;
  {
    std::lock_guard lock(mutex_);
    journal = journal_;
  }
  if (!journal || ticket == 0) return true;
  if (journal->waitDurable(ticket)) return true;
  note(journal->lastError());
  return false;
}

void TChatApp::loadData() {
  // A synchronous wait whose message a load threw away, even a load that then failed, should
  // learn it at once. Declared first, so it notifies after the lock is released.
  struct NotifyWhenDone {
    std::condition_variable& delivered;
    ~NotifyWhenDone() { delivered.notify_all(); }
  } notify{delivered_};
  std::lock_guard lock(mutex_);
  state_.Config.load(baseDir_);
  state_.Users.load(baseDir_);
  createFolderIfMissing(joinPath(baseDir_, "database"));
  state_.Sessions.load(baseDir_);
  state_.MessageBytes = 0;
  // What the last run queued reaches its file before the file is read.
  state_.Messages.attachJournal(nullptr);
  if (journal_) lastTicket_ = journal_->lastTicket();
  journal_.reset();
  state_.Messages.load(baseDir_);
  if (state_.Config.KeepMessages) openJournal();
  state_.MessageBytes = state_.Messages.totalCost();
}

TWebServerConfig TChatApp::configCopy() const {
  std::lock_guard lock(mutex_);
  return state_.Config;
}

int TChatApp::getUserIndexBySession(const std::string& sessionID, std::string* uid) {
  if (sessionID.empty()) return -1;
  std::lock_guard lock(mutex_);
  const std::string sessionUID = state_.Sessions.getSessionUID(sessionID);
  if (sessionUID.empty()) return -1;
  const int index = state_.Users.indexOfUID(sessionUID);
  if (index == -1) return -1;
  state_.Users.Entries[static_cast<std::size_t>(index)].LastActivity = now();
  if (uid != nullptr) *uid = sessionUID;
  state_.Messages.openCursor(sessionID, sessionUID);
  return index;
}

int TChatApp::checkLogin(const std::string& login, const std::string& password, std::string* uid) {
  int index = -1;
  std::string stored;
  {
    std::lock_guard lock(mutex_);
    index = state_.Users.loginCandidate(login, password);
    if (index != -1) stored = state_.Users.Entries[static_cast<std::size_t>(index)].Password;
  }
  if (index == -1) {
    // An empty field tells nothing; a login that nobody has must not come back sooner than a
    // wrong password does.
    if (!login.empty() && !password.empty()) (void)rejectWithoutAccount(password);
    return -1;
  }
  // A hash check takes a noticeable time; every other request would wait for it under the lock.
  if (!verifyPassword(stored, password)) return -1;

  std::lock_guard lock(mutex_);
  // The directory may have been reloaded meanwhile, perhaps in another order: the account that
  // now decides this login is looked up again, and only if it still has the password just
  // checked is it stamped and returned.
  index = state_.Users.loginCandidate(login, password);
  if (index == -1) return -1;
  auto& user = state_.Users.Entries[static_cast<std::size_t>(index)];
  if (user.Password != stored) return -1;
  user.LastActivity = now();
  if (uid != nullptr) *uid = user.UID;
  return index;
}

TLineList TChatApp::getHistoryJSON(const std::string& own, const std::string& contact,
                                   std::int64_t requestTime, const THistoryPage& page,
                                   const TReplyForm& form) {
  // Only the query, which marks, runs under the lock; the copies it returns are escaped and
  // written after, while other requests go on.
  TMessageRecArray list;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t before = state_.Messages.lastTicket();
    list = state_.Messages.getHistory(own, contact, page, form.session);
    if (state_.Messages.lastTicket() != before) ticket = state_.Messages.lastTicket();
  }
  if (!list.empty()) delivered_.notify_all();
  (void)waitForJournal(ticket);
  TLineList lines = messageLines(list, form.marks);
  std::int64_t last = requestTime;
  if (!list.empty()) {
    last = 0;
    for (const auto& m : list) last = std::max(last, m.When);
  }
  lines.push_back("], \"lastTimestamp\": " + std::to_string(last) + "}");
  return lines;
}

TLineList TChatApp::getNewMessagesJSON(const std::string& own) {
  TMessageRecArray list;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    maintainIfDue();
    const std::uint64_t before = state_.Messages.lastTicket();
    list = state_.Messages.getNewMessages(own);
    if (state_.Messages.lastTicket() != before) ticket = state_.Messages.lastTicket();
  }
  if (!list.empty()) delivered_.notify_all();
  (void)waitForJournal(ticket);
  TLineList lines = messageLines(list);
  lines.emplace_back("]}");
  return lines;
}

TLineList TChatApp::getNewMessagesJSON(const std::string& own, const TReplyForm& form) {
  if (form.session.empty()) return getNewMessagesJSON(own);
  TNewMessages taken;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    maintainIfDue();
    const std::uint64_t before = state_.Messages.lastTicket();
    taken = state_.Messages.getNewMessages(own, form.session, form.marks);
    if (state_.Messages.lastTicket() != before) ticket = state_.Messages.lastTicket();
  }
  if (!taken.messages.empty()) delivered_.notify_all();
  // The delivered marks and the session's cursor are on disk before the reply goes: a restart
  // right after it neither brings these messages again nor loses what follows them.
  (void)waitForJournal(ticket);
  TLineList lines = messageLines(taken.messages, form.marks);
  if (!form.marks) {
    lines.emplace_back("]}");
    return lines;
  }
  std::string receipts = "], \"receipts\": [";
  for (std::size_t i = 0; i < taken.receipts.size(); ++i) {
    receipts += (i == 0 ? "" : ", ");
    receipts += "{ \"id\" : " + jsonString(taken.receipts[i].messageID) + ", \"state\" : \"" +
                stateName(true, taken.receipts[i].read) + "\" }";
  }
  lines.push_back(receipts + "]}");
  return lines;
}

std::size_t TChatApp::markRead(const std::string& reader, const std::string& contact,
                               const std::string& upToID) {
  std::size_t count = 0;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    count = state_.Messages.markRead(reader, contact, upToID);
    if (count > 0) ticket = state_.Messages.lastTicket();
  }
  (void)waitForJournal(ticket);
  return count;
}

std::string TChatApp::getStatusText() {
  std::lock_guard lock(mutex_);
  return "Всего пользователей: " + std::to_string(state_.Users.Entries.size()) + ", онлайн " +
         std::to_string(state_.Users.countOnline(now()));
}

void TChatApp::waitForDelivery(const std::string& messageID, int index) {
  using std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kLongestPause{1000};
  std::unique_lock lock(mutex_);
  const auto deadline = steady_clock::now() + deliveryWaitBound_;
  for (;;) {
    const auto& items = state_.Messages.Items;
    if (index < 0 || static_cast<std::size_t>(index) >= items.size() ||
        items[static_cast<std::size_t>(index)].MessageID != messageID) {
      index = state_.Messages.indexOfMessage(messageID);
    }
    if (index == -1 || items[static_cast<std::size_t>(index)].Delivered) return;
    if (deliveryWaitsReleased_) return;
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return;
    // Releases the chat lock while it waits; a reply that marks messages delivered wakes it.
    delivered_.wait_for(lock, std::min<steady_clock::duration>(left, kLongestPause));
  }
}

void TChatApp::setDeliveryWaitBound(std::chrono::milliseconds bound) {
  std::lock_guard lock(mutex_);
  deliveryWaitBound_ = bound;
}

void TChatApp::releaseDeliveryWaits() {
  {
    std::lock_guard lock(mutex_);
    deliveryWaitsReleased_ = true;
  }
  delivered_.notify_all();
}

void TChatApp::resumeDeliveryWaits() {
  std::lock_guard lock(mutex_);
  deliveryWaitsReleased_ = false;
}

}  // namespace tilara
