// The parameters of a request body: JSON, multipart form data or URL-encoded form data.
#include "http/postdata_class.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/textutils.h"
#include "platform/errors.h"

namespace tilara {

namespace {

constexpr std::size_t kReadBlockSize = 1024;

// Whether `value` begins with `type`, folding only a-z; a value shorter than the type never does.
bool hasTypePrefix(std::string_view value, std::string_view type) {
  return upperCaseAZ(value.substr(0, type.size())) == upperCaseAZ(type);
}

// Cuts the first line off `rest` as `TPOSTData::readLine` does, by moving the view: a body of
// many lines must not cost a copy of its tail per line.
std::string_view cutLine(std::string_view& rest) {
  const std::size_t cr = rest.find('\r');
  const std::string_view line = rest.substr(0, cr);
  rest.remove_prefix(line.size());
  if (!rest.empty() && rest.front() == '\r') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  return line;
}

void skipLineEnds(std::string_view& rest) {
  const std::size_t first = rest.find_first_not_of("\r\n");
  rest.remove_prefix(first == std::string_view::npos ? rest.size() : first);
}

// The name that a part's header lines give it, or empty text when they give none.
std::string partName(std::string_view& rest) {
  std::string name;
  for (std::string_view line = cutLine(rest); !line.empty(); line = cutLine(rest)) {
    const std::size_t sep = line.find(": ");
    if (sep == std::string_view::npos) continue;
    const std::string_view header = line.substr(0, sep);
    std::string_view value = line.substr(sep + 2);
    std::string_view params;
    if (const std::size_t semi = value.find(';'); semi != std::string_view::npos) {
      params = value.substr(semi + 1);
      value = value.substr(0, semi);
    }
    if (header != "Content-Disposition" || value != "form-data") continue;
    constexpr std::string_view kNameParam = "name=\"";
    const std::size_t at = params.find(kNameParam);
    if (at == std::string_view::npos) continue;
    // An unclosed quote runs to the end of the line.
    const std::string_view quoted = params.substr(at + kNameParam.size());
    name = quoted.substr(0, quoted.find('"'));
  }
  return name;
}

// Checks a JSON text event by event and keeps nothing but the depth, so that its cost does not
// grow with what it holds; a text nested too deep stops the check.
class TJSONCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TJSONCheck(int maxDepth) : maxDepth_(maxDepth) {}
  [[nodiscard]] bool tooDeep() const { return tooDeep_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Also a number too large for a double, which the library reports as out of range.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    throw EJSONParseError(std::string("invalid JSON body: ") + e.what());
  }

 private:
  bool enter() {
    tooDeep_ = ++depth_ > maxDepth_;
    return !tooDeep_;
  }
  bool leave() {
    --depth_;
    return true;
  }
  const int maxDepth_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

TPOSTData::TPOSTData() = default;
TPOSTData::~TPOSTData() = default;

bool TPOSTData::parse(std::string_view body, const std::string& contentType) {
  if (hasTypePrefix(contentType, "application/json")) {
    TJSONCheck check(kMaxJSONDepth);
    const bool complete = nlohmann::json::sax_parse(body, &check);
    return complete || !check.tooDeep();
  }

  if (hasTypePrefix(contentType, "multipart/form-data")) {
    const std::size_t at = contentType.find("boundary=");
    if (at == std::string::npos) return true;
    const std::string_view boundary = std::string_view(contentType).substr(at + 9);
    // The body is read in place: all of it, as readAllText would give it, without a copy.
    std::string_view rest = body;

    // Every shape the loop does not expect (headers that run to the end, no further boundary,
    // no CR before it) ends the parse with the parts stored so far; each round either stops or
    // drops at least four bytes, so it always ends, even for an empty boundary.
    const std::size_t first = rest.find(boundary);
    if (first == std::string_view::npos) return true;
    rest.remove_prefix(first + boundary.size());
    skipLineEnds(rest);
    while (!rest.empty()) {
      std::string name = partName(rest);
      const std::size_t next = rest.find(boundary);
      if (next == std::string_view::npos) break;
      // The value ends at the CR of the CR LF "--" that precedes the delimiter.
      const std::size_t cr = rest.substr(0, next).rfind('\r');
      if (cr == std::string_view::npos) break;
      const std::string_view value = rest.substr(0, cr);
      const std::size_t skip = cr + 4 + boundary.size();
      rest.remove_prefix(std::min(skip, rest.size()));
      if (!name.empty()) {
        if (Params.size() == kMaxParams) return false;
        Params.push_back({std::move(name), std::string(value)});
      }
      skipLineEnds(rest);
    }
    return true;
  }

  if (hasTypePrefix(contentType, "application/x-www-form-urlencoded")) {
    std::string_view rest = body;
    while (!rest.empty()) {
      const std::string_view piece = cutPiece(rest, "&");
      const std::size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        if (Params.size() == kMaxParams) return false;
        Params.push_back({std::string(piece.substr(0, eq)), urlDecode(piece.substr(eq + 1))});
      }
    }
    return true;
  }

  return true;
}

std::string TPOSTData::readAllText(std::string_view body, std::size_t& pos) {
  std::string text;
  for (;;) {
    const std::size_t available = pos < body.size() ? body.size() - pos : 0;
    const std::size_t n = std::min(kReadBlockSize, available);
    if (n > 0) text.append(body.substr(pos, n));
    pos += n;
    if (n < kReadBlockSize) return text;
  }
}

std::string TPOSTData::readLine(std::string& rest) {
  std::string_view view = rest;
  std::string line(cutLine(view));
  rest.erase(0, rest.size() - view.size());
  return line;
}

}  // namespace tilara
