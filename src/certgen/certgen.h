// Making private keys and X.509 certificates: a self-signed server certificate for given names
// and addresses, a certificate authority, and certificates that a CA signs (for a server, an
// intermediate CA or a client). The `init` command and the tests use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tilara {

enum class TKeyType {
  EcP256,  // cheap handshakes; the default
  Rsa2048,
};

struct TCertificateOptions {
  std::string commonName;  // empty: the first DNS name, else the first address, else "Тилара"
  TKeyType keyType = TKeyType::EcP256;
  int validDays = 825;      // from an hour before now: 825 is the most Apple's systems accept
  bool isCA = false;        // may sign other certificates
  std::string keyPassword;  // not empty: the key PEM is encrypted (AES-256-CBC) with it
  bool serverAuth = false;  // marks the certificate for TLS servers (extendedKeyUsage), which
                            // Apple's systems require of a server certificate
};

// A PEM private key and its PEM certificate.
struct TIssuedCertificate {
  std::string keyPem;
  std::string certificatePem;
};

// A new key and a self-signed certificate whose subjectAltName lists `dnsNames` and
// `ipAddresses` (IPv4 or IPv6 text). Throws std::runtime_error when OpenSSL refuses (for example
// an address that is not numeric).
[[nodiscard]] TIssuedCertificate makeSelfSignedCertificate(
    const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
    const TCertificateOptions& options = {});

// A new self-signed certificate authority.
[[nodiscard]] TIssuedCertificate makeCertificateAuthority(const std::string& commonName,
                                                          TCertificateOptions options = {});

// A new key and a certificate signed by `issuer` (whose key is encrypted with
// `issuerKeyPassword`, if any). Names may be empty, as for a client certificate.
[[nodiscard]] TIssuedCertificate makeSignedCertificate(const std::vector<std::string>& dnsNames,
                                                       const std::vector<std::string>& ipAddresses,
                                                       const TIssuedCertificate& issuer,
                                                       const TCertificateOptions& options = {},
                                                       const std::string& issuerKeyPassword = "");

// The end of the validity of the first certificate in `certificatePem`, in seconds since
// 1970-01-01 UTC. Throws std::runtime_error when it is not a PEM certificate.
[[nodiscard]] std::int64_t certificateNotAfter(const std::string& certificatePem);

// True when the first certificate in `certificatePem` carries a valid signature by the key of
// the certificate `issuerPem`. Throws std::runtime_error when either is not a PEM certificate.
[[nodiscard]] bool isSignedBy(const std::string& certificatePem, const std::string& issuerPem);

// True when `issuer.keyPem` (encrypted with `keyPassword`, if any) is the key of
// `issuer.certificatePem`. Throws std::runtime_error when either does not read.
[[nodiscard]] bool keyMatchesCertificate(const TIssuedCertificate& pair,
                                         const std::string& keyPassword = "");

}  // namespace tilara
