// The load generator's HTTPS client: one new TCP connection and TLS handshake per request (resuming
// the previous session when asked), the request out, everything up to the server's close back.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tilara::bench {

struct SSLCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ClientContextPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// A client context that accepts any server certificate (the benchmark measures the server, and
// both servers present the same self-signed one) and keeps no session cache of its own.
// `maxVersion` (e.g. TLS1_2_VERSION) caps the protocol; 0 allows what the library allows.
[[nodiscard]] ClientContextPtr makeClientContext(int maxVersion = 0);

// A blocking TCP connection to 127.0.0.1:`port` with `timeout` on the connect and on every later
// read and write, from 127.0.0.`sourceOctet` when it is above 0 (the system picks otherwise); -1
// on failure.
[[nodiscard]] int connectLoopback(int port, std::chrono::milliseconds timeout, int sourceOctet = 0);

// Where an exchange failed; None when a complete reply with the expected status arrived.
enum class Failure { None, Connect, Handshake, Send, Receive, Status, Truncated };
[[nodiscard]] const char* failureName(Failure failure);

struct Reply {
  Failure failure = Failure::None;
  int status = 0;    // from the status line; 0 when none was read
  std::string head;  // status line and header lines, CR LF kept
  std::string body;  // Content-Length bytes
  bool resumed = false;
  std::string protocol;  // TLS version and cipher of the connection
};

// The first header value named `name` (exact letter case), or empty text.
[[nodiscard]] std::string headerValue(std::string_view head, std::string_view name);

// One client: connects to 127.0.0.1 only. Not shared between threads.
class HttpsClient {
 public:
  HttpsClient(SSL_CTX* ctx, int port, bool resume);

  // Sends `request` on a new connection and reads until the server closes, each wait at most
  // `timeout` (also the bound of the connect and the handshake). A reply counts as complete when
  // its head ended and its body holds Content-Length bytes; its status must be `expectStatus`.
  [[nodiscard]] Reply exchange(std::string_view request, std::chrono::milliseconds timeout,
                               int expectStatus = 200);

 private:
  SSL_CTX* ctx_;
  int port_;
  bool resume_;
  SessionPtr session_;  // the last session the server gave, offered on the next connection
};

// "GET <path> HTTP/1.1" with Host and Connection: close, and `cookie` as the session cookie when
// not empty.
[[nodiscard]] std::string getRequest(std::string_view path, std::string_view cookie = {});
// A URL-encoded form POST to `path`.
[[nodiscard]] std::string postRequest(std::string_view path, std::string_view form,
                                      std::string_view cookie = {});
// The form value with the bytes outside [A-Za-z0-9-_.~] percent-encoded.
[[nodiscard]] std::string formEncode(std::string_view value);

}  // namespace tilara::bench
