// Edits config/users.json as text. The file is first loaded exactly as the server loads it, so an
// edit is refused for a file that the server would refuse; a small scanner then finds where each
// entry and member lies in the original bytes (whole-line "//" comments are skipped as the
// loader drops them), and an edit splices only those bytes.
#include "settings/userseditor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/errors.h"
#include "settings/jsonfile.h"

namespace tilara {
namespace {

bool isLineStart(std::string_view text, std::size_t pos) {
  return pos == 0 || text[pos - 1] == '\n' || text[pos - 1] == '\r';
}

std::size_t lineStart(std::string_view text, std::size_t pos) {
  while (!isLineStart(text, pos)) --pos;
  return pos;
}

// The end of the line holding `pos`, before its terminator.
std::size_t lineEnd(std::string_view text, std::size_t pos) {
  const std::size_t end = text.find_first_of("\r\n", pos);
  return end == std::string_view::npos ? text.size() : end;
}

// Past the terminator that begins at `pos` (CR LF, LF or CR).
std::size_t pastTerminator(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos;
  if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') return pos + 2;
  return pos + 1;
}

bool isCommentLine(std::string_view text, std::size_t start) {
  return text.substr(start).starts_with("//");
}

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// A recursive-descent walk over text that already parsed as JSON, so it only has to find where
// things are, not to judge them.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Skips blanks, line ends and whole comment lines.
  void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (isLineStart(text_, pos_) && isCommentLine(text_, pos_)) {
        pos_ = lineEnd(text_, pos_);
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  char peek() {
    skipSpace();
    if (pos_ >= text_.size()) throw EJSONParseError("unexpected end of the JSON text");
    return text_[pos_];
  }

  void expect(char c) {
    if (peek() != c) throw EJSONParseError(std::string("expected '") + c + "'");
    ++pos_;
  }

  // The decoded string at the current position.
  std::string string() {
    const std::size_t begin = pos_;
    skipString();
    return nlohmann::json::parse(text_.substr(begin, pos_ - begin)).get<std::string>();
  }

  // Skips any value and returns where it lies.
  std::pair<std::size_t, std::size_t> value() {
    const char c = peek();
    const std::size_t begin = pos_;
    if (c == '"') {
      skipString();
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      if (peek() == close) {
        ++pos_;
      } else {
        for (;;) {
          if (c == '{') {
            peek();
            skipString();
            expect(':');
          }
          value();
          if (peek() == ',') {
            ++pos_;
            continue;
          }
          expect(close);
          break;
        }
      }
    } else {
      while (pos_ < text_.size() &&
             std::string_view(",]} \t\r\n").find(text_[pos_]) == std::string_view::npos) {
        ++pos_;
      }
    }
    return {begin, pos_};
  }

  std::size_t pos() const { return pos_; }
  void setPos(std::size_t pos) { pos_ = pos; }

 private:
  void skipString() {
    ++pos_;  // the opening quote
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string jsonString(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false);
}

// The text before `pos` on its line when it is only blanks, else empty text.
std::string indentBefore(std::string_view text, std::size_t pos) {
  const std::size_t start = lineStart(text, pos);
  const std::string_view before = text.substr(start, pos - start);
  return isBlank(before) ? std::string(before) : std::string();
}

}  // namespace

TUsersFileEditor::TUsersFileEditor(std::string fileName, std::string content)
    : fileName_(std::move(fileName)), text_(std::move(content)) {
  parse();
}

void TUsersFileEditor::parse() {
  const TJSONFile file(fileName_, jsonLinesOf(text_));
  users_.load(file);
  layout_ = scan();
  if (layout_.elements.size() != users_.Entries.size()) {
    throw EJSONParseError(fileName_ + ": the user list could not be located in the text");
  }
}

TUsersFileEditor::Layout TUsersFileEditor::scan() const {
  Scanner scanner(text_);
  Layout layout;
  bool found = false;
  scanner.expect('{');
  if (scanner.peek() != '}') {
    for (;;) {
      scanner.peek();
      const std::string key = scanner.string();
      scanner.expect(':');
      // A repeated key: the parser keeps the last one, so the last one is the one to edit.
      if (key == "Users") {
        if (scanner.peek() != '[') {
          throw EConvertError(fileName_ + ": Users is not an array");
        }
        found = true;
        layout = Layout{};
        layout.users.begin = scanner.pos();
        scanner.setPos(scanner.pos() + 1);
        while (scanner.peek() != ']') {
          Element element;
          element.span.begin = scanner.pos();
          if (scanner.peek() == '{') {
            scanner.setPos(scanner.pos() + 1);
            while (scanner.peek() != '}') {
              Member member;
              member.key = scanner.string();
              scanner.expect(':');
              const auto [begin, end] = scanner.value();
              member.value = {begin, end};
              element.members.push_back(std::move(member));
              if (scanner.peek() == ',') scanner.setPos(scanner.pos() + 1);
            }
            scanner.setPos(scanner.pos() + 1);
          } else {
            scanner.value();
          }
          element.span.end = scanner.pos();
          layout.elements.push_back(std::move(element));
          if (scanner.peek() == ',') scanner.setPos(scanner.pos() + 1);
        }
        layout.users.end = scanner.pos() + 1;
        scanner.setPos(layout.users.end);
      } else {
        scanner.value();
      }
      if (scanner.peek() != ',') break;
      scanner.expect(',');
    }
  }
  if (!found) throw EConvertError(fileName_ + ": there is no Users array to add users to");
  return layout;
}

int TUsersFileEditor::indexOfLogin(const std::string& login) const {
  const auto& entries = users_.Entries;
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const TUserDBRec& entry) { return entry.Login == login; });
  return it == entries.end() ? -1 : static_cast<int>(it - entries.begin());
}

