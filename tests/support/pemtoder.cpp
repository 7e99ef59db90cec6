/*
 * Turns PEM text into DER by parsing it into an OpenSSL object and encoding that object again.
 * Both conversions read through a memory BIO and end in take, which moves OpenSSL's buffer into a
 * string.
 */
#include "support/pemtoder.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace tilara::test {

namespace {

using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads the text in place without copying it, so the string must outlive the BIO.
BIOPtr memoryOf(const std::string& text) {
  return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

std::string take(unsigned char* der, int size) {
  // Zero or a negative size is how the i2d functions report failure.
  if (size <= 0) throw std::runtime_error("DER encoding failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::string certificatePemToDer(const std::string& pem) {
  const BIOPtr in = memoryOf(pem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) throw std::runtime_error("not a PEM certificate");
  // A null pointer makes i2d allocate the buffer itself, which take then frees.
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert.get(), &der);
  return take(der, size);
}

std::string keyPemToDer(const std::string& pem) {
  const BIOPtr in = memoryOf(pem);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("not a PEM key");
  unsigned char* der = nullptr;
  const int size = i2d_PrivateKey(key.get(), &der);
  return take(der, size);
}

}  // namespace tilara::test
