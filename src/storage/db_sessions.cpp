// Session records kept in memory and written whole to database/sessions on every change.
#include "storage/db_sessions.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string_view>
#include <type_traits>

#include "platform/errors.h"
#include "platform/fileio.h"
#include "platform/platform.h"

namespace tilara {
namespace {

// The array is written and read as raw bytes, so the struct must be exactly the file layout.
static_assert(std::is_trivially_copyable_v<TSessionRec> && std::is_standard_layout_v<TSessionRec>);
static_assert(offsetof(TSessionRec, SessionID) == 1 && offsetof(TSessionRec, UIDLength) == 33 &&
              offsetof(TSessionRec, UID) == 34 && offsetof(TSessionRec, Active) == 66);
static_assert(alignof(TSessionRec) == 1, "records lie back to back in the array as in the file");

constexpr std::size_t kRecordSize = sizeof(TSessionRec);
constexpr std::size_t kTextCapacity = 32;
constexpr char kFileName[] = "sessions";

// A length byte above 32 can only come from a damaged file; the text then fills the area.
std::string_view textOf(std::uint8_t length, const char (&area)[kTextCapacity]) {
  return {area, std::min<std::size_t>(length, kTextCapacity)};
}

// Whether a record's identifier is the one a request sent. The time taken does not depend on how
// many leading characters match, so it cannot guide a guess character by character; only the
// length (32 for every identifier this store makes) shows.
bool sameIdentifier(std::string_view stored, std::string_view given) {
  return stored.size() == given.size() &&
         CRYPTO_memcmp(stored.data(), given.data(), stored.size()) == 0;
}

void setText(std::uint8_t& length, char (&area)[kTextCapacity], const std::string& value) {
  const std::size_t n = std::min(value.size(), kTextCapacity);
  std::memset(area, 0, kTextCapacity);
  std::memcpy(area, value.data(), n);
  length = static_cast<std::uint8_t>(n);
}

}  // namespace

void TSessionsDB::clear() {
  Items.clear();
  indexRecords();
}

void TSessionsDB::indexRecords() const {
  if (indexedData_ != Items.data() || indexedSize_ > Items.size()) {
    byHash_.clear();
    indexedSize_ = 0;
  }
  for (; indexedSize_ < Items.size(); ++indexedSize_) {
    const TSessionRec& rec = Items[indexedSize_];
    byHash_.insert(std::hash<std::string_view>{}(textOf(rec.SessionIDLength, rec.SessionID)),
                   indexedSize_);
  }
  indexedData_ = Items.data();
}

std::size_t TSessionsDB::firstWith(std::string_view sessionID, bool openOnly) const {
  const auto matches = [&](const TSessionRec& rec) {
    // The hash only narrows the search; the identifier itself is compared in constant time.
    return (!openOnly || rec.Active != 0) &&
           sameIdentifier(textOf(rec.SessionIDLength, rec.SessionID), sessionID);
  };
  indexRecords();
  std::size_t first = Items.size();
  byHash_.forEach(std::hash<std::string_view>{}(sessionID), [&](std::size_t at) {
    if (at < first && matches(Items[at])) first = at;
  });
  if (first != Items.size()) return first;
  // No such session, or the records were rewritten in place since they were indexed.
  const auto found = std::find_if(Items.begin(), Items.end(), matches);
  if (found == Items.end()) return Items.size();
  indexedSize_ = Items.size() + 1;  // makes indexRecords start over
  indexRecords();
  return static_cast<std::size_t>(found - Items.begin());
}

void TSessionsDB::load(const std::string& baseDir) {
  clear();
  folder_ = joinPath(baseDir, "database/");
  const std::string path = folder_ + kFileName;
  // A crash during a save may have left its temporary file; nothing else writes here now.
  removeStaleTemporaries(path);
  const auto bytes = readWholeFile(path);
  if (!bytes) return;

  // Every whole record is taken (open ones kept) before a torn tail is reported, so after that
  // error the store holds the open sessions of the whole records.
  const std::size_t count = bytes->size() / kRecordSize;
  for (std::size_t i = 0; i < count; ++i) {
    TSessionRec rec;
    std::memcpy(&rec, bytes->data() + i * kRecordSize, kRecordSize);
    if (rec.Active != 0) Items.push_back(rec);
  }
  if (const std::size_t rest = bytes->size() % kRecordSize; rest != 0) {
    throw EInOutError("cannot read " + path + ": the file ends " + std::to_string(rest) +
                      " bytes into record " + std::to_string(count + 1) + " of " +
                      std::to_string(kRecordSize) + " bytes");
  }
}

void TSessionsDB::save() {
  // An empty array writes nothing: a file whose sessions were all closed stays as it is.
  if (Items.empty()) return;
  replaceFileDurably(filePath(), fileBytes());
}

std::string TSessionsDB::fileBytes() const {
  return {reinterpret_cast<const char*>(Items.data()), Items.size() * kRecordSize};
}

std::string TSessionsDB::filePath() const {
  if (folder_.empty())
    throw EInOutError("cannot write the session file: the store was never loaded");
  return folder_ + kFileName;
}

std::string TSessionsDB::createSession(const std::string& uid) {
  std::string id = addSession(uid);
  save();
  return id;
}

std::string TSessionsDB::addSession(const std::string& uid) {
  std::string id = randomHexID();
  TSessionRec rec;
  setText(rec.SessionIDLength, rec.SessionID, id);
  setText(rec.UIDLength, rec.UID, uid);
  rec.Active = 1;
  Items.push_back(rec);
  return id;
}

std::string TSessionsDB::getSessionUID(const std::string& sessionID) const {
  const std::size_t at = firstWith(sessionID, true);
  if (at == Items.size()) return {};
  return std::string(textOf(Items[at].UIDLength, Items[at].UID));
}

void TSessionsDB::closeSession(const std::string& sessionID) {
  markClosed(sessionID);
  save();  // also when nothing matched: the file is rewritten unchanged
}

void TSessionsDB::markClosed(const std::string& sessionID) {
  const std::size_t at = firstWith(sessionID, false);
  if (at != Items.size()) Items[at].Active = 0;
}

}  // namespace tilara
