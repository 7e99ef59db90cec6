// The headers and cookies of one request, by name.
#include "http/requestheaders_class.h"

#include <string_view>

#include "http/textutils.h"

namespace tilara {

void TRequestHeaders::clear() {
  Items.clear();
  Cookies.clear();
}

// On false, the lines before the bad one stay stored, with their cookies: nothing is rolled back.
bool TRequestHeaders::loadFromLines(const std::vector<std::string>& lines) {
  clear();
  for (const std::string& line : lines) {
    // A line without ": " ends the block for us: what follows it is not trusted as headers.
    const std::size_t sep = line.find(": ");
    if (sep == std::string::npos) return false;
    // The first ": " splits the line, so "A: b: c" gives the name "A" and the value "b: c".
    Items.push_back({line.substr(0, sep), line.substr(sep + 2)});
    if (upperCaseAZ(Items.back().Name) == "COOKIE") parseCookies(Items.back().Value);
  }
  return true;
}

// Appends without clearing, so the cookies of repeated Cookie headers add up in order.
void TRequestHeaders::parseCookies(const std::string& value) {
  std::string_view rest = value;
  while (!rest.empty()) {
    // Each cut shortens `rest`, and a piece with no separator after it empties `rest`, which ends
    // the loop.
    const std::string_view piece = cutPiece(rest, "; ");
    const std::size_t eq = piece.find('=');
    // A piece without '=' is skipped; "a=b=c" becomes the name "a" and the value "b=c".
    if (eq != std::string_view::npos) {
      Cookies.push_back({std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1))});
    }
  }
}

bool TRequestHeaders::getHeader(const std::string& name, std::string& out) const {
  // Both sides are folded for the comparison because Items keeps names in the letter case
  // received.
  const std::string wanted = upperCaseAZ(name);
  for (const TRequestHeaderRec& item : Items) {
    if (upperCaseAZ(item.Name) == wanted) {
      out = item.Value;
      return true;
    }
  }
  return false;
}

bool TRequestHeaders::getCookie(const std::string& name, std::string& out) const {
  for (const TRequestHeaderRec& cookie : Cookies) {
    if (cookie.Name == name) {
      out = cookie.Value;
      return true;
    }
  }
  return false;
}

}  // namespace tilara
