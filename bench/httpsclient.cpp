// Blocking sockets with receive and send time-outs underneath OpenSSL: a load generator thread
// serves one connection at a time, so a plain blocking client is the cheapest honest one.
#include "httpsclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tilara::bench {

namespace {

// Closes the descriptor after OpenSSL is done with it (declared before the SSL object).
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    // Holds the -1 of a failed connectLoopback too, and that must not reach close.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by the second time it may belong to a newer
  // connection.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and Descriptor
// still has to.
struct SSLFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

bool setTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // 2500 ms becomes 2 s and 500000 us. The remainder keeps tv_usec below a million, which the
  // kernel requires; a time-out of zero would mean waiting without a bound.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // SO_SNDTIMEO also bounds a blocking connect on Linux.
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// The status code of "HTTP/1.x NNN ...", or 0.
int statusOf(std::string_view head) {
  if (!head.starts_with("HTTP/1.")) return 0;
  const auto space = head.find(' ');
  // In "HTTP/1.1 200 OK" the space is at 8 and the digits at 9 to 11, so the head needs at least
  // 12 characters before the loop may index it.
  if (space == std::string_view::npos || space + 4 > head.size()) return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    code = code * 10 + (head[i] - '0');
  }
  return code;
}

}  // namespace

// The caller owns the returned descriptor and must close it; the failure paths here close it
// themselves.
int connectLoopback(int port, std::chrono::milliseconds timeout, int sourceOctet) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Sends small writes at once instead of holding them back for an acknowledgement. The result is
  // ignored, since a refusal costs only latency.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (sourceOctet > 0) {
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(sourceOctet));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
  }
  // The same structure now becomes the destination; bind has already taken the source address from
  // it.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The time-outs have to be set before connect, or the connect itself would run unbounded.
  if (!setTimeouts(fd, timeout) ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ClientContextPtr makeClientContext(int maxVersion) {
  ClientContextPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  if (maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx.get(), maxVersion) != 1) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // HttpsClient holds its one session itself, taken with SSL_get1_session, so the library's cache
  // would only add work.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // Both servers close after their reply; a close without a close notification is judged by the
  // reply's completeness instead.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

const char* failureName(Failure failure) {
  switch (failure) {
    case Failure::None:
      return "none";
    case Failure::Connect:
      return "connect";
    case Failure::Handshake:
      return "handshake";
    case Failure::Send:
      return "send";
    case Failure::Receive:
      return "receive";
    case Failure::Status:
      return "status";
    case Failure::Truncated:
      return "truncated";
  }
  return "unknown";
}

// Starts at the first CR LF, so the status line is skipped, and expects the head to keep its last
// CR LF, where the loop ends. In "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" the line starts at 17,
// its value is "5", and the CR LF at 34 leaves nothing after it.
std::string headerValue(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    // If no CR LF follows, end is npos and substr clips the huge length to the rest of the head.
    const std::string_view line = head.substr(start, end - start);
    // The colon must follow directly, so that asking for "Content" does not match
    // "Content-Length".
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return {};
}

HttpsClient::HttpsClient(SSL_CTX* ctx, int port, bool resume)
    : ctx_(ctx), port_(port), resume_(resume) {}

// Goes through connect, handshake, send, receive and checks in that order and returns at the first
// failure, with whatever the reply has gathered until then.
Reply HttpsClient::exchange(std::string_view request, std::chrono::milliseconds timeout,
                            int expectStatus) {
  Reply reply;
  const Descriptor fd(connectLoopback(port_, timeout));
  if (fd.get() < 0) {
    reply.failure = Failure::Connect;
    return reply;
  }
  const std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx_));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
    reply.failure = Failure::Handshake;
    return reply;
  }
  // OpenSSL takes its own reference, so session_ stays owned here. The server may still decline it
  // and do a full handshake, which is why the reply records what happened.
  if (resume_ && session_) SSL_set_session(ssl.get(), session_.get());
  if (SSL_connect(ssl.get()) != 1) {
    // The error queue belongs to the thread, and entries left in it could make SSL_get_error
    // misjudge a later connection.
    ERR_clear_error();
    session_.reset();  // a session the server no longer takes is not offered again
    reply.failure = Failure::Handshake;
    return reply;
  }
  reply.resumed = SSL_session_reused(ssl.get()) == 1;
  reply.protocol = std::string(SSL_get_version(ssl.get())) + " " + SSL_get_cipher_name(ssl.get());

  std::size_t written = 0;
  if (SSL_write_ex(ssl.get(), request.data(), request.size(), &written) != 1 ||
      written != request.size()) {
    ERR_clear_error();
    reply.failure = Failure::Send;
    return reply;
  }

  std::string received;
  char buffer[16 * 1024];
  // Runs until the server closes. The time-out bounds each wait for data, not the whole reply.
  for (;;) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got) == 1) {
      received.append(buffer, got);
      continue;
    }
    // SSL_read_ex reports failure as 0, hence the constant. A bare close also arrives as
    // SSL_ERROR_ZERO_RETURN because of the context's option, while a time-out or reset does not.
    const int reason = SSL_get_error(ssl.get(), 0);
    ERR_clear_error();
    if (reason != SSL_ERROR_ZERO_RETURN) {
      reply.failure = Failure::Receive;
    } else {
      // A clean end: without this mark SSL_free would take the session as broken and make it
      // unresumable. Like a browser, the client sends no close notification of its own.
      SSL_set_shutdown(ssl.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    break;
  }
  if (resume_) {
    // Read after the reply, so that a TLS 1.3 ticket sent after the handshake is included.
    SessionPtr next(SSL_get1_session(ssl.get()));
    // A session that cannot be resumed leaves the previous one in place.
    if (next && SSL_SESSION_is_resumable(next.get()) == 1) session_ = std::move(next);
  }
  if (reply.failure != Failure::None) return reply;

  const std::size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    reply.failure = Failure::Truncated;
    return reply;
  }
  // Adding 2 keeps the CR LF of the last header line, which headerValue relies on; adding 4 skips
  // the blank line as well.
  reply.head = received.substr(0, headEnd + 2);
  reply.body = received.substr(headEnd + 4);
  reply.status = statusOf(reply.head);
  const std::string length = headerValue(reply.head, "Content-Length");
  if (!length.empty()) {
    const auto declared = static_cast<std::size_t>(std::strtoull(length.c_str(), nullptr, 10));
    // With 100 declared, a body of 60 bytes is truncated and one of 120 is cut to 100. Without the
    // header, the close alone marks the end.
    if (reply.body.size() < declared) {
      reply.failure = Failure::Truncated;
      return reply;
    }
    reply.body.resize(declared);
  }
  // Checked last, so a short reply with the wrong status is reported as truncated.
  if (reply.status != expectStatus) reply.failure = Failure::Status;
  return reply;
}

// "Connection: close" is essential: exchange reads until the server closes, so a connection kept
// alive would end in a time-out.
std::string getRequest(std::string_view path, std::string_view cookie) {
  std::string request =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!cookie.empty()) request += "Cookie: session=" + std::string(cookie) + "\r\n";
  return request + "\r\n";
}

// The form must already be encoded, for example with formEncode, because its size is declared and
// its bytes are sent as they are.
std::string postRequest(std::string_view path, std::string_view form, std::string_view cookie) {
  std::string request = "POST " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                        std::to_string(form.size()) + "\r\n";
  if (!cookie.empty()) request += "Cookie: session=" + std::string(cookie) + "\r\n";
  return request + "\r\n" + std::string(form);
}

std::string formEncode(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // isalnum is undefined for negative values, which a plain char holds for bytes above 127 where
    // char is signed.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      // Room for the percent sign, two hex digits and the terminator: a space becomes "%20", and a
      // two-byte UTF-8 letter becomes two such groups.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace tilara::bench
