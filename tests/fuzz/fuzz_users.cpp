// The user file: the input becomes config/users.json and is loaded. Invalid JSON and unusable
// members are the expected errors. Passwords are not verified: an argon2id string from this file
// sets its own cost, which is the administrator's choice, not outside input.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/errors.h"
#include "settings/db_users.h"

using tilara::fuzz::check;
using tilara::fuzz::ScratchFolder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ScratchFolder::write("config/users.json", tilara::fuzz::asText(data, size));
  tilara::TUserDB users;
  try {
    users.load(ScratchFolder::base());
  } catch (const tilara::EJSONParseError&) {
    check(users.Entries.empty(), "entries from a file that did not parse");
    return 0;
  } catch (const tilara::EConvertError&) {
    return 0;
  }

  check(users.countOnline(1'000'000'000) == 0, "a user online right after the load");
  for (std::size_t i = 0; i < users.Entries.size(); ++i) {
    const tilara::TUserDBRec& user = users.Entries[i];
    check(user.LastActivity == 0, "a last activity that was not reset");
    const int byUID = users.indexOfUID(user.UID);
    check(byUID >= 0 && static_cast<std::size_t>(byUID) <= i, "a user not found by its UID");
    if (!user.Login.empty()) {
      const int byLogin = users.loginCandidate(user.Login, "any password");
      check(byLogin >= 0 && static_cast<std::size_t>(byLogin) <= i, "a user not found by login");
    }
  }
  return 0;
}
