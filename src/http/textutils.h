// Text and time routines around HTTP: cookie dates, URL decoding, search and replace, cutting at a
// separator and the letter-case folding of header names and content types.
// (Random identifiers come from platform/platform.h, `randomHexID`.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tilara {

// "Mon, 03 Aug 2020 14:05:09 GMT". With `toUTC`, the value is first moved from local time to UTC
// by the offset that `clock` reports now.
[[nodiscard]] std::string httpDate(TDateTime value, bool toUTC, const Clock& clock);

// Percent escapes and '+' decoded; invalid UTF-8 in the result becomes '?'. Input ends at its
// first NUL. Throws EConvertError on a bad percent escape.
[[nodiscard]] std::string urlDecode(std::string_view text);

// 1-based position of `sub` in `text` at or after `start` (1 or more), or 0.
[[nodiscard]] int posFrom(std::string_view sub, std::string_view text, int start);

// Every occurrence of `from` replaced by `to`, left to right, never searching inserted text.
// `count` receives the number of replacements.
[[nodiscard]] std::string replaceAll(std::string_view text, std::string_view from,
                                     std::string_view to, int& count);

// Cuts the text before the first `separator` off the front of `rest` and returns it, dropping
// the separator; without one, the whole rest, leaving `rest` empty.
std::string_view cutPiece(std::string_view& rest, std::string_view separator);

// `text` with the letters a to z upper-cased and every other byte kept, whatever the locale:
// header names and content-type prefixes are compared this way.
[[nodiscard]] std::string upperCaseAZ(std::string_view text);

// A strict decimal 64-bit integer: an optional minus sign and digits, nothing else (no plus sign,
// blanks or other forms), within range; nullopt otherwise.
[[nodiscard]] std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace tilara
