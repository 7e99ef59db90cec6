// The session store: fixed 67-byte records in memory, mirrored whole in database/sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hashindex.h"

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
  // The position of the first record with this identifier (open ones only, with `openOnly`), or
  // Items.size(). Looks it up in the index; only an identifier that it lacks costs a scan.
  [[nodiscard]] std::size_t firstWith(std::string_view sessionID, bool openOnly) const;
  // Brings the index up to Items: the records appended since, or all of them when Items was
  // replaced or cut from outside (its storage moved or it shrank).
  void indexRecords() const;

  std::string folder_;  // the database folder, with its trailing separator
  // Hash of an identifier -> positions in Items; covers Items[0, indexedSize_) as they lay at
  // indexedData_. Kept by the const lookups as well (the store is used under one lock).
  mutable THashIndex byHash_;
  mutable const TSessionRec* indexedData_ = nullptr;
  mutable std::size_t indexedSize_ = 0;
};

}  // namespace tilara
