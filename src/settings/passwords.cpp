// Password verification and hashing with libsodium; argon2id work is capped at one per core.
#include "settings/passwords.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <semaphore>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/platform.h"

namespace tilara {

namespace {

constexpr std::string_view kArgon2idPrefix = "$argon2id$";

void initSodium() {
  // A function-local static runs sodium_init exactly once, whichever thread gets here first.
  static const int result = sodium_init();
  if (result < 0) throw std::runtime_error("libsodium could not be initialised");
}

// Each argon2id run takes 64 MiB and a core for about a tenth of a second; without a cap a burst
// of logins could exhaust memory.
class Argon2Slot {
 public:
  Argon2Slot() { slots().acquire(); }
  ~Argon2Slot() { slots().release(); }
  Argon2Slot(const Argon2Slot&) = delete;
  Argon2Slot& operator=(const Argon2Slot&) = delete;

 private:
  static std::counting_semaphore<>& slots() {
    static std::counting_semaphore<> semaphore(std::max<std::ptrdiff_t>(
        1, static_cast<std::ptrdiff_t>(std::thread::hardware_concurrency())));
    return semaphore;
  }
};

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

Digest digestOf(const std::string& text) {
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  return digest;
}

bool verifyArgon2id(const std::string& stored, const std::string& given) {
  // libsodium reads the hash up to its NUL; an embedded one would verify a truncated string.
  if (stored.find('\0') != std::string::npos) return false;
  const Argon2Slot slot;
  return crypto_pwhash_str_verify(stored.c_str(), given.data(), given.size()) == 0;
}

}  // namespace

bool rejectWithoutAccount(const std::string& given) {
  initSodium();
  // Made on first use: making it costs what a verification does, so that first call has spent
  // its time already.
  static std::once_flag made;
  static std::string dummy;
  bool spent = false;
  std::call_once(made, [&] {
    std::array<unsigned char, 16> secret{};
    randombytes_buf(secret.data(), secret.size());
    dummy = hashPassword(std::string(secret.begin(), secret.end()));
    spent = true;
  });
  if (!spent) (void)verifyArgon2id(dummy, given);
  return false;
}

bool verifyPassword(const std::string& stored, const std::string& given) {
  initSodium();
  if (stored.starts_with(kArgon2idPrefix)) return verifyArgon2id(stored, given);
  // Comparing fixed-size digests keeps the time independent of where, and mostly of whether,
  // the lengths differ.
  const Digest a = digestOf(stored);
  const Digest b = digestOf(given);
  if (sodium_memcmp(a.data(), b.data(), a.size()) == 0) return true;
  // Otherwise a wrong guess would come back at once: the quick reply would mark the account as one
  // with a plain-text password, and guesses at it would run hundreds of times faster.
  return rejectWithoutAccount(given);
}

std::string hashPassword(const std::string& password) {
  initSodium();
  std::array<char, crypto_pwhash_STRBYTES> out{};
  const Argon2Slot slot;
  if (crypto_pwhash_str(out.data(), password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw std::runtime_error("password hashing failed (out of memory?)");
  }
  return out.data();
}

std::string randomPassword() {
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";  // 32 characters
  unsigned char bytes[12];
  secureRandomBytes(bytes, sizeof bytes);
  std::string password;
  for (const unsigned char b : bytes) password.push_back(kAlphabet[b % 32]);
  return password;
}

}  // namespace tilara
