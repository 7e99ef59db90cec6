// urlDecode on any text: either a conversion error for a bad escape, or valid UTF-8 that is never
// longer than the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/textutils.h"
#include "platform/errors.h"

using tilara::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tilara::fuzz::asText(data, size);
  std::string decoded;
  try {
    decoded = tilara::urlDecode(input);
  } catch (const tilara::EConvertError&) {
    check(input.find('%') != std::string_view::npos, "an error without a percent sign");
    return 0;
  }
  const std::string_view text = input.substr(0, input.find('\0'));
  check(decoded.size() <= text.size(), "the result is longer than the input");
  check(tilara::fuzz::isValidUTF8(decoded), "the result is not valid UTF-8");
  check(decoded.find('\0') == std::string::npos || text.find('%') != std::string_view::npos,
        "a NUL that no escape made");
  // Text with nothing to decode and nothing to repair comes back unchanged.
  if (text.find_first_of("%+") == std::string_view::npos && tilara::fuzz::isValidUTF8(text)) {
    check(decoded == text, "plain UTF-8 text was changed");
  }
  return 0;
}
