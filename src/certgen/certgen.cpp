// Keys and certificates with OpenSSL 3's non-deprecated calls.
#include "certgen/certgen.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace tilara {

namespace {

// Puts the OpenSSL free function into the pointer's type, so a handle is freed on every way out,
// including the exceptions from fail(). The function must return void, which is why BIO uses
// BIO_free_all and not BIO_free.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
  std::string message = "certificate: " + what;
  // The oldest entry in the thread's OpenSSL error queue gives the reason. The rest is cleared
  // below, so that a later failure does not report it as its own.
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

// Passes the value through unless it is null or zero, so a new handle can be checked in the same
// expression that gives it to its owner.
template <class T>
T check(T value, const char* what) {
  if (!value) fail(what);
  return value;
}

KeyPtr makeKey(TKeyType type) {
  EVP_PKEY* key = type == TKeyType::Rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  return KeyPtr(check(key, "key generation failed"));
}

// Reads the first certificate in `pem`. The BIO reads the string in place, so `pem` must outlive
// it. `whose` completes the error text: "the issuer's" gives "cannot read the issuer's
// certificate".
X509Ptr readCertificate(const std::string& pem, const std::string& whose) {
  BIOPtr bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "no memory"));
  return X509Ptr(check(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                       ("cannot read " + whose + " certificate").c_str()));
}

// Without a callback OpenSSL takes the last argument as the password. It is passed even when
// empty, because a null there would make OpenSSL ask for one on the terminal when the key is
// encrypted.
KeyPtr readKey(const std::string& pem, const std::string& password) {
  BIOPtr bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "no memory"));
  return KeyPtr(check(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(password.c_str())),
      "cannot read the key"));
}

// The data belongs to the BIO and has no terminating zero, so it is copied by size while the BIO
// still lives.
std::string readAll(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string keyToPem(EVP_PKEY* key, const std::string& password) {
  BIOPtr bio(check(BIO_new(BIO_s_mem()), "no memory"));
  // An empty password means an unencrypted key: the null cipher makes OpenSSL write it in the
  // clear.
  const bool encrypt = !password.empty();
  // PKCS#8, encrypted with AES-256-CBC when a password is given.
  const int ok = PEM_write_bio_PrivateKey(
      bio.get(), key, encrypt ? EVP_aes_256_cbc() : nullptr,
      encrypt ? reinterpret_cast<const unsigned char*>(password.data()) : nullptr,
      encrypt ? static_cast<int>(password.size()) : 0, nullptr, nullptr);
  if (ok != 1) fail("cannot write the key");
  return readAll(bio.get());
}

std::string certificateToPem(X509* certificate) {
  BIOPtr bio(check(BIO_new(BIO_s_mem()), "no memory"));
  if (PEM_write_bio_X509(bio.get(), certificate) != 1) fail("cannot write the certificate");
  return readAll(bio.get());
}

// `value` uses the syntax of OpenSSL's configuration files. The context supplies the certificates
// from which "hash" and "keyid" take their data, so the subject's public key must be set first.
// X509_add_ext stores a copy, and the one made here is freed on return.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    fail("cannot add extension " + value);
  }
}

// Names a and b with address c give "DNS:a,DNS:b,IP:c". Two empty lists give an empty string, on
// which issue() leaves the extension out.
std::string subjectAltNames(const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ipAddresses) {
  std::string list;
  for (const auto& name : dnsNames) list += (list.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& address : ipAddresses) list += (list.empty() ? "IP:" : ",IP:") + address;
  return list;
}

// The first source that has something wins. A certificate authority comes with empty lists, so it
// gets the name in its options or, if that is empty, the fixed one.
std::string commonNameFor(const TCertificateOptions& options,
                          const std::vector<std::string>& dnsNames,
                          const std::vector<std::string>& ipAddresses) {
  if (!options.commonName.empty()) return options.commonName;
  if (!dnsNames.empty()) return dnsNames.front();
  if (!ipAddresses.empty()) return ipAddresses.front();
  return "Тилара";
}

