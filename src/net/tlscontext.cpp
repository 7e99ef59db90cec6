// The TLS context: built in the fixed order of steps below, either per connection or shared while
// its files stay the same.
#include "net/tlscontext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace tilara {

namespace {

// Hands the key password to OpenSSL, cut to the buffer it offers; no password when unset, so that
// an encrypted key never makes OpenSSL prompt on a terminal.
int passwordCallback(char* buffer, int size, int /*rwflag*/, void* userdata) {
  const auto* password = static_cast<const std::string*>(userdata);
  if (password == nullptr || password->empty() || size <= 0) return 0;
  const int length = static_cast<int>(std::min<std::size_t>(password->size(), size));
  std::memcpy(buffer, password->data(), static_cast<std::size_t>(length));
  return length;
}

// Runs the alternatives in order until one loads. The errors of alternatives that failed before
// one succeeded are dropped: they must not make the handshake look failed.
template <class... Loaders>
bool loadFirstOf(Loaders... loaders) {
  ERR_set_mark();
  if ((... || (loaders() == 1))) {
    ERR_pop_to_mark();
    return true;
  }
  ERR_clear_last_mark();
  return false;
}

// OpenSSL fills some fields of a certificate (key identifiers, purposes) when it first needs
// them, and not every reader takes the certificate's lock: filled here, before connections share
// the context, nothing is written to them during handshakes.
void fillCertificateCaches(SSL_CTX* ctx) {
  const auto fill = [](X509* certificate) { X509_check_purpose(certificate, -1, 0); };
  if (X509* own = SSL_CTX_get0_certificate(ctx)) fill(own);
  STACK_OF(X509)* chain = nullptr;
  if (SSL_CTX_get0_chain_certs(ctx, &chain) == 1 && chain != nullptr) {
    for (int i = 0; i < sk_X509_num(chain); ++i) fill(sk_X509_value(chain, i));
  }
  if (STACK_OF(X509)* trusted = X509_STORE_get1_all_certs(SSL_CTX_get_cert_store(ctx))) {
    for (int i = 0; i < sk_X509_num(trusted); ++i) fill(sk_X509_value(trusted, i));
    sk_X509_pop_free(trusted, X509_free);
  }
  ERR_clear_error();
}

// A certificate file that holds only the server's certificate (as init writes it, signed by the
// local authority in the CA file) gets its chain from the CA file. Left to the library, that chain
// is built and its signatures checked again in every full handshake; built here once, the same
// certificates go out without that work. A chain that cannot be built is left as it was: the
// handshake then sends what the library finds, as before.
void buildChainOnce(SSL_CTX* ctx) {
  STACK_OF(X509)* chain = nullptr;
  if (SSL_CTX_get0_chain_certs(ctx, &chain) != 1 || sk_X509_num(chain) > 0) return;
  if (SSL_CTX_build_cert_chain(ctx, 0) != 1) SSL_CTX_clear_chain_certs(ctx);
  ERR_clear_error();
}

// A TLS 1.2 suite that keeps past sessions secret when the key leaks (ephemeral key exchange)
// and encrypts with authentication (GCM, CCM, ChaCha20-Poly1305), with a certificate.
bool isForwardSecretAead(const SSL_CIPHER* cipher) {
  const int exchange = SSL_CIPHER_get_kx_nid(cipher);
  return SSL_CIPHER_is_aead(cipher) == 1 && (exchange == NID_kx_ecdhe || exchange == NID_kx_dhe) &&
         SSL_CIPHER_get_auth_nid(cipher) != NID_auth_null;
}

SSLCtxPtr newReference(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return SSLCtxPtr(ctx);
}

}  // namespace

void SSLCtxFree::operator()(SSL_CTX* ctx) const {
  SSL_CTX_free(ctx);
}

bool applyTLSFloor(SSL_CTX* ctx) {
  const long minimum = SSL_CTX_get_min_proto_version(ctx);  // 0: the library's lowest
  if (minimum < TLS1_2_VERSION && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return false;
  }
  // The suites the context starts with are the configuration's CipherString, or the library's
  // "DEFAULT" without one; only the TLS 1.2 suites among them that pass are kept, in their order.
  // TLS 1.3 suites are all forward-secret AEAD and stay as they are.
  // AES-128-GCM with SHA-256 goes first, as for TLS 1.3: its handshake hash and key derivation
  // cost less than SHA-384's, at a strength beyond the key exchange's.
  std::string first;
  std::string kept;
  const STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; suites != nullptr && i < sk_SSL_CIPHER_num(suites); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(suites, i);
    // TLS 1.3 suites name no key exchange of their own: it is always ephemeral.
    if (SSL_CIPHER_get_kx_nid(cipher) == NID_kx_any || !isForwardSecretAead(cipher)) continue;
    std::string& list = SSL_CIPHER_get_cipher_nid(cipher) == NID_aes_128_gcm ? first : kept;
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(cipher);
  }
  if (!first.empty()) kept = kept.empty() ? first : first + ':' + kept;
  // None left: the configuration allows no such suite, so only TLS 1.3 can be spoken.
  if (kept.empty()) return SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1;
  return SSL_CTX_set_cipher_list(ctx, kept.c_str()) == 1;
}

