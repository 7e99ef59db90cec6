// The chat API routes of the dispatcher: contacts, history, new messages and transmit.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "chat/jsontext.h"
#include "http/textutils.h"
#include "platform/errors.h"
#include "server/debuglog.h"
#include "server/httpexchange.h"

namespace tilara {

namespace {

constexpr int kLowestMessageType = 0;
constexpr int kHighestMessageType = 9;

// msgType as a strict decimal integer: an optional sign and at least one digit, nothing else. No
// blanks and no hexadecimal forms ("$1F", "0x1F") are read. Magnitudes beyond the valid types are
// capped, so a huge number reads as out of range instead of wrapping into it. nullopt: the text is
// no integer at all.
std::optional<int> parseMessageType(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value <= kHighestMessageType) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// The first query parameter of that name, or nullptr when there is none (an empty value counts).
const std::string* findParam(const std::vector<TPOSTDataRec>& params, std::string_view name) {
  for (const auto& p : params) {
    if (p.Name == name) return &p.Value;
  }
  return nullptr;
}

// The optional "before" and "limit" of GET /history; nullopt when one of them is present but not
// a decimal integer, or "limit" lies outside 1 to THistoryPage::kMaxLimit.
std::optional<THistoryPage> historyPage(const std::vector<TPOSTDataRec>& params) {
  THistoryPage page;
  if (const std::string* before = findParam(params, "before")) {
    const auto value = parseDecimal(*before);
    if (!value) return std::nullopt;
    page.before = *value;
  }
  if (const std::string* limit = findParam(params, "limit")) {
    const auto value = parseDecimal(*limit);
    if (!value || *value < 1 || *value > static_cast<std::int64_t>(THistoryPage::kMaxLimit)) {
      return std::nullopt;
    }
    page.limit = static_cast<std::size_t>(*value);
  }
  return page;
}

constexpr int kLongestPollWaitSeconds = 30;
// How often a waiting poll looks whether its client is still there, and stamps its user's last
// activity (a user with a waiting poll stays online: well within the ten seconds of the rule).
constexpr auto kClientCheckInterval = std::chrono::seconds(1);

// The waiting poll's "wait": whole seconds from 1 to 30; 0 (the plain poll) for anything else.
int pollWaitSeconds(const std::vector<TPOSTDataRec>& params) {
  const std::string* wait = findParam(params, "wait");
  if (wait == nullptr) return 0;
  const auto value = parseDecimal(*wait);
  if (!value || *value < 1 || *value > kLongestPollWaitSeconds) return 0;
  return static_cast<int>(*value);
}

// One contact in the JSON writer's spaced object style.
std::string contactObject(const TUserDBRec& user, bool online) {
  return "{ \"uid\" : " + jsonString(user.UID) +
         ", \"displayName\" : " + jsonString(user.DisplayName) +
         ", \"online\" : " + (online ? "true" : "false") + " }";
}

}  // namespace

int THttpExchange::contacts(const TRequestContext& request) {
  // One holding of the lock, so the list shows one consistent state of the directory.
  const TLineList lines = app_.withLock([&](const TChatApp::TState& state) {
    const int own = state.Users.indexOfUID(request.sessionUID);
    if (own == -1) throw EInOutError("the session user left the directory during the request");
    const TUserDBRec& me = state.Users.Entries[static_cast<std::size_t>(own)];
    int quotes = 0;
    TLineList list{"{\"code\": 0, \"current\": {\"UID\": \"" + me.UID + "\", \"displayName\": \"" +
                   replaceAll(me.DisplayName, "\"", "\\\"", quotes) + "\"}, \"data\": ["};
    const auto& users = state.Users.Entries;
    for (std::size_t i = 0; i < users.size(); ++i) {
      if (static_cast<int>(i) == own) continue;
      const bool online = isOnline(users[i].LastActivity, request.currentTimestamp);
      list.push_back((list.size() > 1 ? "," : "") + contactObject(users[i], online));
    }
    list.emplace_back("]}");
    return list;
  });
  writeDebugLog("GET /contacts ended");
  return jsonReply(lines);
}

int THttpExchange::history(const TRequestContext& request) {
  const std::optional<THistoryPage> page = historyPage(GETParams);
  if (!page) {
    writeDebugLog("GET /history refused: before or limit is not valid");
    return 400;
  }
  return jsonBody(app_.getHistoryBody(request.sessionUID, getGETParam("contact"),
                                      request.currentTimestamp, *page, replyForm(request)));
}

int THttpExchange::newMessages(const TRequestContext& request) {
  const TReplyForm form = replyForm(request);
  const std::string_view nothing = TChatApp::noNewMessagesBody(form.marks);
  std::string body = app_.getNewMessagesBody(request.sessionUID, form);
  const int wait = pollWaitSeconds(GETParams);
  if (wait > 0 && body == nothing) {
    if (Parkable) {
      // The connection waits on its loop, with the empty reply in place.
      Pending.kind = TPending::TKind::Messages;
      Pending.seconds = wait;
      Pending.uid = request.sessionUID;
      Pending.session = request.sessionID;
      Pending.marks = form.marks;
    } else {
      body = waitForMessages(request, wait);
    }
  }
  return jsonBody(std::move(body));
}

std::string THttpExchange::waitForMessages(const TRequestContext& request, int seconds) {
  const TReplyForm form = replyForm(request);
  const std::string_view nothing = TChatApp::noNewMessagesBody(form.marks);
  using std::chrono::steady_clock;
  struct TSignal {
    std::mutex mutex;
    std::condition_variable woken;
    std::optional<TWaiters::TReason> reason;  // guarded by mutex
  };
  const auto signal = std::make_shared<TSignal>();
  const auto deadline = steady_clock::now() + std::chrono::seconds(seconds);
  TWaiters& waiters = app_.pollWaiters();
  for (;;) {
    {
      const std::lock_guard lock(signal->mutex);
      signal->reason.reset();
    }
    const std::uint64_t id =
        waiters.add(request.sessionUID, request.sessionID, [signal](TWaiters::TReason r) {
          const std::lock_guard lock(signal->mutex);
          signal->reason = r;
          signal->woken.notify_all();
        });
    // A message stored after the first look and before the waiter was there woke nobody.
    std::string body = app_.getNewMessagesBody(request.sessionUID, form);
    if (body != nothing) {
      (void)waiters.remove(id);
      return body;
    }
    const auto clientGone = [this] { return ClientGone && ClientGone(); };
    std::unique_lock lock(signal->mutex);
    while (!signal->reason) {
      const auto now = steady_clock::now();
      if (now >= deadline) break;
      signal->woken.wait_until(lock, std::min(deadline, now + kClientCheckInterval));
      if (signal->reason) break;
      lock.unlock();
      // Keeps the user online while the poll waits; a session closed meanwhile, or a client
      // that has gone, ends the wait.
      const bool open = !clientGone() && app_.getUserIndexBySession(request.sessionID) != -1;
      lock.lock();
      if (!open) break;
    }
    const std::optional<TWaiters::TReason> reason = signal->reason;
    lock.unlock();
    if (!reason && waiters.remove(id)) return std::string(nothing);
    // Woken (perhaps just as its time ran out): only a message is looked for.
    if (reason && *reason != TWaiters::TReason::Message) {
      return std::string(nothing);
    }
    if (!reason) {
      // remove() failed: a wake is on its way; wait for it to learn why.
      lock.lock();
      signal->woken.wait(lock, [&] { return signal->reason.has_value(); });
      const bool message = *signal->reason == TWaiters::TReason::Message;
      lock.unlock();
      if (!message) return std::string(nothing);
    }
    // A client that has gone (a reloaded page) must not take the message from its successor.
    if (clientGone()) return std::string(nothing);
    body = app_.getNewMessagesBody(request.sessionUID, form);
    // Another session of the user may have taken it: wait on while time is left.
    if (body != nothing || steady_clock::now() >= deadline) return body;
  }
}

TReplyForm THttpExchange::replyForm(const TRequestContext& request) {
  const std::string* marks = findParam(GETParams, "marks");
  return {request.sessionID, marks != nullptr && *marks == "1",
          Parkable ? &JournalTicket : nullptr};
}

int THttpExchange::markRead(const TRequestContext& request) {
  const std::string contact = getPOSTParam("target");
  if (contact.empty()) return 404;
  (void)app_.markRead(request.sessionUID, contact, getPOSTParam("msgData"),
                      Parkable ? &JournalTicket : nullptr);
  return jsonReply(
      {"{\"code\": 0, \"timestamp\": " + std::to_string(request.currentTimestamp) + "}"});
}

int THttpExchange::transmit(const TRequestContext& request) {
  const std::string type = getPOSTParam("type");
  if (type == "markread") return markRead(request);
  const bool synchronous = type == "synctransmit";
  if (!synchronous && type != "asynctransmit") return 404;

  const std::string target = getPOSTParam("target");
  const std::string msgTypeText = getPOSTParam("msgType");
  const std::optional<int> msgType = parseMessageType(msgTypeText);
  std::string msgData = getPOSTParam("msgData");
  // Measured before the lock: a long text is scanned once, while nobody waits for it.
  const std::size_t cost = messageCost(msgData);
  const auto maxData = static_cast<std::size_t>(std::max(Config.MaxMessageDataSize, 0));
  const auto maxStore = static_cast<std::size_t>(std::max(Config.MaxMessageStoreSize, 0));

  // Every check runs before the message is stored, all under one holding of the lock, so a refused
  // or abandoned transmit leaves the store as it was. What is stored stays: a message that does
  // not fit is refused whole and said so, never dropped later.
  enum class Outcome {
    stored,
    noSuchTarget,
    targetOffline,
    typeOutOfRange,
    tooLong,
    storeFull,
    senderShareFull,
    tooFast
  };
  TMessagesDB::Added added{-1, {}};
  std::uint64_t ticket = 0;
  const Outcome outcome = app_.withLock([&](TChatApp::TState& state) {
    const int recipient = state.Users.indexOfUID(target);
    if (recipient == -1) return Outcome::noSuchTarget;
    // The synchronous form refuses an offline recipient before it looks at the message.
    if (synchronous &&
        !isOnline(state.Users.Entries[static_cast<std::size_t>(recipient)].LastActivity,
                  request.currentTimestamp)) {
      return Outcome::targetOffline;
    }
    if (!msgType) throw EConvertError("msgType is not an integer: " + msgTypeText);
    if (*msgType < kLowestMessageType || *msgType > kHighestMessageType) {
      return Outcome::typeOutOfRange;
    }
    if (msgData.size() > maxData) return Outcome::tooLong;
    if (state.MessageBytes + cost > maxStore) return Outcome::storeFull;
    // One sender's flood stops that sender only.
    if (!state.withinSenderShare(request.sessionUID, cost)) return Outcome::senderShareFull;
    if (!state.takeSendAllowance(request.sessionUID, request.currentTimestamp)) {
      return Outcome::tooFast;
    }
    added =
        state.Messages.addMessage(request.currentTimestamp, request.sessionUID, target,
                                  static_cast<std::uint8_t>(*msgType), msgData, request.sessionID);
    state.MessageBytes += cost;
    ticket = state.Messages.lastTicket();
    return Outcome::stored;
  });

  const std::string timestamp = std::to_string(request.currentTimestamp);
  switch (outcome) {
    case Outcome::noSuchTarget:
      return 404;
    case Outcome::typeOutOfRange:
      return 400;
    case Outcome::targetOffline:
      return jsonReply({"{\"code\": 2, \"timestamp\": " + timestamp +
                        ", \"message\": \"Пользователь оффлайн. Синхронная передача данных "
                        "невозможна.\"}"});
    case Outcome::tooLong:
      return jsonReply({"{\"code\": 3, \"timestamp\": " + timestamp +
                        ", \"message\": \"Сообщение слишком длинное и не отправлено: не больше " +
                        std::to_string(maxData) + " байт.\"}"});
    case Outcome::storeFull:
      return jsonReply({"{\"code\": 4, \"timestamp\": " + timestamp +
                        ", \"message\": \"Хранилище сообщений на сервере заполнено, сообщение не "
                        "отправлено.\"}"});
    case Outcome::senderShareFull:
      writeDebugLog("POST /chat refused: the sender's share of the message store is full");
      return jsonReply({"{\"code\": 5, \"timestamp\": " + timestamp +
                        ", \"message\": \"Слишком много ваших сообщений ещё не доставлено, "
                        "сообщение не отправлено.\"}"});
    case Outcome::tooFast:
      writeDebugLog("POST /chat refused: the sender sends too fast");
      return jsonReply({"{\"code\": 6, \"timestamp\": " + timestamp +
                        ", \"message\": \"Слишком много сообщений подряд, сообщение не "
                        "отправлено. Подождите немного.\"}"});
    case Outcome::stored:
      break;
  }
  // Group commit: this message reaches the disk with whatever else was queued meanwhile, and the
  // sender hears "stored" only after that (on a loop the connection holds its reply until then). A
  // journal that cannot write keeps the message in memory only, where a restart loses it: the
  // sender is then told so with the store's refusal, not "stored".
  const std::string notKept = "{\"code\": 4, \"timestamp\": " + timestamp +
                              ", \"message\": \"Сервер не смог сохранить сообщение на диске, "
                              "доставка не гарантирована.\"}";
  if (Parkable) {
    JournalTicket = std::max(JournalTicket, ticket);
    JournalFailureBody = notKept + "\r\n";
  } else if (!app_.waitForJournal(ticket)) {
    return jsonReply({notKept});
  }
  // The recipient's waiting polls answer now, and so do those of the sender's other devices, which
  // show the message in their conversation (a poll that does not ask for marks waits on).
  app_.pollWaiters().wake(target);
  if (target != request.sessionUID) app_.pollWaiters().wake(request.sessionUID);
  // The wait holds no lock, so the recipient's poll can mark the message delivered meanwhile.
  if (synchronous && Parkable) {
    // The connection holds the reply on its loop until the message is delivered.
    Pending.kind = TPending::TKind::Delivery;
    Pending.messageID = added.messageID;
    Pending.index = added.index;
  } else if (synchronous) {
    app_.waitForDelivery(added.messageID, added.index);
  }
  // The reply says the message was stored, not that it was read; its time is the request's.
  return jsonReply(
      {"{\"code\": 0, \"timestamp\": " + timestamp + ", \"uid\": \"" + added.messageID + "\"}"});
}

}  // namespace tilara
