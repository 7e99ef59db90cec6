// Linked into every test program: OpenSSL's clean-up at exit would free its locks under server
// threads that are still ending when a test program returns, as the programs themselves avoid.
#include <openssl/crypto.h>

namespace {
const bool kNoCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace
