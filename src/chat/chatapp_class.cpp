// The shared chat state behind one lock, and the texts built from it.
#include "chat/chatapp_class.h"

#include <algorithm>
#include <utility>

#include "chat/jsontext.h"
#include "platform/fileio.h"
#include "settings/passwords.h"

namespace tilara {
namespace {

// The relay's limits as the configuration sets them; a value below its least sensible one is
// raised to it.
TFileRelayLimits fileRelayLimits(const TWebServerConfig& config) {
  const auto atLeast = [](std::int32_t value, std::int32_t least) {
    return static_cast<std::size_t>(std::max(value, least));
  };
  TFileRelayLimits limits;
  limits.enabled = config.FileRelay;
  limits.chunkSize = atLeast(config.FileRelayChunkSize, 1);
  limits.window = atLeast(config.FileRelayWindow, 1);
  limits.memory = atLeast(config.FileRelayMemory, 0);
  limits.perUser = atLeast(config.FileRelayPerUser, 0);
  limits.wait = std::chrono::seconds(atLeast(config.FileRelayWaitSeconds, 1));
  return limits;
}

// The elements of `newestFirst` appended to `out`, oldest first, one line each with its CR LF;
// every element after the first is preceded by a comma. The size is reserved first, and each text
// is let go once written.
void appendMessageLines(std::string& out, TMessageRecArray& newestFirst, std::size_t tail) {
  static constexpr std::string_view kFixed =
      "{ \"when\" : , \"text\" : \"\", \"msgType\" : , \"sender\" : \"\", \"recipient\" : \"\" "
      "},\r\n";
  std::size_t size = out.size() + tail;
  for (const TMessageRec& m : newestFirst) {
    size += kFixed.size() + 24 + jsonEscapedSize(m.Text) + jsonEscapedSize(m.Sender) +
            jsonEscapedSize(m.Recipient);
  }
  out.reserve(size);
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
    if (it != newestFirst.rbegin()) out += ',';
    out.append("{ \"when\" : ").append(std::to_string(it->When)).append(", \"text\" : \"");
    appendJsonEscaped(out, it->Text);
    std::string().swap(it->Text);
    out.append("\", \"msgType\" : ")
        .append(std::to_string(static_cast<unsigned>(it->MsgType)))
        .append(", \"sender\" : \"");
    appendJsonEscaped(out, it->Sender);
    out.append("\", \"recipient\" : \"");
    appendJsonEscaped(out, it->Recipient);
    out.append("\" }\r\n");
  }
}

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

// The elements of `newestFirst` with their marks appended to `out`, oldest first, one line each
// with its CR LF; every element after the first is preceded by a comma. Each text is let go once
// written.
void appendMarkedLines(std::string& out, TMessageRecArray& newestFirst) {
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
    if (it != newestFirst.rbegin()) out += ',';
    out += markedElementText(*it);
    out += "\r\n";
    std::string().swap(it->Text);
  }
}

// A body's lines without their CR LF (no text in a reply holds a raw CR or LF: they are escaped).
TLineList splitLines(const std::string& body) {
  TLineList lines;
  std::size_t from = 0;
  while (from < body.size()) {
    const std::size_t end = body.find("\r\n", from);
    lines.push_back(body.substr(from, end - from));
    from = end + 2;
  }
  return lines;
}

constexpr std::int64_t kSecondsPerDay = 86400;

// The session file written by `writer`, or durably when there is none.
void writeWith(const TChatApp::TSessionFileWriter& writer, const std::string& path,
               std::string_view bytes) {
  if (writer) {
    writer(path, bytes);
  } else {
    replaceFileDurably(path, bytes);
  }
}

constexpr std::string_view kMessagesHead = "{\"code\": 0, \"data\": [\r\n";
constexpr std::string_view kNoNewMessages = "{\"code\": 0, \"data\": [\r\n]}\r\n";
constexpr std::string_view kNoNewMarked = "{\"code\": 0, \"data\": [\r\n], \"receipts\": []}\r\n";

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

