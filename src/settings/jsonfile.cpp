// Line reading, parsing and value conversions for the commented JSON files of the config folder.
#include "settings/jsonfile.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/errors.h"
#include "platform/fileio.h"

namespace tilara {

namespace {

// What the error message says a value was.
std::string describe(const nlohmann::json& value) {
  // Arrays and objects are named by kind alone, so their contents never reach the message; numbers
  // and booleans fall through to dump().
  if (value.is_null()) return "null";
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  if (value.is_string()) return "the text \"" + value.get<std::string>() + "\"";
  return "the value " + value.dump();
}

// `lowerCase` has to be in lower case already, as only `text` is folded: "TRUE" matches "true",
// but nothing matches "True" passed as the second argument. Bytes outside A-Z are compared as they
// are, whatever the locale.
bool equalsFoldingAscii(std::string_view text, std::string_view lowerCase) {
  if (text.size() != lowerCase.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerCase[i]) return false;
  }
  return true;
}

// A decimal integer of an optional '-' and digits only (no '+', blanks or hex), within 32 bits.
bool parseDecimalInt32(std::string_view text, std::int32_t& out) {
  const char* const end = text.data() + text.size();
  // from_chars stops at the first character it cannot use, so "12a" parses as 12 with `stop` on
  // the 'a'; the test against `end` turns that down. Empty text and "2147483648" fail through
  // `error`.
  const auto [stop, error] = std::from_chars(text.data(), end, out);
  return error == std::errc() && stop == end;
}

}  // namespace

std::string readJSONLines(const std::string& fileName) {
  const std::optional<std::string> found = readWholeFile(fileName);
  if (!found) throw EInOutError("cannot open " + fileName + ": no such file");
  return jsonLinesOf(*found);
}

// Only a "//" in the first two columns drops a line; an indented one stays and makes the parser
// throw. "{\n//x\n}" becomes "{\r\n}\r\n".
std::string jsonLinesOf(std::string_view bytes) {
  std::string text;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", pos);
    // A last line without a terminator ends at the end of the bytes; `pos` then passes the size
    // and the loop stops.
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line(bytes.data() + pos, end - pos);
    if (!line.empty() && !line.starts_with("//")) {
      text += line;
      text += "\r\n";
    }
    pos = end + 1;
    // CR LF counts as one line end: in "a\r\nb" `end` is 1 and `pos` moves from 2 to 3, the 'b'.
    if (end < bytes.size() && bytes[end] == '\r' && pos < bytes.size() && bytes[pos] == '\n') {
      ++pos;
    }
  }
  return text;
}

// `fileName` is copied, not moved: the order in which the two arguments are evaluated is
// unspecified, so a move could empty it before readJSONLines uses it.
TJSONFile::TJSONFile(std::string fileName) : TJSONFile(fileName, readJSONLines(fileName)) {}

TJSONFile::TJSONFile(std::string fileName, const std::string& text)
    : fileName_(std::move(fileName)) {
  try {
    document_ = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Also a number too large for a double, which the library reports as out of range.
    throw EJSONParseError(fileName_ + ": invalid JSON: " + e.what());
  }
  // Every key is looked up in one top-level object; anything else cannot hold the settings.
  if (!document_.is_object()) {
    throw EJSONParseError(fileName_ + ": the JSON text is not an object");
  }
}

const nlohmann::json* TJSONFile::find(std::string_view key) const {
  const auto it = document_.find(key);
  // The pointer leads into `document_` and lives no longer than this object. A member that holds
  // null is found too, so it fails its conversion instead of giving the fallback.
  return it == document_.end() ? nullptr : &*it;
}

