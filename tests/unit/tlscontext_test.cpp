// Building TLS contexts from real files: key kinds and encodings, key passwords, failures that
// must leave a reason behind, and the shared context that follows changes of its files.
#include "net/tlscontext.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "certgen/certgen.h"
#include "support/pemtoder.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

using test::certificatePemToDer;
using test::keyPemToDer;
using test::TempDir;

class TLSContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    const auto issued = makeSelfSignedCertificate({"localhost"}, {"127.0.0.1"});
    dir.write("cert.pem", issued.certificatePem);
    dir.write("key.pem", issued.keyPem);
    dir.write("ca.pem", issued.certificatePem);
  }
  TTLSSettings settings(const std::string& cert = "cert.pem", const std::string& key = "key.pem",
                        const std::string& password = "") const {
    TTLSSettings s;
    s.CAFile = dir.path("ca.pem").string();
    s.CertificateFile = dir.path(cert).string();
    s.PrivateKeyFile = dir.path(key).string();
    s.KeyPassword = password;
    return s;
  }
  TempDir dir;
};

TEST_F(TLSContextTest, LoadsEveryKindOfKeyAndEncoding) {
  struct Case {
    const char* name;
    TKeyType type;
    bool der;
    std::string password;
  };
  const Case cases[] = {
      {"EC, PEM", TKeyType::EcP256, false, ""},
      {"RSA, PEM", TKeyType::Rsa2048, false, ""},
      {"EC, encrypted PEM", TKeyType::EcP256, false, "s3cret"},
      {"RSA, encrypted PEM", TKeyType::Rsa2048, false, "s3cret"},
      {"EC, DER certificate and key", TKeyType::EcP256, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCertificateOptions options;
    options.keyType = c.type;
    options.keyPassword = c.password;
    const auto issued = makeSelfSignedCertificate({"localhost"}, {}, options);
    dir.write("c", c.der ? certificatePemToDer(issued.certificatePem) : issued.certificatePem);
    dir.write("k", c.der ? keyPemToDer(issued.keyPem) : issued.keyPem);
    const SSLCtxPtr ctx = buildServerContext(settings("c", "k", c.password), false);
    EXPECT_NE(ctx, nullptr);
    // Alternatives tried before the one that loaded must leave nothing behind: the handshake
    // counts any queued error as a failure.
    EXPECT_EQ(ERR_peek_error(), 0u);
    ERR_clear_error();
  }
}

TEST_F(TLSContextTest, FailuresLeaveAReason) {
  TCertificateOptions withPassword;
  withPassword.keyPassword = "right";
  const auto encrypted = makeSelfSignedCertificate({"localhost"}, {}, withPassword);
  dir.write("enc-cert.pem", encrypted.certificatePem);
  dir.write("enc-key.pem", encrypted.keyPem);
  const auto other = makeSelfSignedCertificate({"localhost"}, {});
  dir.write("other-key.pem", other.keyPem);
  dir.write("garbage.pem", "not a certificate\n");

  struct Case {
    const char* name;
    TTLSSettings settings;
  };
  TTLSSettings noCA = settings();
  noCA.CAFile = dir.path("missing.pem").string();
  TTLSSettings keyIsFolder = settings();
  keyIsFolder.PrivateKeyFile = dir.base();  // what an empty file name resolves to
  const Case cases[] = {
      {"missing certificate", settings("missing.pem")},
      {"certificate is not one", settings("garbage.pem")},
      {"key of another certificate", settings("cert.pem", "other-key.pem")},
      {"key is a folder", keyIsFolder},
      {"encrypted key without password", settings("enc-cert.pem", "enc-key.pem")},
      {"encrypted key, wrong password", settings("enc-cert.pem", "enc-key.pem", "wrong")},
      {"missing CA file", noCA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildServerContext(c.settings, false), nullptr);
    EXPECT_NE(ERR_peek_error(), 0u);
    ERR_clear_error();
  }
}

// A certificate signed by the authority in the CA file carries that authority as its chain from
// the start, so full handshakes send both without building the chain each time; a self-signed
// certificate has no chain to add.
TEST_F(TLSContextTest, ChainFromTheCAFileIsBuiltOnce) {
  const auto authority = makeCertificateAuthority("Test CA");
  const auto issued = makeSignedCertificate({"localhost"}, {"127.0.0.1"}, authority);
  dir.write("signed.pem", issued.certificatePem);
  dir.write("signed-key.pem", issued.keyPem);
  dir.write("ca.pem", authority.certificatePem);
  const auto chainSubjects = [](SSL_CTX* ctx) {
    STACK_OF(X509)* chain = nullptr;
    EXPECT_EQ(SSL_CTX_get0_chain_certs(ctx, &chain), 1);
    std::vector<std::string> names;
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      char name[256] = {};
      X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, i)), name, sizeof name);
      names.emplace_back(name);
    }
    return names;
  };
  for (const bool sharing : {true, false}) {
    const SSLCtxPtr signedCtx =
        buildServerContext(settings("signed.pem", "signed-key.pem"), sharing);
    ASSERT_TRUE(signedCtx);
    EXPECT_EQ(chainSubjects(signedCtx.get()), std::vector<std::string>{"/CN=Test CA"});

    dir.write("ca.pem", makeCertificateAuthority("Another CA").certificatePem);
    const SSLCtxPtr unrelated =
        buildServerContext(settings("signed.pem", "signed-key.pem"), sharing);
    ASSERT_TRUE(unrelated) << "a CA file that did not sign the certificate still loads";
    EXPECT_TRUE(chainSubjects(unrelated.get()).empty());
    dir.write("ca.pem", authority.certificatePem);

    const SSLCtxPtr selfSigned = buildServerContext(settings(), sharing);
    ASSERT_TRUE(selfSigned);
    EXPECT_TRUE(chainSubjects(selfSigned.get()).empty());
  }
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST_F(TLSContextTest, PerConnectionSourceBuildsEveryTime) {
  TTLSContextSource source(true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(source.get(settings()), nullptr);
    EXPECT_EQ(source.kept(settings()), nullptr) << "nothing is kept: each one is built";
  }
  EXPECT_EQ(source.buildCount(), 3u);
}

