// The user directory loaded from config/users.json, with each user's last activity in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hashindex.h"

namespace tilara {

class TJSONFile;

struct TUserDBRec {
  std::string UID;
  std::string Login;
  std::string Password;  // plain text, or an argon2id PHC string ("$argon2id$v=19$...")
  std::string DisplayName;
  std::int64_t LastActivity = 0;  // currentTimestamp units; 0 after every load
};

struct TUserDB {
  std::vector<TUserDBRec> Entries;

  // Reads `baseDir` + "config/users.json". Failures throw; see the .cpp for what stays.
  void load(const std::string& baseDir);
  // The same from a parsed document.
  void load(const TJSONFile& file);

  // The entry that decides a login: -1 when `login` or `password` is empty, else the first entry
  // whose Login equals `login`, or -1. Does not look at the password.
  [[nodiscard]] int loginCandidate(const std::string& login, const std::string& password) const;

  // Index of the user whose password matches, stamping LastActivity with `now`; -1 otherwise.
  // Runs the (slow) password verification in place: callers that hold a lock should use
  // loginCandidate + verifyPassword + a re-check instead.
  int checkLogin(const std::string& login, const std::string& password, std::int64_t now);

  // The first entry with this UID, or -1; through an index, not a scan, while Entries keep their
  // UIDs (a UID changed in place is found by a scan, which renews the index).
  [[nodiscard]] int indexOfUID(const std::string& uid) const;

  // Users whose LastActivity is at or after now - 10.
  [[nodiscard]] int countOnline(std::int64_t now) const;

 private:
  void indexUIDs() const;

  // Hash of a UID -> the entries with it, for Entries as they lay at indexedData_ with
  // indexedSize_ entries. Kept by the const lookup as well (the directory is used under one lock).
  mutable THashIndex byUID_;
  mutable const TUserDBRec* indexedData_ = nullptr;
  mutable std::size_t indexedSize_ = 0;
};

// The one online rule: active at or after now minus 10 seconds.
[[nodiscard]] inline bool isOnline(std::int64_t lastActivity, std::int64_t now) {
  return lastActivity >= now - 10;
}

}  // namespace tilara
