// The message file: the input becomes database/messages and is loaded, then queried. A read
// failure or a bad number line is the expected error; every loaded record keeps its fields'
// bounds, and the queries keep theirs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/errors.h"
#include "storage/db_messages.h"

using tilara::fuzz::check;
using tilara::fuzz::ScratchFolder;

namespace {

constexpr std::size_t kIdentifierCapacity = 32;
// Queries walk the whole store; a few users are enough to reach every branch.
constexpr std::size_t kQueriedRecords = 4;

bool holdsLineEnd(const std::string& text) {
  return text.find_first_of("\r\n\x1a") != std::string::npos;
}

void checkRecord(const tilara::TMessageRec& record) {
  check(record.MessageID.size() <= kIdentifierCapacity, "a message identifier past 32 bytes");
  check(record.Sender.size() <= kIdentifierCapacity, "a sender past 32 bytes");
  check(record.Recipient.size() <= kIdentifierCapacity, "a recipient past 32 bytes");
  check(!holdsLineEnd(record.MessageID) && !holdsLineEnd(record.Sender) &&
            !holdsLineEnd(record.Recipient) && !holdsLineEnd(record.Text),
        "a field holds a line end or an end-of-file byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ScratchFolder::write("database/messages", tilara::fuzz::asText(data, size));
  tilara::TMessagesDB messages;
  try {
    messages.load(ScratchFolder::base());
  } catch (const tilara::EInOutError&) {
    return 0;
  }
  // Every record takes at least one byte of the file.
  check(messages.Items.size() <= size, "more records than bytes");
  for (std::size_t i = 0; i < messages.Items.size(); ++i) {
    checkRecord(messages.Items[i]);
    const int found = messages.indexOfMessage(messages.Items[i].MessageID);
    check(found >= 0 && static_cast<std::size_t>(found) <= i, "a message not found by its id");
  }

  for (std::size_t i = 0; i < messages.Items.size() && i < kQueriedRecords; ++i) {
    const std::string sender = messages.Items[i].Sender;
    const std::string recipient = messages.Items[i].Recipient;
    const tilara::TMessageRecArray history = messages.getHistory(sender, recipient);
    check(history.size() <= 10, "a history of more than 10 messages");
    for (const tilara::TMessageRec& m : history) {
      check((m.Sender == sender && m.Recipient == recipient) ||
                (m.Sender == recipient && m.Recipient == sender),
            "a history message of another pair");
    }
    for (const tilara::TMessageRec& m : messages.getNewMessages(recipient)) {
      check(m.Recipient == recipient, "a new message to someone else");
    }
    check(messages.getNewMessages(recipient).empty(), "new messages twice in a row");
  }
  return 0;
}
