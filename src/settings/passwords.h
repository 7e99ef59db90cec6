// Password checks: argon2id PHC strings through libsodium, anything else as plain text compared
// in constant time.
#pragma once

#include <string>

namespace tilara {

// True when `given` matches `stored`. At most as many argon2id verifications run at once as
// there are cores; further callers wait their turn. A plain-text `stored` that does not match
// costs what a wrong guess against an argon2id hash costs (see rejectWithoutAccount), so its
// failures are as slow, and take as long, as those of hashed accounts.
[[nodiscard]] bool verifyPassword(const std::string& stored, const std::string& given);

// For a login that names no account: spends what verifying `given` against an argon2id hash
// costs (a hash made once per process, with hashPassword's cost), so that the reply's time does
// not tell whether the account exists. Always false.
[[nodiscard]] bool rejectWithoutAccount(const std::string& given);

// An argon2id PHC string for `password` (libsodium's interactive limits). Throws on failure.
[[nodiscard]] std::string hashPassword(const std::string& password);

// A new random password that is easy to read out and type: 12 characters from the lower-case
// letters and digits without look-alikes (l, o, 0, 1), 60 bits from the secure random source.
[[nodiscard]] std::string randomPassword();

}  // namespace tilara
