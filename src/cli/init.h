// `tilara-server init`: fills a folder with what a first start needs, never overwriting.
#pragma once

#include <ostream>
#include <string>

namespace tilara {

// Writes into `baseDir` whatever of these is missing: the sample configuration, the browser
// application, a user list with two demo accounts (random passwords, stored hashed, reported once
// on `out`) and a local certificate authority (ca.crt, config/ca.key) with a server certificate
// and key that it signed for this host's names and addresses.
// Throws when a file cannot be written.
void initFolder(const std::string& baseDir, std::ostream& out);

}  // namespace tilara
