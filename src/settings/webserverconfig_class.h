// The server configuration: a plain value loaded from config/webserver.json and copied into the
// listener and into every connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tilara {

// One static file that the server may send.
struct TStaticFileURI {
  std::string URI;
  std::string FilePath;  // relative to the base folder, appended as written
  std::string ContentType;
  bool RequireAuthorized = false;

  // An entry whose URI and FilePath both end in "/" names a folder: it serves the files under
  // FilePath below the URI (see server/staticfolders.h), and never a request path by itself.
  [[nodiscard]] bool isFolder() const { return URI.ends_with('/') && FilePath.ends_with('/'); }
};

struct TWebServerConfig {
  bool DebugMode = false;
  std::int32_t LingerTimeout = 0;  // milliseconds
  bool LingerEnable = false;
  std::string BindAddress;
  std::int32_t BindPort = 0;
  std::int32_t CanReadTimeout = 0;  // milliseconds
  std::int32_t ReceiveTimeout = 0;  // milliseconds
  std::string OpenSSLConfigFile;
  std::string CACertificateFile;
  std::string CertificateFile;
  std::string PrivateKeyFile;
  std::string PrivateKeyPassword;
  bool VerifySSL = false;
  std::int32_t MaxRequestBodySize = 0;  // bytes
  // Bound on the request line plus header block, in bytes (optional key, default 65536).
  std::int32_t MaxRequestHeaderSize = 0;
  // A new TLS context for every connection, reading the certificate, key and CA files each time
  // (optional key, default false: one context shared while those files stay the same).
  bool TLSContextPerConnection = false;
  // Limits against a hostile client (optional keys; the defaults never bind on a LAN):
  // connections held at once in all and from one client address (more wait in the system's
  // queue, or from that address are closed at once); the deadline for the TLS handshake plus the
  // request head and for the whole request, both counted from the accept (milliseconds; sending
  // the reply gets RequestTimeout again); the largest "msgData" of one message and the bytes that
  // the message store may hold, each message counted as it appears in a reply.
  std::int32_t MaxConnections = 0;
  std::int32_t MaxConnectionsPerAddress = 0;
  std::int32_t RequestHeadTimeout = 0;   // milliseconds
  std::int32_t RequestTimeout = 0;       // milliseconds
  std::int32_t MaxMessageDataSize = 0;   // bytes
  std::int32_t MaxMessageStoreSize = 0;  // bytes
  // The share of MaxMessageStoreSize that one sender's undelivered messages may hold, in percent
  // (optional, default 25), and the messages one sender may add per second, in bursts of four
  // seconds' worth (optional, default 50; 0: no bound).
  std::int32_t MaxSenderStoreShare = 0;
  std::int32_t MaxMessagesPerSecond = 0;
  // Messages and their marks are kept in database/messages.journal across restarts (optional,
  // default true; false writes nothing, and every start begins with database/messages alone), and
  // the store's own messages older than MessageRetentionDays days are dropped at the start and
  // once a day (optional, default 90; 0 keeps them).
  bool KeepMessages = true;
  std::int32_t MessageRetentionDays = 0;
  // Files relayed through the server between two pages (optional keys): whether the server
  // offers it (default true), the plaintext bytes of one chunk (default 4 MiB), the chunks a
  // sender may run ahead of its recipient (default 4), the chunk bytes all relays hold together
  // (default 64 MiB), the relays one user may have open (default 4), and how long a chunk request
  // may wait, or a relay stay idle, before the relay is dropped (seconds, default 60).
  bool FileRelay = true;
  std::int32_t FileRelayChunkSize = 0;
  std::int32_t FileRelayWindow = 0;
  std::int32_t FileRelayMemory = 0;
  std::int32_t FileRelayPerUser = 0;
  std::int32_t FileRelayWaitSeconds = 0;
  std::vector<TStaticFileURI> StaticFileURIs;

  // The folder every relative file name is resolved against, with its trailing separator: the
  // executable's folder in the programs, a temporary folder in tests. Set by `load`.
  std::string BaseDir;

  // Reads `baseDir` + "config/webserver.json". Failures throw (see the .cpp for the rules).
  void load(const std::string& baseDir);

  // Index of the first entry that names one file and whose URI equals `path`, when it is open to
  // everyone or `authorized` is set; -1 otherwise. Later entries with the same URI are never
  // considered.
  [[nodiscard]] int findStaticFile(const std::string& path, bool authorized) const;
};

}  // namespace tilara