TJournalWait TChatApp::whenJournalDurable(std::uint64_t ticket, std::function<void(bool)> done) {
  std::shared_ptr<TMessageJournal> journal;
  {
    std::lock_guard lock(mutex_);
    journal = journal_;
  }
  if (!journal || ticket == 0) return TJournalWait::durable;
  const bool waiting = journal->whenDurable(ticket, [this, written = journal.get(), done](bool ok) {
    if (!ok) note(written->lastError());
    done(ok);
  });
  if (waiting) return TJournalWait::waiting;
  if (journal->lastError().empty()) return TJournalWait::durable;
  note(journal->lastError());
  return TJournalWait::failed;
}

void TChatApp::journalWritten(std::uint64_t ticket, std::uint64_t* deferTo) {
  if (deferTo != nullptr) {
    *deferTo = std::max(*deferTo, ticket);
  } else {
    (void)waitForJournal(ticket);
  }
}

void TChatApp::loadData() {
  // A synchronous wait whose message a load threw away, even a load that then failed, should
  // learn it at once. Declared first, so it notifies after the lock is released.
  struct NotifyWhenDone {
    std::condition_variable& delivered;
    ~NotifyWhenDone() { delivered.notify_all(); }
  } notify{delivered_};
  // A session opened or closed just now whose file write has not run yet must not be lost to the
  // reload: it is written first, under both locks (a load is rare; a request never waits on it).
  std::lock_guard writing(sessionFileMutex_);
  std::lock_guard lock(mutex_);
  if (sessionsWritten_ < sessionsVersion_) {
    const std::string bytes = state_.Sessions.fileBytes();
    if (!bytes.empty()) writeWith(sessionFileWriter_, state_.Sessions.filePath(), bytes);
    sessionsWritten_ = sessionsVersion_;
  }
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
  fileRelays_.configure(fileRelayLimits(state_.Config));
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
  return splitLines(getHistoryBody(own, contact, requestTime, page, form));
}

TLineList TChatApp::getNewMessagesJSON(const std::string& own, const TReplyForm& form) {
  return splitLines(getNewMessagesBody(own, form));
}

std::string_view TChatApp::noNewMessagesBody(bool marks) {
  return marks ? kNoNewMarked : kNoNewMessages;
}

std::string TChatApp::getHistoryBody(const std::string& own, const std::string& contact,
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
  noteDelivered(list);
  journalWritten(ticket, form.journalTicket);
  wakeSenders(own, list);
  std::int64_t last = requestTime;
  if (!list.empty()) {
    last = 0;
    for (const auto& m : list) last = std::max(last, m.When);
  }
  const std::string tail = "], \"lastTimestamp\": " + std::to_string(last) + "}\r\n";
  std::string body(kMessagesHead);
  if (form.marks) {
    appendMarkedLines(body, list);
  } else {
    appendMessageLines(body, list, tail.size());
  }
  body += tail;
  return body;
}

std::string TChatApp::getNewMessagesBody(const std::string& own, const TReplyForm& form) {
  TNewMessages taken;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    maintainIfDue();
    const std::uint64_t before = state_.Messages.lastTicket();
    if (form.session.empty()) {
      taken.messages = state_.Messages.getNewMessages(own);
    } else {
      taken = state_.Messages.getNewMessages(own, form.session, form.marks);
    }
    if (state_.Messages.lastTicket() != before) ticket = state_.Messages.lastTicket();
  }
  noteDelivered(taken.messages);
  // The delivered marks and the session's cursor are on disk before the reply goes: a restart
  // right after it neither brings these messages again nor loses what follows them.
  journalWritten(ticket, form.journalTicket);
  wakeSenders(own, taken.messages);
  std::string body(kMessagesHead);
  if (!form.marks) {
    static constexpr std::string_view kTail = "]}\r\n";
    appendMessageLines(body, taken.messages, kTail.size());
    body += kTail;
    return body;
  }
  appendMarkedLines(body, taken.messages);
  body += "], \"receipts\": [";
  for (std::size_t i = 0; i < taken.receipts.size(); ++i) {
    if (i != 0) body += ", ";
    body += "{ \"id\" : " + jsonString(taken.receipts[i].messageID) + ", \"state\" : \"" +
            stateName(true, taken.receipts[i].read) + "\" }";
  }
  body += "]}\r\n";
  return body;
}

