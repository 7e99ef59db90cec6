// The session store: fixed 67-byte records in memory, mirrored whole in database/sessions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tilara {

// One session; the in-memory element and the file record byte for byte.
struct TSessionRec {
  std::uint8_t SessionIDLength = 0;
  char SessionID[32] = {};
  std::uint8_t UIDLength = 0;
  char UID[32] = {};
  std::uint8_t Active = 0;  // 0 closed, anything else open
};
static_assert(sizeof(TSessionRec) == 67, "the session record is 67 bytes on disk");

struct TSessionsDB {
  std::vector<TSessionRec> Items;

  void clear();
  // Rebuilds the array from `baseDir` + "database/sessions", dropping closed records; a missing
  // file gives an empty store. Remembers the file for `save`. Throws EInOutError on a read
  // failure, including a length that is not a multiple of 67 (after reading the whole records).
  void load(const std::string& baseDir);
  // Rewrites the file from the array (nothing when the array is empty). Throws EInOutError.
  void save();
  // Appends an open record with a new random identifier, saves, returns the identifier.
  std::string createSession(const std::string& uid);
  // createSession and closeSession without the save, for a caller that writes fileBytes() to
  // filePath() itself (outside its lock).
  std::string addSession(const std::string& uid);
  void markClosed(const std::string& sessionID);
  // What save writes (empty: nothing to write), and where.
  [[nodiscard]] std::string fileBytes() const;
  [[nodiscard]] std::string filePath() const;
  // UID of the first open record with this identifier, or empty text.
  [[nodiscard]] std::string getSessionUID(const std::string& sessionID) const;
  // Closes the first record with this identifier (open or closed), then saves.
  void closeSession(const std::string& sessionID);

 private:
  std::string folder_;  // the database folder, with its trailing separator
};

}  // namespace tilara
