// The folder's own certificate authority and the server certificate it signs: made by `init`,
// renewed by `tilara-server cert renew`, watched for its end by the running server.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "settings/webserverconfig_class.h"

namespace tilara {

// Where the local authority lives in a folder: its certificate `ca.crt` (what devices install,
// served as /ca.crt, and the configured CA file) and its key `config/ca.key` (mode 0600).
struct TLocalCAPaths {
  explicit TLocalCAPaths(const std::string& baseDir);
  std::string certificate;
  std::string key;
};

// For `init` in a folder without server.crt and server.key: makes the local authority unless
// the folder has one, and server.crt/server.key signed by it for this host's names and
// addresses. Reports on `out`. Throws when a file cannot be written.
void initCertificates(const std::string& baseDir, std::ostream& out);

// `tilara-server cert ARGS`: "renew" replaces the configured certificate and key with new ones
// signed by the local authority, refusing a certificate that the authority did not issue.
// Returns the exit code (0 done, 1 refused or failed, 2 bad usage).
int certCommand(const std::string& baseDir, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err);

// A warning when the configured certificate ends within 30 days of `now` (seconds since
// 1970-01-01 UTC) or has ended; std::nullopt when it lasts longer or cannot be read (the server's
// handshakes report that).
[[nodiscard]] std::optional<std::string> certificateExpiryWarning(const TWebServerConfig& config,
                                                                  std::int64_t now);

}  // namespace tilara
