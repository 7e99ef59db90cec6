// Shared pieces of the fuzz targets: a hard invariant check, a scratch base folder, the UTF-8 rule
// and the splitting of an input into lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tilara::fuzz {

// Aborts with `what` when `ok` is false, so that libFuzzer keeps the input as a crash. Unlike
// assert it stays on in every build type.
void check(bool ok, const char* what);

// The input as text.
[[nodiscard]] inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Well-formed UTF-8: no stray continuation byte, no cut sequence, no overlong form, no encoded
// surrogate, nothing past U+10FFFF.
[[nodiscard]] bool isValidUTF8(std::string_view text);

// `text` cut at every `separator`; the text after the last separator is the last piece (empty
// when `text` ends with one). Empty text gives no pieces.
[[nodiscard]] std::vector<std::string> splitAt(std::string_view text, std::string_view separator);

// A base folder of the process's own, created on first use and removed at exit, into which a
// target writes the file it wants a loader to read.
class ScratchFolder {
 public:
  // The folder with its trailing '/'.
  [[nodiscard]] static const std::string& base();
  // Writes `bytes` to `relative` under the folder, creating its parent folders.
  static void write(const std::string& relative, std::string_view bytes);
  // The whole file at `relative`, or nothing when it does not exist.
  [[nodiscard]] static std::string read(const std::string& relative);
  static void remove(const std::string& relative);
};

}  // namespace tilara::fuzz
