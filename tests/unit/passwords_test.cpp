// Password checks: plain-text comparison and argon2id strings made and verified by libsodium.
#include "settings/passwords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tilara {
namespace {

TEST(PasswordsTest, PlainTextMustMatchByteForByte) {
  struct Case {
    std::string stored;
    std::string given;
    bool match;
  };
  const std::vector<Case> cases = {
      {"secret", "secret", true},
      {"пароль", "пароль", true},
      {"secret", "Secret", false},
      {"secret", "secre", false},
      {"secret", "secret ", false},
      {"secret", "", false},
      {"", "secret", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), "a", false},
      // Only argon2id strings are hashes; any other string is a plain password.
      {"$argon2i$v=19$m=4096,t=3,p=1$c2FsdHNhbHQ$aGFzaA",
       "$argon2i$v=19$m=4096,t=3,p=1$c2FsdHNhbHQ$aGFzaA", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " / " + c.given);
    EXPECT_EQ(verifyPassword(c.stored, c.given), c.match);
  }
}

TEST(PasswordsTest, MalformedArgon2idStringsNeverMatch) {
  // Each of these, compared as plain text, would match the given value.
  const std::vector<std::string> stored = {
      "$argon2id$",
      "$argon2id$garbage",
      "$argon2id$v=19$m=65536,t=2,p=1$",
      "$argon2id$v=19$m=65536,t=2,p=1$!!!$!!!",
      "$argon2id$v=19$m=1,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
      "$argon2id$v=99$m=65536,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
  };
  for (const std::string& s : stored) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(verifyPassword(s, s));
  }
}

TEST(PasswordsTest, HashedPasswordsVerifyOnlyTheirOwnPassword) {
  const std::string hash = hashPassword("пароль 1");
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << hash;
  EXPECT_NE(hashPassword("пароль 1"), hash) << "every hash has its own salt";

  std::string tampered = hash;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string stored;
    std::string given;
    bool match;
  };
  const std::vector<Case> cases = {
      {hash, "пароль 1", true},
      {hash, "пароль 2", false},
      {hash, hash, false},
      {tampered, "пароль 1", false},
      {hash + std::string(1, '\0') + "x", "пароль 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored + " / " + c.given);
    EXPECT_EQ(verifyPassword(c.stored, c.given), c.match);
  }
}

TEST(PasswordsTest, ALoginWithoutAccountIsRejectedWhateverThePassword) {
  // The first call makes the hash it verifies against, the later ones verify: both say no.
  for (const std::string& given :
       {std::string("secret"), std::string(), std::string(1000, 'x'), std::string("a\0b", 3)}) {
    SCOPED_TRACE(given.size());
    EXPECT_FALSE(rejectWithoutAccount(given));
  }
}

}  // namespace
}  // namespace tilara
