// Building the server's TLS context from the configured files, and the source that hands one to
// every connection: either a new context per connection, or one shared context that is rebuilt
// when the certificate, key or CA file changes on disk and lets clients resume their sessions.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fileio.h"

namespace tilara {

struct SSLCtxFree {
  void operator()(SSL_CTX* ctx) const;
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;

// The TLS settings of one connection: resolved file names, the key password (empty: none) and
// whether the client's certificate is asked for and checked.
struct TTLSSettings {
  std::string CAFile;
  std::string CertificateFile;
  std::string PrivateKeyFile;
  std::string KeyPassword;
  bool VerifyPeer = false;

  bool operator==(const TTLSSettings&) const = default;
};

// Narrows `ctx` to what the server accepts at least: TLS 1.2 or newer, and for TLS 1.2 only the
// forward-secret AEAD suites among those it already has. What an administrator's OpenSSL
// configuration set (a higher minimum version, fewer suites, a security level) stays: it can
// narrow further, never widen below this. False when OpenSSL refuses.
[[nodiscard]] bool applyTLSFloor(SSL_CTX* ctx);

// A context with the version-flexible method, applyTLSFloor over the configured or default
// suites, the verify mode, the key password, the certificate (chain file, else one PEM, else one
// DER), the private key (PEM, else DER; RSA or EC) and the CA file. With `forSharing`, also a
// session id context, a server session cache and session tickets, so that clients can resume.
// Returns null when a file does not load; the reasons are then in the calling thread's OpenSSL
// error queue.
[[nodiscard]] SSLCtxPtr buildServerContext(const TTLSSettings& settings, bool forSharing);

// Hands out contexts for connections; shared by the listener and its connections.
class TTLSContextSource {
 public:
  // `perConnection`: build a new context from the files for every connection.
  explicit TTLSContextSource(bool perConnection) : perConnection_(perConnection) {}

  // A context for one connection (a reference of its own), or null with the reasons in the
  // calling thread's error queue. In shared mode the files are checked by stat on every call
  // (device, inode, size, modification and status-change times) and the context is rebuilt when one
  // has changed.
  [[nodiscard]] SSLCtxPtr get(const TTLSSettings& settings);
  // The shared context when it is still the one for `settings` and the files on disk (a stat of
  // each, never a build), else null: then get builds one, which may take a while.
  [[nodiscard]] SSLCtxPtr kept(const TTLSSettings& settings) const;

  // How many contexts this source has built; shows whether a shared one was reused.
  [[nodiscard]] std::uint64_t buildCount() const;

 private:
  struct Key {
    TTLSSettings settings;
    TFileIdentity ca, certificate, privateKey;
    bool operator==(const Key&) const = default;
  };
  [[nodiscard]] SSLCtxPtr build(const TTLSSettings& settings, bool forSharing);
  // The files' identities for `settings`, or none when one is not a plain file.
  [[nodiscard]] static std::optional<Key> keyOf(const TTLSSettings& settings);

  const bool perConnection_;
  mutable std::mutex mutex_;
  SSLCtxPtr shared_;  // guarded by mutex_
  Key sharedKey_;     // guarded by mutex_
  std::atomic<std::uint64_t> builds_{0};
};

}  // namespace tilara
