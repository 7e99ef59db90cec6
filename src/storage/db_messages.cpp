// The messages of a run in memory, loaded from the seven-line records of database/messages.
#include "storage/db_messages.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string_view>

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
  undelivered_.clear();
}

void TMessagesDB::noteUndelivered(std::size_t index) {
  const TMessageRec& rec = Items[index];
  if (!rec.Delivered) undelivered_[rec.Recipient].push_back(index);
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
    Items.push_back(std::move(rec));
    noteUndelivered(Items.size() - 1);
  }
}

TMessagesDB::Added TMessagesDB::addMessage(std::int64_t when, const std::string& sender,
                                           const std::string& recipient, std::uint8_t msgType,
                                           const std::string& text) {
  Added added{static_cast<int>(Items.size()), randomHexID()};
  TMessageRec rec;
  rec.MessageID = cut(added.messageID);
  rec.Text = text;
  rec.MsgType = msgType;
  rec.When = when;
  rec.Delivered = false;
  rec.Sender = cut(sender);
  rec.Recipient = cut(recipient);
  Items.push_back(std::move(rec));
  noteUndelivered(Items.size() - 1);
  return added;
}

TMessageRecArray TMessagesDB::getHistory(const std::string& own, const std::string& contact,
                                         const THistoryPage& page) {
  TMessageRecArray result;
  for (auto it = Items.rbegin(); it != Items.rend() && result.size() < page.limit; ++it) {
    if (it->When >= page.before) continue;
    const bool toOwn = it->Sender == contact && it->Recipient == own;
    if (toOwn || (it->Sender == own && it->Recipient == contact)) {
      result.push_back(*it);
      // Reading the history receives only what was sent to the reader: a sender's look must not
      // take a message or a call offer away from its recipient's new messages.
      if (toOwn) it->Delivered = true;
    }
  }
  return result;
}

TMessageRecArray TMessagesDB::getNewMessages(const std::string& user) {
  TMessageRecArray result;
  const auto listed = undelivered_.find(user);
  if (listed == undelivered_.end()) return result;
  const std::vector<std::size_t> indexes = std::move(listed->second);
  undelivered_.erase(listed);
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
    TMessageRec& rec = Items[*it];
    if (rec.Delivered) continue;
    result.push_back(rec);
    rec.Delivered = true;
  }
  return result;
}

int TMessagesDB::indexOfMessage(const std::string& messageID) const {
  const auto it = std::find_if(Items.begin(), Items.end(),
                               [&](const TMessageRec& rec) { return rec.MessageID == messageID; });
  return it == Items.end() ? -1 : static_cast<int>(it - Items.begin());
}

}  // namespace tilara
