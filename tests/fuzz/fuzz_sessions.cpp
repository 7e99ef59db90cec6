// The session file: the input becomes database/sessions and is loaded, then written back. Only a
// torn last record is an expected error; the open records must survive byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/errors.h"
#include "storage/db_sessions.h"

using tilara::fuzz::check;
using tilara::fuzz::ScratchFolder;

namespace {

constexpr std::size_t kRecordSize = sizeof(tilara::TSessionRec);
constexpr std::size_t kActiveOffset = kRecordSize - 1;

// The records of `file` that a load keeps, back to back: every whole one whose Active byte is set.
std::string openRecords(std::string_view file) {
  std::string kept;
  for (std::size_t at = 0; at + kRecordSize <= file.size(); at += kRecordSize) {
    if (file[at + kActiveOffset] != 0) kept.append(file.substr(at, kRecordSize));
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view file = tilara::fuzz::asText(data, size);
  ScratchFolder::write("database/sessions", file);
  const std::string kept = openRecords(file);

  tilara::TSessionsDB sessions;
  bool torn = false;
  try {
    sessions.load(ScratchFolder::base());
  } catch (const tilara::EInOutError&) {
    torn = true;
  }
  check(torn == (size % kRecordSize != 0), "a load error that a torn record does not explain");
  const std::string_view loaded(reinterpret_cast<const char*>(sessions.Items.data()),
                                sessions.Items.size() * kRecordSize);
  check(loaded == kept, "the store is not the file's open records");

  for (const tilara::TSessionRec& record : sessions.Items) {
    const std::string id(record.SessionID, std::min<std::size_t>(record.SessionIDLength, 32));
    check(sessions.getSessionUID(id).size() <= 32, "a UID longer than its field");
  }
  if (torn) return 0;

  // An identifier of 33 bytes matches no record, so closing it rewrites the file from the store:
  // the open records, with every byte as read (an empty store writes nothing).
  sessions.closeSession(std::string(33, 'x'));
  check(ScratchFolder::read("database/sessions") == (kept.empty() ? file : kept),
        "the rewritten file is not the open records");
  return 0;
}
