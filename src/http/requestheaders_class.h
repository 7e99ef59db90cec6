// The headers and cookies of one request, by name.
#pragma once

#include <string>
#include <vector>

namespace tilara {

struct TRequestHeaderRec {
  std::string Name;
  std::string Value;
};

class TRequestHeaders {
 public:
  std::vector<TRequestHeaderRec> Items;
  std::vector<TRequestHeaderRec> Cookies;

  void clear();
  // Stores "Name: Value" lines in order, splitting Cookie headers into cookies. Stops at the
  // first line without ": " and returns false; true when every line was stored.
  bool loadFromLines(const std::vector<std::string>& lines);
  // Splits one Cookie header value at "; " into name=value pairs.
  void parseCookies(const std::string& value);
  // First header whose name matches without regard to a-z case. `out` is left alone when absent.
  bool getHeader(const std::string& name, std::string& out) const;
  // First cookie whose name matches exactly. `out` is left alone when absent.
  bool getCookie(const std::string& name, std::string& out) const;
};

}  // namespace tilara
