// What every connection's flow shares, on a thread or on an event loop: the TLS settings with
// their debug lines, the handshake's error line, and the framing of the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/tlscontext.h"
#include "platform/platform.h"
#include "settings/webserverconfig_class.h"

namespace tilara {

// The reply to a request that cannot be read: 61 bytes, no header lines.
inline constexpr std::string_view kBadRequestReply =
    "HTTP/1.0 400 Bad Request\r\n\r\n<html><h1>Bad Request</h1></html>";
static_assert(kBadRequestReply.size() == 61);

// Bodies up to this size go out in the same write as the head; a larger one is sent from where
// it lies, rather than copied once more behind the head.
inline constexpr std::size_t kJoinedReplyLimit = 16 * 1024;

// How long a connection that may still receive input reads and drops it before it closes, so
// that unread input does not turn the close into a reset that could cut off the reply.
inline constexpr int kCloseDrainMs = 1000;

// The connection's TLS settings from its configuration (file names placed in the base folder
// unless they hold a separator); writes the four settings lines of the debug log.
[[nodiscard]] TTLSSettings connectionTLSSettings(const TWebServerConfig& config);

// The debug line of a handshake that failed.
[[nodiscard]] std::string sslErrorLine(bool accepted, std::int64_t code, const std::string& text);

// The status line, the header lines, Content-Length, Connection, Date and Server, and the empty
// line: the reply's head.
[[nodiscard]] std::string replyHead(int code, const std::vector<std::string>& headers,
                                    std::size_t bodySize, const Clock& clock);

}  // namespace tilara
