// Request bodies in the three formats. The first input byte chooses the Content-Type (and with it
// a boundary); the rest is the body. Invalid JSON and a bad percent escape are the expected
// errors; anything else that escapes is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "http/postdata_class.h"
#include "platform/errors.h"

using tilara::fuzz::check;

namespace {

enum class Format { json, multipart, urlEncoded, none };

struct ContentType {
  Format format;
  const char* value;
};

// The boundaries range from one byte (easy to hit) through a browser's to none at all and a
// quoted one, which is kept with its quotes.
constexpr ContentType kContentTypes[] = {
    {Format::json, "application/json"},
    {Format::json, "APPLICATION/JSON; charset=utf-8"},
    {Format::urlEncoded, "application/x-www-form-urlencoded"},
    {Format::urlEncoded, "Application/X-WWW-Form-URLEncoded; charset=UTF-8"},
    {Format::multipart, "multipart/form-data; boundary=b"},
    {Format::multipart, "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW"},
    {Format::multipart, "multipart/form-data; boundary=\"q\""},
    {Format::multipart, "multipart/form-data; boundary="},
    {Format::multipart, "multipart/form-data"},
    {Format::none, "text/plain"},
    {Format::none, ""},
};
constexpr std::size_t kContentTypeCount = sizeof kContentTypes / sizeof kContentTypes[0];

// readLine must consume something on every call and never return a CR.
void checkReadLine(std::string_view body) {
  std::string rest(body);
  while (!rest.empty()) {
    const std::size_t before = rest.size();
    const std::string line = tilara::TPOSTData::readLine(rest);
    check(line.find('\r') == std::string::npos, "a line holds a CR");
    check(rest.size() < before, "readLine made no progress");
    check(line.size() <= before - rest.size(), "a line longer than what it consumed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ContentType& type = kContentTypes[data[0] % kContentTypeCount];
  const std::string_view body = tilara::fuzz::asText(data + 1, size - 1);
  checkReadLine(body);

  tilara::TPOSTData post;
  try {
    if (!post.parse(body, type.value)) {
      // Refused only for a bound: nesting for JSON, the parameter count for the forms.
      check(type.format != Format::none, "a body of no format refused");
      if (type.format != Format::json) {
        check(post.Params.size() == tilara::TPOSTData::kMaxParams, "refused below the bound");
      }
      return 0;
    }
  } catch (const tilara::EJSONParseError&) {
    check(type.format == Format::json, "a JSON error for another format");
    return 0;
  } catch (const tilara::EConvertError&) {
    check(type.format == Format::urlEncoded, "a conversion error outside a URL-encoded body");
    return 0;
  }

  check(post.Params.size() <= tilara::TPOSTData::kMaxParams, "more parameters than the bound");
  if (type.format == Format::json || type.format == Format::none) {
    check(post.Params.empty(), "parameters from a body that has none");
  }
  for (const tilara::TPOSTDataRec& param : post.Params) {
    switch (type.format) {
      case Format::urlEncoded:
        check(param.Name.find_first_of("&=") == std::string::npos, "a name holds '&' or '='");
        check(tilara::fuzz::isValidUTF8(param.Value), "a decoded value is not valid UTF-8");
        break;
      case Format::multipart:
        // Names come from a quoted parameter of one header line; values are raw body bytes.
        check(param.Name.find_first_of("\"\r") == std::string::npos, "a name holds '\"' or CR");
        check(body.find(param.Name) != std::string_view::npos, "a name that is not in the body");
        check(body.find(param.Value) != std::string_view::npos, "a value that is not in the body");
        break;
      case Format::json:
      case Format::none:
        break;
    }
  }
  return 0;
}