void TUsersFileEditor::commit(std::string text) {
  std::swap(text, text_);
  try {
    parse();
  } catch (const std::exception& e) {
    text_ = std::move(text);
    parse();
    throw std::logic_error(std::string("the edited user list does not load: ") + e.what());
  }
}

void TUsersFileEditor::add(const TUserDBRec& user) {
  const std::string eol = text_.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const std::pair<const char*, const std::string*> members[] = {{"UID", &user.UID},
                                                                {"Login", &user.Login},
                                                                {"Password", &user.Password},
                                                                {"DisplayName", &user.DisplayName}};

  std::string indent;
  std::string memberIndent;  // empty: the whole entry on one line
  std::size_t at = 0;
  std::string text;
  if (layout_.elements.empty()) {
    // The first entry: one line, indented one step deeper than the line that opens the list.
    at = layout_.users.begin + 1;
    const std::size_t start = lineStart(text_, layout_.users.begin);
    indent = text_.substr(start, text_.find_first_not_of(" \t", start) - start) + "  ";
    text = eol + indent;
  } else {
    const Element& last = layout_.elements.back();
    at = last.span.end;
    indent = indentBefore(text_, last.span.begin);
    const std::string_view lastText =
        std::string_view(text_).substr(last.span.begin, last.span.end - last.span.begin);
    if (lastText.find_first_of("\r\n") != std::string_view::npos) {
      memberIndent = last.members.empty() ? std::string()
                                          : indentBefore(text_, last.members.front().value.begin);
      if (memberIndent.empty()) memberIndent = indent + "  ";
    }
    text = "," + eol + indent;
  }
  text += "{";
  for (std::size_t i = 0; i < std::size(members); ++i) {
    if (!memberIndent.empty()) {
      text += (i == 0 ? "" : ",") + eol + memberIndent;
    } else if (i > 0) {
      text += ", ";
    }
    text += jsonString(members[i].first) + ": " + jsonString(*members[i].second);
  }
  text += memberIndent.empty() ? "}" : eol + indent + "}";
  commit(text_.substr(0, at) + text + text_.substr(at));
}

void TUsersFileEditor::setMember(std::size_t index, std::string_view key,
                                 const std::string& value) {
  const Element& element = layout_.elements.at(index);
  const auto member = std::find_if(element.members.rbegin(), element.members.rend(),
                                   [&](const Member& m) { return m.key == key; });
  std::string text = text_;
  if (member != element.members.rend()) {
    text.replace(member->value.begin, member->value.end - member->value.begin, jsonString(value));
  } else if (!element.members.empty()) {
    text.insert(element.members.back().value.end,
                ", " + jsonString(std::string(key)) + ": " + jsonString(value));
  } else {
    text.insert(element.span.begin + 1, jsonString(std::string(key)) + ": " + jsonString(value));
  }
  commit(std::move(text));
}

void TUsersFileEditor::remove(std::size_t index) {
  const std::string_view text(text_);
  const Span span = layout_.elements.at(index).span;
  // The comma that separates this entry from a neighbour goes with it: the one after it when a
  // later entry follows, else the one before it.
  Span cut = span;
  if (index + 1 < layout_.elements.size()) {
    Scanner scanner(text);
    scanner.setPos(span.end);
    scanner.expect(',');
    cut.end = scanner.pos();
    while (cut.end < text.size() && (text[cut.end] == ' ' || text[cut.end] == '\t')) ++cut.end;
  } else if (index > 0) {
    Scanner scanner(text);
    scanner.setPos(layout_.elements[index - 1].span.end);
    scanner.skipSpace();
    cut.begin = scanner.pos();
  }
  // Line by line: a line that loses bytes and keeps nothing but blanks goes whole; comment lines
  // always stay.
  std::string result;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = lineEnd(text, pos);
    const std::size_t next = pastTerminator(text, end);
    const bool touched = pos < cut.end && next > cut.begin;
    if (!touched || isCommentLine(text, pos)) {
      result.append(text.substr(pos, next - pos));
    } else {
      std::string kept;
      for (std::size_t i = pos; i < end; ++i) {
        if (i < cut.begin || i >= cut.end) kept += text[i];
      }
      if (!isBlank(kept)) {
        result += kept;
        result.append(text.substr(end, next - end));
      }
    }
    pos = next;
  }
  commit(std::move(result));
}

}  // namespace tilara
