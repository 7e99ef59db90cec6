// Durable replacement on Windows: the replaced file gets the access list of the account running
// the command (its only reader), so there is no owner to give back.
#ifdef _WIN32
#include "cli/adminfiles.h"

#include "platform/fileio.h"

namespace tilara {

std::optional<TFileOwner> ownerOf(const std::string&) {
  return std::nullopt;
}

void restoreOwner(const std::string&, const std::optional<TFileOwner>&) {}

void replaceAdminFile(const std::string& path, std::string_view bytes, bool /*publicFile*/) {
  // A public file (a certificate) keeps the owner-only list too: the server, which reads it, runs
  // as that account, and devices get the certificate from the server.
  replaceFileDurably(path, bytes);
}

}  // namespace tilara
#endif  // _WIN32