void TChatApp::noteDelivered(const TMessageRecArray& list) {
  if (list.empty()) return;
  delivered_.notify_all();
  for (const TMessageRec& m : list) deliveryWaiters_.wake(m.MessageID);
}

void TChatApp::wakeSenders(const std::string& recipient, const TMessageRecArray& list) {
  // A message that another session of the recipient took before made no new mark: its sender's
  // poll wakes for nothing and waits on.
  std::vector<std::string> senders;
  for (const TMessageRec& m : list) {
    if (m.Recipient != recipient || m.Sender == recipient || !wantsReceipts(m)) continue;
    if (std::find(senders.begin(), senders.end(), m.Sender) == senders.end()) {
      senders.push_back(m.Sender);
    }
  }
  for (const std::string& sender : senders) pollWaiters_.wake(sender);
}

bool TChatApp::deliveryDone(const std::string& messageID, int index) {
  std::lock_guard lock(mutex_);
  const auto& items = state_.Messages.Items;
  if (index < 0 || static_cast<std::size_t>(index) >= items.size() ||
      items[static_cast<std::size_t>(index)].MessageID != messageID) {
    index = state_.Messages.indexOfMessage(messageID);
  }
  return index == -1 || items[static_cast<std::size_t>(index)].Delivered;
}

std::chrono::milliseconds TChatApp::deliveryWaitBound() const {
  std::lock_guard lock(mutex_);
  return deliveryWaitBound_;
}

std::string TChatApp::openSession(const std::string& uid) {
  std::string id;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    id = state_.Sessions.addSession(uid);
    // The new device receives what arrives for the user from now on.
    state_.Messages.openCursor(id, uid);
    version = ++sessionsVersion_;
  }
  writeSessionFile(version);
  return id;
}

void TChatApp::closeSession(const std::string& sessionID) {
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    state_.Sessions.markClosed(sessionID);
    version = ++sessionsVersion_;
  }
  writeSessionFile(version);
}

void TChatApp::setSessionFileWriter(TSessionFileWriter writer) {
  std::lock_guard lock(sessionFileMutex_);
  sessionFileWriter_ = std::move(writer);
}

void TChatApp::writeSessionFile(std::uint64_t version) {
  std::lock_guard writing(sessionFileMutex_);
  // A write that started after this change took it along: the file already holds it.
  if (sessionsWritten_ >= version) return;
  std::string bytes;
  std::string path;
  std::uint64_t covered = 0;
  {
    // The records are copied under the chat lock (67 bytes each); the flushes run without it.
    std::lock_guard lock(mutex_);
    bytes = state_.Sessions.fileBytes();
    if (!bytes.empty()) path = state_.Sessions.filePath();
    covered = sessionsVersion_;
  }
  // An empty store writes nothing: a file whose sessions were all closed stays as it is.
  if (!bytes.empty()) writeWith(sessionFileWriter_, path, bytes);
  sessionsWritten_ = covered;
}

std::size_t TChatApp::markRead(const std::string& reader, const std::string& contact,
                               const std::string& upToID, std::uint64_t* journalTicket) {
  std::size_t count = 0;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    count = state_.Messages.markRead(reader, contact, upToID);
    if (count > 0) ticket = state_.Messages.lastTicket();
  }
  journalWritten(ticket, journalTicket);
  // The read receipts reach the contact's waiting polls now.
  if (count > 0) pollWaiters_.wake(contact);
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
  pollWaiters_.release();
  deliveryWaiters_.release();
  fileRelays_.release();
}

void TChatApp::resumeDeliveryWaits() {
  {
    std::lock_guard lock(mutex_);
    deliveryWaitsReleased_ = false;
  }
  pollWaiters_.resume();
  deliveryWaiters_.resume();
  fileRelays_.resume();
}

}  // namespace tilara