const nlohmann::json* TJSONFile::find(std::string_view arrayKey, std::size_t index,
                                      std::string_view key, std::string& where) const {
  where = std::string(arrayKey) + "[" + std::to_string(index) + "]";
  // at() throws the library's own exception, not EConvertError, for a missing array or an index
  // past its end, so callers check count() first.
  const nlohmann::json& element = document_.at(arrayKey).at(index);
  // At this point `where` names just the element, such as "Users[2]"; the member is added
  // afterwards, giving "Users[2].UID".
  if (!element.is_object()) conversionFailed(element, where, "an object");
  where += ".";
  where += key;
  const auto it = element.find(key);
  return it == element.end() ? nullptr : &*it;
}

std::string TJSONFile::text(std::string_view key, std::string fallback) const {
  const nlohmann::json* value = find(key);
  return value ? toText(*value, key) : std::move(fallback);
}

std::int32_t TJSONFile::int32(std::string_view key, std::int32_t fallback) const {
  const nlohmann::json* value = find(key);
  return value ? toInt32(*value, key) : fallback;
}

bool TJSONFile::boolean(std::string_view key, bool fallback) const {
  const nlohmann::json* value = find(key);
  return value ? toBoolean(*value, key) : fallback;
}

std::size_t TJSONFile::count(std::string_view arrayKey) const {
  const nlohmann::json* value = find(arrayKey);
  // An absent array counts as empty, whereas an explicit null goes on to the next check and
  // throws.
  if (!value) return 0;
  if (!value->is_array()) conversionFailed(*value, arrayKey, "an array");
  return value->size();
}

std::string TJSONFile::text(std::string_view arrayKey, std::size_t index,
                            std::string_view key) const {
  std::string where;
  const nlohmann::json* value = find(arrayKey, index, key, where);
  return value ? toText(*value, where) : std::string();
}

bool TJSONFile::boolean(std::string_view arrayKey, std::size_t index, std::string_view key) const {
  std::string where;
  const nlohmann::json* value = find(arrayKey, index, key, where);
  return value ? toBoolean(*value, where) : false;
}

std::string TJSONFile::toText(const nlohmann::json& value, std::string_view where) const {
  if (value.is_string()) return value.get<std::string>();
  // dump() gives the decimal text of a number and "true"/"false" for a boolean.
  if (value.is_number() || value.is_boolean()) return value.dump();
  conversionFailed(value, where, "text");
}

std::int32_t TJSONFile::toInt32(const nlohmann::json& value, std::string_view where) const {
  using Limits = std::numeric_limits<std::int32_t>;
  // Unsigned has to be tested first, because is_number_integer() is true for unsigned values as
  // well: 18446744073709551615 read as int64 would wrap to -1 and pass the range check. A number
  // out of range leaves the chain and reaches conversionFailed.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(Limits::max()))
      return static_cast<std::int32_t>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= Limits::min() && number <= Limits::max())
      return static_cast<std::int32_t>(number);
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    // 1e3 and 3.0 are accepted, 3.5 and 3e9 are not. The range is checked before the cast, since
    // casting a double that does not fit is undefined behaviour.
    if (std::trunc(number) == number && number >= Limits::min() && number <= Limits::max()) {
      return static_cast<std::int32_t>(number);
    }
  } else if (value.is_string()) {
    std::int32_t result = 0;
    if (parseDecimalInt32(value.get_ref<const std::string&>(), result)) return result;
  } else if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  conversionFailed(value, where, "a 32-bit integer");
}

bool TJSONFile::toBoolean(const nlohmann::json& value, std::string_view where) const {
  if (value.is_boolean()) return value.get<bool>();
  // The number 1 is true, but the string "1" matches neither word below and throws.
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (equalsFoldingAscii(text, "true")) return true;
    if (equalsFoldingAscii(text, "false")) return false;
  }
  conversionFailed(value, where, "a boolean");
}

void TJSONFile::conversionFailed(const nlohmann::json& value, std::string_view where,
                                 std::string_view wanted) const {
  // A null Login in the first entry reads: file name, then "Users[0].Login: null does not convert
  // to text".
  const std::string message = fileName_ + ": " + std::string(where) + ": " + describe(value) +
                              " does not convert to " + std::string(wanted);
  throw EConvertError(message);
}

}  // namespace tilara
