// Keys and certificates made for the server and the tests: names, signatures and chains checked
// with OpenSSL's own verification, and key encryption.
#include "certgen/certgen.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace tilara {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads the string in place, so `pem` must stay alive during the call. Text that holds no
// certificate gives a null pointer.
X509Ptr readCertificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
}

// Pass a null password only for an unencrypted key: with neither a callback nor a password,
// OpenSSL would ask for one on the terminal.
KeyPtr readKey(const std::string& pem, const char* password) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, const_cast<char*>(password)),
             &EVP_PKEY_free);
  // A wrong password is an expected outcome here, and its entries in the thread's error queue must
  // not be taken for a later call's failure.
  ERR_clear_error();
  return key;
}

// An empty keyPassword leaves the key unencrypted, which is why the tests can read or sign with
// such keys without a password.
TCertificateOptions options(const std::string& commonName, const std::string& keyPassword = "",
                            bool isCA = false, TKeyType keyType = TKeyType::EcP256) {
  TCertificateOptions o;
  o.commonName = commonName;
  o.keyPassword = keyPassword;
  o.isCA = isCA;
  o.keyType = keyType;
  return o;
}

// Verifies `leaf` against the trusted `root`, with `intermediates` untrusted; "" on success.
std::string verify(X509* leaf, X509* root, const std::vector<X509*>& intermediates = {},
                   int purpose = X509_PURPOSE_SSL_SERVER) {
  // The store takes its own reference to `root`, so the caller still frees its certificate.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  X509_STORE_add_cert(store.get(), root);
  // The deleter frees the stack but not the certificates in it, which belong to the caller;
  // freeing them here would release them twice.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  for (X509* c : intermediates) sk_X509_push(chain.get(), c);
  // Declared last and so destroyed first, because the context keeps pointers to the store and the
  // chain.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain.get());
  // The purpose has to follow the init call, which resets the context. It makes verification also
  // check that the certificate may be used for that role.
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  if (X509_verify_cert(ctx.get()) == 1) return "";
  // Returning the reason as text lets a failed expectation print why the chain was rejected.
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

TEST(CertGenTest, SelfSignedCertificateNamesItsHostsAndVerifies) {
  for (const TKeyType type : {TKeyType::EcP256, TKeyType::Rsa2048}) {
    SCOPED_TRACE(type == TKeyType::EcP256 ? "EC" : "RSA");
    const auto issued =
        makeSelfSignedCertificate({"localhost", "chat.lan"}, {"127.0.0.1", "192.168.1.5", "::1"},
                                  options("", "", false, type));
    const X509Ptr cert = readCertificate(issued.certificatePem);
    ASSERT_NE(cert, nullptr);
    const KeyPtr key = readKey(issued.keyPem, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()),
              type == TKeyType::EcP256 ? EVP_PKEY_EC : EVP_PKEY_RSA);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    // A self-signed certificate is its own issuer, so it serves as both leaf and trusted root.
    EXPECT_EQ(verify(cert.get(), cert.get()), "");
    for (const char* host : {"localhost", "chat.lan"}) {
      EXPECT_EQ(X509_check_host(cert.get(), host, 0, 0, nullptr), 1) << host;
    }
    // 0 means no match and a negative value an error, so anything but 1 is a refusal.
    EXPECT_NE(X509_check_host(cert.get(), "other.lan", 0, 0, nullptr), 1);
    for (const char* address : {"127.0.0.1", "192.168.1.5", "::1"}) {
      EXPECT_EQ(X509_check_ip_asc(cert.get(), address, 0), 1) << address;
    }
    EXPECT_NE(X509_check_ip_asc(cert.get(), "10.0.0.1", 0), 1);
  }
}

TEST(CertGenTest, CertificatesMadeTwiceDiffer) {
  const auto a = makeSelfSignedCertificate({"localhost"}, {});
  const auto b = makeSelfSignedCertificate({"localhost"}, {});
  const X509Ptr ca = readCertificate(a.certificatePem);
  const X509Ptr cb = readCertificate(b.certificatePem);
  // ASN1_INTEGER_cmp gives 0 for equal numbers, so this demands two different serial numbers for
  // the same host.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())),
            0);
  EXPECT_NE(a.keyPem, b.keyPem);
}

// The root signs the intermediate and the client, and the intermediate signs the server; the
// stranger signs nothing. Only the root's key is encrypted, so only signing with it takes
// "root-pw".
TEST(CertGenTest, ChainsVerifyOnlyAgainstTheirRoot) {
  const auto root = makeCertificateAuthority("Root", options("", "root-pw"));
  const auto intermediate =
      makeSignedCertificate({}, {}, root, options("Intermediate", "", true), "root-pw");
  const auto server = makeSignedCertificate({"localhost"}, {"127.0.0.1"}, intermediate);
  const auto client = makeSignedCertificate({}, {}, root, options("client"), "root-pw");
  const auto stranger = makeCertificateAuthority("Stranger");

  const X509Ptr rootCert = readCertificate(root.certificatePem);
  const X509Ptr intermediateCert = readCertificate(intermediate.certificatePem);
  const X509Ptr serverCert = readCertificate(server.certificatePem);
  const X509Ptr clientCert = readCertificate(client.certificatePem);
  const X509Ptr strangerCert = readCertificate(stranger.certificatePem);

  EXPECT_EQ(verify(serverCert.get(), rootCert.get(), {intermediateCert.get()}), "");
  // Verification does not fetch a missing issuer: without the intermediate, no path leads from the
  // server to the root.
  EXPECT_NE(verify(serverCert.get(), rootCert.get()), "") << "the intermediate is needed";
  EXPECT_NE(verify(serverCert.get(), strangerCert.get(), {intermediateCert.get()}), "");
  EXPECT_EQ(verify(clientCert.get(), rootCert.get(), {}, X509_PURPOSE_SSL_CLIENT), "");
  EXPECT_NE(verify(clientCert.get(), strangerCert.get(), {}, X509_PURPOSE_SSL_CLIENT), "");
}

TEST(CertGenTest, EncryptedKeyNeedsItsPassword) {
  const auto issued = makeSelfSignedCertificate({"localhost"}, {}, options("", "pässwort"));
  // PEM marks an encrypted key with this word in its header, so the check needs no decryption. The
  // non-ASCII password must reach both sides as the same bytes.
  EXPECT_NE(issued.keyPem.find("ENCRYPTED"), std::string::npos);
  EXPECT_EQ(readKey(issued.keyPem, "wrong"), nullptr);
  EXPECT_NE(readKey(issued.keyPem, "pässwort"), nullptr);
  // A CA's encrypted key signs only with the right password.
  const auto ca = makeCertificateAuthority("CA", options("", "ca-pw"));
  EXPECT_THROW((void)makeSignedCertificate({"x"}, {}, ca, {}, "wrong"), std::runtime_error);
  EXPECT_NO_THROW((void)makeSignedCertificate({"x"}, {}, ca, {}, "ca-pw"));
}

TEST(CertGenTest, BadAddressIsRefused) {
  // An address that cannot be parsed fails the whole call instead of being dropped from the
  // certificate.
  EXPECT_THROW((void)makeSelfSignedCertificate({"localhost"}, {"not-an-address"}),
               std::runtime_error);
}

}  // namespace
}  // namespace tilara
