// Text and time routines around HTTP: cookie dates, URL decoding, search and replace.
#include "http/textutils.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/errors.h"

namespace tilara {

namespace {

// English abbreviations whatever the locale says: HTTP dates are not localised.
constexpr const char* DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The value of one hexadecimal digit in either letter case, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Copies `bytes`, writing one '?' for each sequence that is not well-formed UTF-8. A sequence
// is a lead byte with the continuation bytes that follow it, up to the count the lead asks for;
// so a cut sequence, an overlong form, an encoded surrogate or a value past U+10FFFF each
// collapse into one '?', while a stray continuation byte or an impossible lead byte is one
// '?' of its own. The result is never longer than the input.
std::string repairUTF8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t need;
    std::uint32_t cp;
    std::uint32_t minimum;
    if (lead >= 0xC0 && lead <= 0xDF) {
      need = 1, cp = lead & 0x1Fu, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2, cp = lead & 0x0Fu, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      need = 3, cp = lead & 0x07u, minimum = 0x10000;
    } else {  // a continuation byte without a lead, or a lead byte that UTF-8 never uses
      out.push_back('?');
      ++i;
      continue;
    }
    std::size_t got = 0;
    while (got < need && i + 1 + got < n &&
           isContinuation(static_cast<unsigned char>(bytes[i + 1 + got]))) {
      cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + 1 + got]) & 0x3Fu);
      ++got;
    }
    const bool valid =
        got == need && cp >= minimum && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (valid) {
      out.append(bytes, i, 1 + need);
    } else {
      out.push_back('?');
    }
    i += 1 + got;
  }
  return out;
}

}  // namespace

std::string httpDate(TDateTime value, bool toUTC, const Clock& clock) {
  // The offset in effect now, even for a value on the other side of a daylight-saving change:
  // the cookie dates this serves lie a month away and an hour either way does not matter.
  if (toUTC) value -= clock.utcOffsetMinutes() / 1440.0;
  const TDateParts p = decodeDateTime(value);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DayNames[p.weekday], p.day,
                MonthNames[p.month - 1], p.year, p.hour, p.minute, p.second);
  return buf;
}

std::string urlDecode(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Up to two digits; a single digit at the very end still counts.
      const std::size_t digits = std::min<std::size_t>(2, text.size() - i - 1);
      if (digits == 0) throw EConvertError("bad percent escape: \"%\" at the end of the text");
      int value = 0;
      for (std::size_t d = 1; d <= digits; ++d) {
        const int v = hexValue(text[i + d]);
        if (v < 0) {
          throw EConvertError("bad percent escape: \"" + std::string(text.substr(i, 1 + digits)) +
                              "\" is not a hexadecimal byte");
        }
        value = value * 16 + v;
      }
      bytes.push_back(static_cast<char>(value));
      i += digits;
    } else if (c == '+') {
      bytes.push_back(' ');
    } else {
      bytes.push_back(c);
    }
  }
  return repairUTF8(bytes);
}

int posFrom(std::string_view sub, std::string_view text, int start) {
  if (start < 1) return 0;
  const auto from = static_cast<std::size_t>(start - 1);
  if (sub.size() > text.size() || from > text.size() - sub.size()) return 0;
  const std::size_t found = text.find(sub, from);
  return found == std::string_view::npos ? 0 : static_cast<int>(found + 1);
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to,
                       int& count) {
  count = 0;
  if (from.empty()) return std::string(text);
  // Searching on in the original text right after each occurrence is the same as searching the
  // changed text right after each inserted replacement, without copying the tail every time.
  std::string out;
  out.reserve(text.size());
  int pos = 1;
  for (int k; (k = posFrom(from, text, pos)) != 0; pos = k + static_cast<int>(from.size())) {
    out.append(text.substr(static_cast<std::size_t>(pos - 1), static_cast<std::size_t>(k - pos)));
    out.append(to);
    ++count;
  }
  out.append(text.substr(static_cast<std::size_t>(pos - 1)));
  return out;
}

std::string_view cutPiece(std::string_view& rest, std::string_view separator) {
  const std::size_t at = rest.find(separator);
  const std::string_view piece = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + separator.size());
  return piece;
}

std::string upperCaseAZ(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace tilara