TEST_F(TLSContextTest, SharedSourceRebuildsOnlyWhenAFileChanges) {
  TTLSContextSource source(false);
  EXPECT_EQ(source.kept(settings()), nullptr) << "none built yet";
  const SSLCtxPtr first = source.get(settings());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(source.get(settings()).get(), first.get());
  EXPECT_EQ(source.kept(settings()).get(), first.get());
  EXPECT_EQ(source.buildCount(), 1u);

  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const auto replacement = makeSelfSignedCertificate({"localhost"}, {});
  const Change changes[] = {
      // (A size change: file times may be as coarse as a clock tick, and this runs within one.)
      {"CA file rewritten in place",
       [&] { dir.write("ca.pem", replacement.certificatePem + "\n"); }},
      {"certificate and key replaced by rename",
       [&] {
         dir.write("cert.new", replacement.certificatePem);
         dir.write("key.new", replacement.keyPem);
         std::filesystem::rename(dir.path("cert.new"), dir.path("cert.pem"));
         std::filesystem::rename(dir.path("key.new"), dir.path("key.pem"));
       }},
  };
  const SSL_CTX* previous = first.get();
  std::uint64_t builds = 1;
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply();
    // The context kept is no longer the one for the files: a build is due, which kept leaves
    // to get.
    EXPECT_EQ(source.kept(settings()), nullptr);
    EXPECT_EQ(source.buildCount(), builds);
    const SSLCtxPtr next = source.get(settings());
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next.get(), previous);
    EXPECT_EQ(source.buildCount(), ++builds);
    EXPECT_EQ(source.get(settings()).get(), next.get());
    EXPECT_EQ(source.kept(settings()).get(), next.get());
    EXPECT_EQ(source.buildCount(), builds);
    previous = next.get();
  }

  // Other settings (here the password) are another context.
  EXPECT_NE(source.get(settings("cert.pem", "key.pem", "unused")), nullptr);
  EXPECT_EQ(source.buildCount(), ++builds);
}

