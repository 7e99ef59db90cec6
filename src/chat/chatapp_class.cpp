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

// The opening line and one line per message, oldest first (`newestFirst` is a store result);
// every element after the first is preceded by a comma. Each message's text is let go once written,
// so that a long reply never holds its texts twice over on top of the lines.
TLineList messageLines(TMessageRecArray& newestFirst) {
  TLineList lines;
  lines.reserve(newestFirst.size() + 2);
  lines.emplace_back("{\"code\": 0, \"data\": [");
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
    lines.push_back((it == newestFirst.rbegin() ? "" : ",") + elementText(*it));
    std::string().swap(it->Text);
  }
  return lines;
}

}  // namespace

std::size_t messageCost(std::string_view text) {
  // The record with its three identifiers, and the fixed text of its reply element.
  constexpr std::size_t kPerMessage = 256;
  return jsonEscapedSize(text) + kPerMessage;
}

TChatApp::TChatApp(std::string baseDir, std::shared_ptr<const Clock> clock)
    : baseDir_(std::move(baseDir)), clock_(std::move(clock)) {}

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
  state_.Messages.load(baseDir_);
  for (const TMessageRec& m : state_.Messages.Items) state_.MessageBytes += messageCost(m.Text);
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
                                   std::int64_t requestTime, const THistoryPage& page) {
  // Only the query, which marks, runs under the lock; the copies it returns are escaped and
  // written after, while other requests go on.
  TMessageRecArray list;
  {
    std::lock_guard lock(mutex_);
    list = state_.Messages.getHistory(own, contact, page);
  }
  if (!list.empty()) delivered_.notify_all();
  TLineList lines = messageLines(list);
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
  {
    std::lock_guard lock(mutex_);
    list = state_.Messages.getNewMessages(own);
  }
  if (!list.empty()) delivered_.notify_all();
  TLineList lines = messageLines(list);
  lines.emplace_back("]}");
  return lines;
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
