// Request header lines, as the connection thread hands them over (the input cut at CR LF), are
// stored, split into cookies and looked up.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/requestheaders_class.h"

using tilara::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> lines =
      tilara::fuzz::splitAt(tilara::fuzz::asText(data, size), "\r\n");
  tilara::TRequestHeaders headers;
  const bool whole = headers.loadFromLines(lines);

  check(headers.Items.size() <= lines.size(), "more pairs than lines");
  check(whole == (headers.Items.size() == lines.size()), "the result disagrees with the pairs");
  for (std::size_t i = 0; i < headers.Items.size(); ++i) {
    const tilara::TRequestHeaderRec& item = headers.Items[i];
    check(item.Name.find(": ") == std::string::npos, "a name holds the separator");
    check(item.Name + ": " + item.Value == lines[i], "a pair is not its line");
    std::string value;
    check(headers.getHeader(item.Name, value), "a stored header is not found by its own name");
  }
  for (const tilara::TRequestHeaderRec& cookie : headers.Cookies) {
    check(cookie.Name.find('=') == std::string::npos, "a cookie name holds '='");
    check(cookie.Value.find("; ") == std::string::npos, "a cookie value holds the separator");
    std::string value;
    check(headers.getCookie(cookie.Name, value), "a stored cookie is not found by its own name");
  }

  // A look-up that finds nothing leaves the caller's text alone.
  std::string session = "unchanged";
  if (!headers.getCookie("session", session)) check(session == "unchanged", "cookie out changed");
  std::string type = "unchanged";
  if (!headers.getHeader("Content-Type", type)) check(type == "unchanged", "header out changed");
  return 0;
}