TEST_F(TLSContextTest, SharedSourceKeepsNoFailedContext) {
  TTLSContextSource source(false);
  dir.write("garbage.pem", "not a certificate\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(source.get(settings("garbage.pem")), nullptr);
    EXPECT_NE(ERR_peek_error(), 0u);
    ERR_clear_error();
  }
  EXPECT_EQ(source.buildCount(), 2u);
  // Once the file is good, the next connection gets a context.
  dir.write("garbage.pem", dir.read("cert.pem"));
  EXPECT_NE(source.get(settings("garbage.pem")), nullptr);
}

// The TLS 1.2 suites a context would offer, by name.
std::vector<std::string> tls12Suites(SSL_CTX* ctx) {
  std::vector<std::string> names;
  const STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(suites, i);
    if (SSL_CIPHER_get_kx_nid(cipher) != NID_kx_any)
      names.emplace_back(SSL_CIPHER_get_name(cipher));
  }
  return names;
}

// By the suite's name: an ephemeral key exchange, and GCM, CCM or ChaCha20-Poly1305.
void expectForwardSecretAead(const std::string& name) {
  EXPECT_TRUE(name.starts_with("ECDHE-") || name.starts_with("DHE-")) << name;
  EXPECT_TRUE(name.find("GCM") != std::string::npos || name.find("CHACHA20") != std::string::npos ||
              name.find("CCM") != std::string::npos)
      << name;
}

// What an administrator's OpenSSL configuration may have set before the floor applies: the floor
// narrows a wide setting to itself and leaves a narrower one as it is.
TEST(TLSFloorTest, NarrowsWhatIsWiderAndKeepsWhatIsNarrower) {
  const struct {
    const char* name;
    const char* cipherString;  // as a CipherString line would set it
    long minimum;              // as a MinProtocol line would set it; 0 for none
    std::vector<std::string> suites;
    long expectedMinimum;
  } cases[] = {
      {"everything the library has", "ALL:@SECLEVEL=0", TLS1_VERSION, {}, TLS1_2_VERSION},
      {"one suite, narrower than the floor",
       "ECDHE-ECDSA-AES128-GCM-SHA256",
       0,
       {"ECDHE-ECDSA-AES128-GCM-SHA256"},
       TLS1_2_VERSION},
      {"a mix: only the forward-secret AEAD ones stay, AES-128-GCM first, the rest in order",
       "AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-"
       "SHA256:ECDHE-ECDSA-AES256-CCM",
       0,
       {"DHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-ECDSA-AES256-CCM"},
       TLS1_2_VERSION},
      {"only suites below the floor: TLS 1.3 alone",
       "AES128-SHA:ECDHE-RSA-AES128-SHA",
       0,
       {},
       TLS1_3_VERSION},
      {"a higher minimum stays", "DEFAULT", TLS1_3_VERSION, {}, TLS1_3_VERSION},
      {"no minimum, the library's default list", "DEFAULT", 0, {}, TLS1_2_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SSLCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.get(), c.cipherString), 1);
    ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx.get(), static_cast<int>(c.minimum)), 1);
    const int securityLevel = SSL_CTX_get_security_level(ctx.get());
    ASSERT_TRUE(applyTLSFloor(ctx.get()));
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), c.expectedMinimum);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx.get()), securityLevel);
    if (c.expectedMinimum == TLS1_3_VERSION) continue;  // TLS 1.2 suites are never used then
    const std::vector<std::string> suites = tls12Suites(ctx.get());
    if (c.suites.empty()) {
      EXPECT_FALSE(suites.empty());
    } else {
      EXPECT_EQ(suites, c.suites);
    }
    for (const auto& name : suites) expectForwardSecretAead(name);
  }
}

TEST_F(TLSContextTest, BuiltContextsHaveTheFloor) {
  const SSLCtxPtr ctx = buildServerContext(settings(), true);
  ASSERT_NE(ctx, nullptr);
  EXPECT_GE(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  const std::vector<std::string> suites = tls12Suites(ctx.get());
  EXPECT_FALSE(suites.empty());
  for (const auto& name : suites) expectForwardSecretAead(name);
}

}  // namespace
}  // namespace tilara