SSLCtxPtr buildServerContext(const TTLSSettings& settings, bool forSharing) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return nullptr;
  SSL_CTX* c = ctx.get();
  if (!applyTLSFloor(c)) return nullptr;
  // The list's own order decides, not the client's: the strongest suite both sides have.
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.3's own suites, the library's three in another order: AES-128-GCM with SHA-256 first,
  // whose key schedule and transcript hash cost less per handshake than SHA-384's, at a strength
  // beyond the P-256 and X25519 key exchange that guards the keys anyway.
  if (SSL_CTX_set_ciphersuites(
          c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1) {
    return nullptr;
  }
  // SSL_VERIFY_PEER without SSL_VERIFY_FAIL_IF_NO_PEER_CERT: a client with no certificate is
  // still served; one whose certificate fails against the CA file is refused.
  SSL_CTX_set_verify(c, settings.VerifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // Each socket read takes whatever has arrived instead of one record header and then its body:
  // half the reads in a handshake, whose client flights hold several records.
  SSL_CTX_set_read_ahead(c, 1);
  std::string password = settings.KeyPassword;
  SSL_CTX_set_default_passwd_cb(c, passwordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(c, &password);

  const char* certificate = settings.CertificateFile.c_str();
  const char* key = settings.PrivateKeyFile.c_str();
  const bool loaded =
      loadFirstOf(
          [&] { return SSL_CTX_use_certificate_chain_file(c, certificate); },
          [&] { return SSL_CTX_use_certificate_file(c, certificate, SSL_FILETYPE_PEM); },
          [&] { return SSL_CTX_use_certificate_file(c, certificate, SSL_FILETYPE_ASN1); }) &&
      loadFirstOf([&] { return SSL_CTX_use_PrivateKey_file(c, key, SSL_FILETYPE_PEM); },
                  [&] { return SSL_CTX_use_PrivateKey_file(c, key, SSL_FILETYPE_ASN1); }) &&
      SSL_CTX_load_verify_locations(c, settings.CAFile.c_str(), nullptr) == 1;

  // The password lives only as long as this call; the context must not point at it afterwards.
  SSL_CTX_set_default_passwd_cb_userdata(c, nullptr);
  OPENSSL_cleanse(password.data(), password.size());
  if (!loaded) return nullptr;
  buildChainOnce(c);

  if (forSharing) {
    fillCertificateCaches(c);
    // Resumption needs a session id context whenever client certificates are asked for.
    static constexpr unsigned char kSessionContext[] = "tilara";
    SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
    // One request per connection: one ticket per connection is all a client can use.
    SSL_CTX_set_num_tickets(c, 1);
  }
  return ctx;
}

SSLCtxPtr TTLSContextSource::build(const TTLSSettings& settings, bool forSharing) {
  builds_.fetch_add(1, std::memory_order_relaxed);
  return buildServerContext(settings, forSharing);
}

std::uint64_t TTLSContextSource::buildCount() const {
  return builds_.load(std::memory_order_relaxed);
}

std::optional<TTLSContextSource::Key> TTLSContextSource::keyOf(const TTLSSettings& settings) {
  const auto ca = fileIdentity(settings.CAFile);
  const auto certificate = fileIdentity(settings.CertificateFile);
  const auto privateKey = fileIdentity(settings.PrivateKeyFile);
  if (!ca || !certificate || !privateKey) return std::nullopt;
  return Key{settings, *ca, *certificate, *privateKey};
}

SSLCtxPtr TTLSContextSource::kept(const TTLSSettings& settings) const {
  if (perConnection_) return nullptr;
  const std::optional<Key> key = keyOf(settings);
  if (!key) return nullptr;
  std::lock_guard lock(mutex_);
  if (!shared_ || !(sharedKey_ == *key)) return nullptr;
  return newReference(shared_.get());
}

SSLCtxPtr TTLSContextSource::get(const TTLSSettings& settings) {
  if (perConnection_) return build(settings, false);
  // Files checked before they are read: a change during the build is seen by the next call.
  std::optional<Key> key = keyOf(settings);
  if (!key) return build(settings, true);  // not plain files: nothing to watch, so nothing is kept
  std::lock_guard lock(mutex_);
  if (!shared_ || !(sharedKey_ == *key)) {
    SSLCtxPtr fresh = build(settings, true);
    if (!fresh) return nullptr;  // the reasons are in this thread's error queue
    shared_ = std::move(fresh);
    sharedKey_ = std::move(*key);
  }
  return newReference(shared_.get());
}

}  // namespace tilara
