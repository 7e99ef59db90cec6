// The message store: every message in memory, loaded from the read-only database/messages.
#pragma once

#include <cstdint>
#include <string>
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

struct TMessagesDB {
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
  // At most 10 messages between a and b, newest first; each stored one is marked delivered.
  TMessageRecArray getHistory(const std::string& a, const std::string& b);
  // Undelivered messages to `user` back to the newest delivered one, newest first; marked.
  TMessageRecArray getNewMessages(const std::string& user);
  [[nodiscard]] int indexOfMessage(const std::string& messageID) const;
};

}  // namespace tilara
