// Shared pieces of the fuzz targets.
#include "fuzz_support.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tilara::fuzz {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  // abort() runs no static destructors, so the scratch folder keeps the input that broke the
  // invariant.
  std::abort();
}

bool isValidUTF8(std::string_view text) {
  // Plain char may be signed; without the cast a byte such as 0xE2 could turn negative and pass
  // the ASCII test below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    std::size_t need;
    std::uint32_t cp;
    std::uint32_t minimum;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      need = 1, cp = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      need = 2, cp = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      need = 3, cp = lead & 0x07u, minimum = 0x10000;
    } else {
      // As a lead byte, 0x80 to 0xBF is a stray continuation and 0xF8 to 0xFF starts no sequence.
      return false;
    }
    // Keeps byte(i + k) in range: E2 82 at the end of the text needs two more bytes but has one.
    // Since i < text.size(), the subtraction cannot wrap.
    if (text.size() - i - 1 < need) return false;
    for (std::size_t k = 1; k <= need; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // The bit patterns alone admit bad values: C0 80 decodes to 0, below the two-byte minimum
    // 0x80, and F4 90 80 80 decodes to 0x110000.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += 1 + need;
  }
  return true;
}

// The separator must not be empty, or find() would return 0 each time and the loop would never
// advance. With "\n", "a\n\nb" gives "a", "" and "b".
std::vector<std::string> splitAt(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    // When no separator is left, `at` is npos and substr takes the whole rest.
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

namespace {

// Removes the folder when the fuzzer ends normally (after a crash it stays for a look).
class Folder {
 public:
  Folder() {
    // Each input rewrites a file in place; on a disk file system every such truncation forces a
    // flush, which would cost the fuzzer most of its speed. Memory-backed when the system has it.
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::is_directory("/dev/shm", ec)
                                             ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
    std::string templ = (parent / "tilara-fuzz-XXXXXX").string();
    // mkdtemp replaces the X's inside templ itself, so templ holds the real name afterwards.
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = templ + "/";
  }
  ~Folder() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which in a destructor would end
    // the process.
    std::filesystem::remove_all(base_, ignored);
  }
  // A copy would delete the folder while the other object still uses it.
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  [[nodiscard]] const std::string& base() const { return base_; }

 private:
  std::string base_;
};

}  // namespace

const std::string& ScratchFolder::base() {
  // Built on the first call and destroyed at normal exit; if the constructor throws, the next call
  // tries again.
  static const Folder folder;
  return folder.base();
}

void ScratchFolder::write(const std::string& relative, std::string_view bytes) {
  const std::filesystem::path path = std::filesystem::path(base()) / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out), "the scratch file could not be written");
}

std::string ScratchFolder::read(const std::string& relative) {
  std::ifstream in(std::filesystem::path(base()) / relative, std::ios::binary);
  // A stream that failed to open yields an end iterator at once, hence the empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void ScratchFolder::remove(const std::string& relative) {
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(base()) / relative, ignored);
}

}  // namespace tilara::fuzz
