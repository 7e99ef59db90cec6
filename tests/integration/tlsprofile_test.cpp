// What a TLS scanner checks that the configuration leaves to the code: the server's own cipher
// order decides, TLS 1.2 is the oldest version and its suites are forward-secret AEAD ones with
// an EC key as with an RSA key, and the certificate that `init` makes is one that every browser
// accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "certgen/certgen.h"
#include "support/testserver.h"

namespace tilara::test {
namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// What a client offers: versions and, for TLS 1.2 and older, suites.
struct Offer {
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_2_VERSION;
  const char* ciphers = "ALL:@SECLEVEL=0";
};

// A client that speaks whatever its offer names, old versions included.
CtxPtr clientContext(const Offer& offer) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), offer.minVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), offer.maxVersion);
  if (SSL_CTX_set_cipher_list(ctx.get(), offer.ciphers) != 1) return CtxPtr(nullptr, &SSL_CTX_free);
  return ctx;
}

// The suite of a client handshake on `fd`, or "no handshake".
std::string clientHandshake(int fd, const Offer& offer) {
  const CtxPtr ctx = clientContext(offer);
  if (!ctx) return "client refused the list";
  const timeval bound{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  SslPtr ssl(SSL_new(ctx.get()), &SSL_free);
  SSL_set_fd(ssl.get(), fd);
  return SSL_connect(ssl.get()) == 1 ? SSL_get_cipher_name(ssl.get()) : "no handshake";
}

// The suite the server on `port` agrees to for `offer`, or "no handshake".
std::string negotiated(int port, const Offer& offer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string cipher = "no connection";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    cipher = clientHandshake(fd, offer);
  }
  ::close(fd);
  return cipher;
}

// The same offer against a server that allows everything, with the same certificate and key:
// shows that a refusal above comes from the server's floor and not from the client or the key.
std::string negotiatedWithoutFloor(const TIssuedCertificate& server, const Offer& offer) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "no socketpair";
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  SSL_CTX_set_cipher_list(ctx.get(), "ALL:@SECLEVEL=0");
  const std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(server.certificatePem.data(), static_cast<int>(server.certificatePem.size())),
      &BIO_free);
  const std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(server.keyPem.data(), static_cast<int>(server.keyPem.size())), &BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), &X509_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  SSL_CTX_use_certificate(ctx.get(), certificate.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  std::thread serverSide([&] {
    SslPtr ssl(SSL_new(ctx.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fds[1]);
    (void)SSL_accept(ssl.get());
    ::shutdown(fds[1], SHUT_RDWR);
  });
  const std::string cipher = clientHandshake(fds[0], offer);
  ::shutdown(fds[0], SHUT_RDWR);
  serverSide.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return cipher;
}

TEST(TlsProfileTest, ServerOrderPicksAnAeadSuiteForaClientThatPrefersCbc) {
  TestServer server;
  const struct {
    const char* offered;
    const char* expected;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      // The cheaper handshake hash of the two, whatever the client's order.
      {"ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    EXPECT_EQ(negotiated(server.port(), {TLS1_2_VERSION, TLS1_2_VERSION, c.offered}), c.expected);
  }
}

// Replaces the test server's certificate and key by rename; the next connection uses them.
void useCertificate(TestServer& server, const TIssuedCertificate& issued) {
  server.dir.write("server.crt.new", issued.certificatePem);
  server.dir.write("server.key.new", issued.keyPem);
  std::filesystem::rename(server.dir.path("server.key.new"), server.dir.path("server.key"));
  std::filesystem::rename(server.dir.path("server.crt.new"), server.dir.path("server.crt"));
}

TEST(TlsProfileTest, OldVersionsStaticRsaAndCbcAreRefusedWithEitherKeyKind) {
  // A refused handshake's alert may meet a peer that has closed already.
  ::signal(SIGPIPE, SIG_IGN);
  TestServer server;
  const struct {
    const char* name;
    TKeyType keyType;
    const char* cbc;   // an ECDHE suite with CBC for this key kind
    const char* aead;  // an ECDHE suite with GCM for this key kind
  } keys[] = {
      {"EC key", TKeyType::EcP256, "ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"RSA key", TKeyType::Rsa2048, "ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-GCM-SHA256"},
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key.name);
    TCertificateOptions options;
    options.commonName = "localhost";
    options.keyType = key.keyType;
    const TIssuedCertificate issued =
        makeSignedCertificate({"localhost"}, {"127.0.0.1"}, server.ca, options);
    useCertificate(server, issued);
    const struct {
      const char* name;
      Offer offer;
      bool accepted;
    } cases[] = {
        {"TLS 1.2 ECDHE with GCM", {TLS1_2_VERSION, TLS1_2_VERSION, key.aead}, true},
        {"TLS 1.3", {TLS1_3_VERSION, TLS1_3_VERSION}, true},
        {"TLS 1.1", {TLS1_1_VERSION, TLS1_1_VERSION}, false},
        {"TLS 1.0", {TLS1_VERSION, TLS1_VERSION}, false},
        {"TLS 1.2 CBC with ECDHE", {TLS1_2_VERSION, TLS1_2_VERSION, key.cbc}, false},
        {"TLS 1.2 CBC with SHA-256",
         {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256"},
         false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string got = negotiated(server.port(), c.offer);
      EXPECT_EQ(got != "no handshake", c.accepted) << got;
      // Every refused offer works against a server without the floor.
      EXPECT_NE(negotiatedWithoutFloor(issued, c.offer), "no handshake");
    }
    if (key.keyType == TKeyType::Rsa2048) {
      // Static RSA key exchange: no forward secrecy, only possible with an RSA key.
      const Offer staticRsa{TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384"};
      EXPECT_EQ(negotiated(server.port(), staticRsa), "no handshake");
      EXPECT_EQ(negotiatedWithoutFloor(issued, staticRsa), "AES128-GCM-SHA256");
    }
  }
}

TEST(TlsProfileTest, MadeCertificatesStayWithinTheLongestValidityBrowsersAccept) {
  const TIssuedCertificate made = makeSelfSignedCertificate({"localhost"}, {"127.0.0.1"});
  const std::unique_ptr<BIO, decltype(&BIO_free)> pem(
      BIO_new_mem_buf(made.certificatePem.data(), static_cast<int>(made.certificatePem.size())),
      &BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_NE(certificate, nullptr);
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate.get()),
                           X509_get0_notAfter(certificate.get())),
            1);
  EXPECT_TRUE(days < 825 || (days == 825 && seconds == 0)) << days << " days " << seconds << " s";
  EXPECT_GE(days, 824);
}

}  // namespace
}  // namespace tilara::test