// A certificate for `key`, signed by `issuerKey`; `issuer` null means self-signed.
TIssuedCertificate issue(const std::vector<std::string>& dnsNames,
                         const std::vector<std::string>& ipAddresses,
                         const TCertificateOptions& options, X509* issuer, EVP_PKEY* issuerKey) {
  const KeyPtr key = makeKey(options.keyType);
  X509Ptr certificate(check(X509_new(), "no memory"));
  X509* c = certificate.get();
  // Extensions need version 3.
  X509_set_version(c, X509_VERSION_3);

  // A random positive 127-bit serial: certificates made again for the same names must differ.
  BNPtr serial(check(BN_new(), "no memory"));
  // 127 bits leave the top bit of the sixteenth byte clear, so the number encodes as positive
  // without an extra byte. It is written straight into the certificate's own serial field.
  if (BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)) == nullptr) {
    fail("cannot make a serial number");
  }
  // An hour of slack for clocks that run a little behind, taken from the validity rather than
  // added to it: Apple's systems refuse a server certificate valid for more than 825 days.
  constexpr long kSlack = 3600;
  // Both calls count seconds from now. With 825 days the end is 71280000 - 3600 seconds ahead and
  // the start 3600 back, so the span is still 825 days.
  X509_gmtime_adj(X509_getm_notBefore(c), -kSlack);
  X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(options.validDays) * 24 * 3600 - kSlack);

  X509_NAME* subject = X509_get_subject_name(c);
  const std::string cn = commonNameFor(options, dnsNames, ipAddresses);
  // `subject` points into the certificate, so the entry needs no setting back. UTF-8 is stated
  // because the name may be Cyrillic, as the fixed one is. OpenSSL refuses a common name of more
  // than 64 characters, and that ends in fail().
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1) {
    fail("cannot set the name");
  }
  // The issuer's name is copied, so a self-signed certificate must have its subject filled in
  // before this.
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  // Must come before the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(c, key.get());

  X509* signer = issuer != nullptr ? issuer : c;
  if (options.isCA) {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    // An RSA key may also encrypt the session secret in older TLS key exchanges, hence
    // keyEncipherment; an EC key only signs here.
    addExtension(c, signer, NID_key_usage,
                 options.keyType == TKeyType::Rsa2048 ? "critical,digitalSignature,keyEncipherment"
                                                      : "critical,digitalSignature");
  }
  if (options.serverAuth) addExtension(c, signer, NID_ext_key_usage, "serverAuth");
  addExtension(c, signer, NID_subject_key_identifier, "hash");
  // Copied from the issuer's subject key identifier; "always" makes it an error if the issuer has
  // none. A self-signed certificate would only point to itself, so it goes without.
  if (issuer != nullptr) addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  if (const std::string names = subjectAltNames(dnsNames, ipAddresses); !names.empty()) {
    addExtension(c, signer, NID_subject_alt_name, names);
  }
  // Signing comes last, because the signature covers all the fields set above. X509_sign returns
  // the signature's length, so 0 means failure.
  if (X509_sign(c, issuerKey != nullptr ? issuerKey : key.get(), EVP_sha256()) == 0) {
    fail("cannot sign");
  }
  return {keyToPem(key.get(), options.keyPassword), certificateToPem(c)};
}

}  // namespace

TIssuedCertificate makeSelfSignedCertificate(const std::vector<std::string>& dnsNames,
                                             const std::vector<std::string>& ipAddresses,
                                             const TCertificateOptions& options) {
  return issue(dnsNames, ipAddresses, options, nullptr, nullptr);
}

TIssuedCertificate makeCertificateAuthority(const std::string& commonName,
                                            TCertificateOptions options) {
  // `options` is a copy, so the caller's stay unchanged.
  options.commonName = commonName;
  options.isCA = true;
  return issue({}, {}, options, nullptr, nullptr);
}

TIssuedCertificate makeSignedCertificate(const std::vector<std::string>& dnsNames,
                                         const std::vector<std::string>& ipAddresses,
                                         const TIssuedCertificate& issuer,
                                         const TCertificateOptions& options,
                                         const std::string& issuerKeyPassword) {
  // Both objects are owned here and only lent to issue(), which uses them until it returns.
  const X509Ptr issuerCertificate = readCertificate(issuer.certificatePem, "the issuer's");
  const KeyPtr issuerKey = readKey(issuer.keyPem, issuerKeyPassword);
  return issue(dnsNames, ipAddresses, options, issuerCertificate.get(), issuerKey.get());
}

std::int64_t certificateNotAfter(const std::string& certificatePem) {
  const X509Ptr certificate = readCertificate(certificatePem, "the");
  // Counted from the epoch by OpenSSL itself: the C library has no portable inverse of gmtime.
  const std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> epoch(ASN1_TIME_set(nullptr, 0),
                                                                    &ASN1_TIME_free);
  int days = 0;
  int seconds = 0;
  if (!epoch ||
      ASN1_TIME_diff(&days, &seconds, epoch.get(), X509_get0_notAfter(certificate.get())) != 1) {
    fail("cannot read the end of the validity");
  }
  // The days are widened before multiplying: from 24856 days on, early in 2038, the product no
  // longer fits 32 bits. Both parts carry the same sign, so a date before 1970 comes out right as
  // a negative number.
  return static_cast<std::int64_t>(days) * 86400 + seconds;
}

// Checks the signature alone, not names, validity or the CA flag. An unreadable certificate throws
// instead of giving false.
bool isSignedBy(const std::string& certificatePem, const std::string& issuerPem) {
  const X509Ptr certificate = readCertificate(certificatePem, "the");
  const X509Ptr issuer = readCertificate(issuerPem, "the issuer's");
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer.get());
  const bool signedBy = issuerKey != nullptr && X509_verify(certificate.get(), issuerKey) == 1;
  // A failed check leaves entries in the error queue although "no" is a normal answer here; a
  // later fail() would otherwise report them.
  ERR_clear_error();
  return signedBy;
}

bool keyMatchesCertificate(const TIssuedCertificate& pair, const std::string& keyPassword) {
  const X509Ptr certificate = readCertificate(pair.certificatePem, "the");
  const KeyPtr key = readKey(pair.keyPem, keyPassword);
  // Compares the public key in the certificate with that of the private key. A wrong password has
  // already thrown in readKey, so false means two readable halves that do not belong together.
  const bool matches = X509_check_private_key(certificate.get(), key.get()) == 1;
  ERR_clear_error();
  return matches;
}

}  // namespace tilara
