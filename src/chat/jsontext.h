// The JSON text forms of the replies: escaped strings and the spaced object style.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tilara {

// Escapes byte by byte: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00XX (uppercase hex);
// everything else, '/' and UTF-8 bytes included, unchanged.
[[nodiscard]] std::string jsonEscape(std::string_view text);

// The size of jsonEscape(text), without building it.
[[nodiscard]] std::size_t jsonEscapedSize(std::string_view text);

// A double quote, the escaped text, a double quote.
[[nodiscard]] std::string jsonString(std::string_view text);

// Appends jsonEscape(text) to `out` without building it apart.
void appendJsonEscaped(std::string& out, std::string_view text);

}  // namespace tilara
