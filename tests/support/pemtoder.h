// DER encodings of PEM certificates and keys, for tests of the DER fallbacks.
#pragma once

#include <string>

namespace tilara::test {

[[nodiscard]] std::string certificatePemToDer(const std::string& pem);
// The key must not be encrypted.
[[nodiscard]] std::string keyPemToDer(const std::string& pem);

}  // namespace tilara::test
