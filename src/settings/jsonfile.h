// The commented JSON files of the config folder: line reading, parsing, and the value
// conversions that both the server configuration and the user directory use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tilara {

// The JSON text of `fileName`: every line that is neither empty nor begins with "//" in its first
// two columns, each followed by CR LF. CR LF, LF and a lone CR all end a line.
// Throws EInOutError naming the file when it cannot be opened or read.
[[nodiscard]] std::string readJSONLines(const std::string& fileName);
// The same for a file's content already in memory.
[[nodiscard]] std::string jsonLinesOf(std::string_view bytes);

// One parsed configuration document. Every read takes the key's value through the conversions
// below; an unusable value throws EConvertError naming the file and the key.
//
// Conversions by the kind a key expects:
//   text:    a string as it is; a number as its decimal text; true/false as "true"/"false".
//   integer: a whole number within 32 bits; a string of an optional '-' and decimal digits
//            within 32 bits; true/false as 1/0.
//   boolean: true/false; a number, true when not zero; the strings "true" and "false" in any
//            letter case.
// null, an array or an object where a single value is expected never converts.
class TJSONFile {
 public:
  // Reads and parses `fileName`. Throws EInOutError when it cannot be read, EJSONParseError when
  // the text is not JSON or is not one JSON object (an empty text included).
  explicit TJSONFile(std::string fileName);
  // Parses `jsonText` (as readJSONLines gives it); `fileName` only names it in error messages.
  TJSONFile(std::string fileName, const std::string& jsonText);

  // The top-level member `key`, or `fallback` when the document has no such member.
  [[nodiscard]] std::string text(std::string_view key, std::string fallback) const;
  [[nodiscard]] std::int32_t int32(std::string_view key, std::int32_t fallback) const;
  [[nodiscard]] bool boolean(std::string_view key, bool fallback) const;

  // Number of elements of the top-level array `arrayKey`: 0 when it is absent; EConvertError
  // when it is not an array.
  [[nodiscard]] std::size_t count(std::string_view arrayKey) const;

  // Member `key` of element `index` (below count(arrayKey)) of the array `arrayKey`; empty text
  // or false when the element lacks it. An element that is not an object throws EConvertError.
  [[nodiscard]] std::string text(std::string_view arrayKey, std::size_t index,
                                 std::string_view key) const;
  [[nodiscard]] bool boolean(std::string_view arrayKey, std::size_t index,
                             std::string_view key) const;

 private:
  // The value at top-level `key`, or nullptr.
  [[nodiscard]] const nlohmann::json* find(std::string_view key) const;
  // The value of member `key` of element `index` of `arrayKey`, or nullptr; `where` receives the
  // path that error messages name.
  [[nodiscard]] const nlohmann::json* find(std::string_view arrayKey, std::size_t index,
                                           std::string_view key, std::string& where) const;

  [[nodiscard]] std::string toText(const nlohmann::json& value, std::string_view where) const;
  [[nodiscard]] std::int32_t toInt32(const nlohmann::json& value, std::string_view where) const;
  [[nodiscard]] bool toBoolean(const nlohmann::json& value, std::string_view where) const;
  [[noreturn]] void conversionFailed(const nlohmann::json& value, std::string_view where,
                                     std::string_view wanted) const;

  std::string fileName_;
  nlohmann::json document_;
};

}  // namespace tilara
