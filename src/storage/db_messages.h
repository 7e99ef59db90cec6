// The message store: every message in memory, loaded from the read-only database/messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace tilara {

struct TMessageRec {
  std::int64_t When = 0;  // currentTimestamp units
  std::string Text;
  std::uint8_t MsgType = 0;
  std::string Sender;     // at most 32 bytes
  std::string Recipient;  // at most 32 bytes
  std::string MessageID;  // at most 32 bytes
  bool Delivered = false;
};

using TMessageRecArray = std::vector<TMessageRec>;

// Which part of a pair's history a query returns: the `limit` newest messages sent before the time
// `before`. The defaults give the plain history: the 10 newest of all.
struct THistoryPage {
  static constexpr std::size_t kDefaultLimit = 10;
  static constexpr std::size_t kMaxLimit = 100;
  std::int64_t before = std::numeric_limits<std::int64_t>::max();
  std::size_t limit = kDefaultLimit;
};

struct TMessagesDB {
  // In order of arrival. Only the store's operations add or remove records; others may read them
  // and set Delivered, but never clear it or change a Recipient.
  TMessageRecArray Items;

  struct Added {
    int index;
    std::string messageID;
  };

  void clear();
  // Rebuilds the array from `baseDir` + "database/messages" (seven lines a record); a missing
  // file gives an empty store. Throws EInOutError on a read failure or a bad number line.
  void load(const std::string& baseDir);
  Added addMessage(std::int64_t when, const std::string& sender, const std::string& recipient,
                   std::uint8_t msgType, const std::string& text);
  // At most page.limit messages between `own` and `contact` sent before page.before, newest
  // first. Those addressed to `own`, the user who asks, are marked delivered; the others stay new
  // for their recipient.
  TMessageRecArray getHistory(const std::string& own, const std::string& contact,
                              const THistoryPage& page = {});
  // Every undelivered message to `user`, newest first; each is marked delivered. Costs as much as
  // the messages it returns, whatever the size of the store.
  TMessageRecArray getNewMessages(const std::string& user);
  [[nodiscard]] int indexOfMessage(const std::string& messageID) const;

 private:
  void noteUndelivered(std::size_t index);

  // Recipient -> indexes into Items, oldest first, of the messages to that recipient that were
  // undelivered when they joined the store. A message delivered since (by a history reply, or
  // from outside) stays listed until the recipient's next getNewMessages skips and drops it.
  std::unordered_map<std::string, std::vector<std::size_t>> undelivered_;
};

}  // namespace tilara
