// Loading the user directory from config/users.json, and the look-ups on it.
#include "settings/db_users.h"

#include <algorithm>

#include "platform/platform.h"
#include "settings/jsonfile.h"
#include "settings/passwords.h"

namespace tilara {

// Failures: an unreadable file (EInOutError) or text that is not one JSON object, an empty text
// included (EJSONParseError), leaves `Entries` as it was: the file is read and parsed before they
// are touched. A member that does not convert, a `Users` that is not an array or an entry that is
// not an object (EConvertError) leaves the entries read so far, the failing one partly filled.
//
// Left open by the file format, decided here: a document without `Users` loads with no users, and
// an entry that lacks a member gets empty text for it.
void TUserDB::load(const std::string& baseDir) {
  load(TJSONFile(joinPath(baseDir, "config/users.json")));
}

void TUserDB::load(const TJSONFile& file) {
  Entries.clear();
  const std::size_t count = file.count("Users");
  for (std::size_t i = 0; i < count; ++i) {
    // Filled in place so that a conversion failure leaves the entry as far as it got.
    TUserDBRec& entry = Entries.emplace_back();
    entry.UID = file.text("Users", i, "UID");
    entry.Login = file.text("Users", i, "Login");
    entry.Password = file.text("Users", i, "Password");
    entry.DisplayName = file.text("Users", i, "DisplayName");
  }
}

int TUserDB::loginCandidate(const std::string& login, const std::string& password) const {
  if (login.empty() || password.empty()) return -1;
  // Only the first entry with this login is ever tried, so duplicates cannot be probed.
  const auto it = std::find_if(Entries.begin(), Entries.end(),
                               [&](const TUserDBRec& entry) { return entry.Login == login; });
  return it == Entries.end() ? -1 : static_cast<int>(it - Entries.begin());
}

int TUserDB::checkLogin(const std::string& login, const std::string& password, std::int64_t now) {
  const int index = loginCandidate(login, password);
  if (index < 0 || !verifyPassword(Entries[static_cast<std::size_t>(index)].Password, password)) {
    return -1;
  }
  Entries[static_cast<std::size_t>(index)].LastActivity = now;
  return index;
}

void TUserDB::indexUIDs() const {
  byUID_.clear();
  for (std::size_t i = 0; i < Entries.size(); ++i) {
    byUID_.insert(std::hash<std::string>{}(Entries[i].UID), i);
  }
  indexedData_ = Entries.data();
  indexedSize_ = Entries.size();
}

int TUserDB::indexOfUID(const std::string& uid) const {
  if (indexedData_ != Entries.data() || indexedSize_ != Entries.size()) indexUIDs();
  std::size_t first = Entries.size();
  byUID_.forEach(std::hash<std::string>{}(uid), [&](std::size_t at) {
    if (at < first && Entries[at].UID == uid) first = at;
  });
  if (first != Entries.size()) return static_cast<int>(first);
  // Nobody has it, or an entry was changed in place since the index was made.
  const auto it = std::find_if(Entries.begin(), Entries.end(),
                               [&](const TUserDBRec& entry) { return entry.UID == uid; });
  if (it == Entries.end()) return -1;
  indexUIDs();
  return static_cast<int>(it - Entries.begin());
}

int TUserDB::countOnline(std::int64_t now) const {
  return static_cast<int>(std::count_if(Entries.begin(), Entries.end(), [&](const TUserDBRec& e) {
    return isOnline(e.LastActivity, now);
  }));
}

}  // namespace tilara
