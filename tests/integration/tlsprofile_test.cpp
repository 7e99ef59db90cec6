// What a TLS scanner checks that the configuration leaves to the code: the server's own cipher
// order decides, and the certificate that `init` makes is one that every browser accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/certgen.h"
#include "support/testserver.h"

namespace tilara::test {
namespace {

// The suite the server picks for a TLS 1.2 client that offers `ciphers` in that order.
std::string negotiatedCipher(int port, const char* ciphers) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx.get(), ciphers) != 1) return "client refused the list";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval bound{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string cipher = "no handshake";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1) cipher = SSL_get_cipher_name(ssl.get());
  }
  ::close(fd);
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
      // Only CBC on offer: still served, for old clients.
      {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES128-SHA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    EXPECT_EQ(negotiatedCipher(server.port(), c.offered), c.expected);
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
