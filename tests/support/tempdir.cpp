/*
 * Creates a folder with a unique name, resolves the relative names given to the file helpers
 * inside it, and deletes the whole tree at the end. The folder is kept as UTF-8 text with a
 * trailing '/', from which path() builds native paths.
 */
#include "support/tempdir.h"

#include <stdlib.h>

#ifdef _WIN32
#include "platform/platform.h"
#endif

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tilara::test {

#ifndef _WIN32
TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "tilara-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so templ holds the real name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = templ + "/";
}
#else
TempDir::TempDir() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    secureRandomBytes(random, sizeof random);
    std::string name = "tilara-test Тилара ";
    // The -1 leaves out the terminating zero, giving 36 characters: a byte of 40 picks index 4,
    // 'e'.
    for (unsigned char r : random) name.push_back(kLetters[r % (sizeof kLetters - 1)]);
    const auto folder = std::filesystem::temp_directory_path() / utf8Path(name);
    // False means that the name is already taken, so the next attempt draws another.
    if (std::filesystem::create_directory(folder)) {
      base_ = utf8Text(folder) + "/";
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}
#endif

TempDir::~TempDir() {
  // A destructor must not throw, so a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(utf8Path(base_), ec);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  const auto p = path(relative);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string TempDir::read(const std::string& relative) const {
  std::ifstream in(path(relative), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path(relative).string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDir::exists(const std::string& relative) const {
  return std::filesystem::exists(path(relative));
}

}  // namespace tilara::test
