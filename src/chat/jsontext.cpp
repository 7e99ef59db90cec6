// JSON string escaping for the reply texts, written by hand because the replies are byte-exact.
#include "chat/jsontext.h"

namespace tilara {

// Escapes text for JSON strings in one pass over its bytes, with the appending form doing the work
// for the forms that return a string. The size function repeats the same choice of cases without
// building anything, so a change to an escape must be made in both.
std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendJsonEscaped(out, text);
  return out;
}

void appendJsonEscaped(std::string& out, std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
        // taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHexDigits[static_cast<unsigned char>(c) >> 4];
          out += kHexDigits[static_cast<unsigned char>(c) & 0xF];
        } else {
          out += c;  // '/', DEL and the bytes of multi-byte UTF-8 characters pass unchanged
        }
    }
  }
}

std::size_t jsonEscapedSize(std::string_view text) {
  std::size_t size = text.size();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      size += 1;
    } else if (byte < 0x20) {
      // Six characters stand for one byte already counted.
      size += 5;
    }
  }
  return size;
}

std::string jsonString(std::string_view text) {
  return '"' + jsonEscape(text) + '"';
}

}  // namespace tilara
