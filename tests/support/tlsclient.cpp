/*
 * Runs one client exchange with a server on the loopback address, over TLS or plain TCP, and
 * reports how far it got. tlsRequest connects, sets up a context, shakes hands, writes the request
 * piece by piece and reads until the peer closes or the deadline passes. An early return hands
 * back the reply with the flags set so far, which is how a caller tells a refused connection from
 * a failed handshake. rawRequest does the same without TLS, and connectFrom gives the bare socket
 * to its caller.
 */
#include "support/tlsclient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "net/socketcalls.h"
#include "support/testsocket.h"

namespace tilara::test {

namespace {

using Clock = std::chrono::steady_clock;

// Owns the descriptor, so an early return still closes it. In tlsRequest it is declared before the
// SSL object and therefore outlives it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) closeSocketFd(fd);
  }
};

// The qualified call reaches the function outside this unnamed namespace; an unqualified one would
// find this wrapper instead.
bool connectLoopback(int port, int boundMs, Fd& out, const std::string& source = "") {
  out.fd = test::connectLoopback(port, boundMs, source);
  return out.fd >= 0;
}

bool pastDeadline(Clock::time_point deadline) {
  return Clock::now() >= deadline;
}

// What a client that gives up does before its socket is closed.
void leave(SSL* ssl, int fd, TlsLeave how) {
  if (how == TlsLeave::CloseNotify) {
    (void)SSL_shutdown(ssl);
    ERR_clear_error();
  } else if (how == TlsLeave::Reset) {
    resetOnClose(fd);
  }
}

}  // namespace

TlsReply tlsRequest(int port, std::string_view request, const TlsClientOptions& options) {
  TlsReply reply;
  // Taken before connecting, so time spent on the connection and handshake counts too.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.boundMs);
  Fd socket;
  if (!connectLoopback(port, options.boundMs, socket, options.sourceAddress)) return reply;
  reply.connected = true;

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  if (options.trustFile.empty()) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx.get(), options.trustFile.c_str(), nullptr) != 1) {
      ERR_clear_error();
      // An unusable trust file ends like a failed handshake: connected is true, handshakeOk false.
      return reply;
    }
  }
  if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx.get(), options.maxVersion);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);  // the caller keeps sessions
  if (!options.certificateFile.empty() &&
      (SSL_CTX_use_certificate_chain_file(ctx.get(), options.certificateFile.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx.get(), options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)) {
    ERR_clear_error();
    return reply;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  // SSL_free does not close a descriptor set this way; that stays with `socket`.
  SSL_set_fd(ssl.get(), socket.fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  // A session can only be offered before the handshake, and the server may decline it, so
  // `resumed` is read afterwards.
  if (options.session) SSL_set_session(ssl.get(), options.session.get());
  if (SSL_connect(ssl.get()) != 1) {
    ERR_clear_error();
    return reply;
  }
  reply.handshakeOk = true;
  reply.resumed = SSL_session_reused(ssl.get()) == 1;
  if (const STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) {
    reply.peerChainLength = sk_X509_num(chain);
  }
  if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
    char name[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name) >
        0) {
      reply.peerCommonName = name;
    }
  }
  // With a request of 10 bytes, firstRecordSize 3 and recordSize 4, the writes carry 3, 4 and 3
  // bytes. An empty request never enters the loop.
  const std::size_t piece = options.recordSize > 0 ? options.recordSize : request.size();
  for (std::size_t at = 0; at < request.size();) {
    if (at > 0 && options.recordPauseMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.recordPauseMs));
    }
    std::size_t written = 0;
    const std::size_t size =
        std::min(at == 0 && options.firstRecordSize > 0 ? options.firstRecordSize : piece,
                 request.size() - at);
    if (SSL_write_ex(ssl.get(), request.data() + at, size, &written) != 1) {
      ERR_clear_error();
      // Reading still follows, so whatever the server sent before the write failed is collected.
      break;
    }
    // Partial writes are not enabled, so a successful write has taken the whole piece.
    at += size;
  }
  // A client that never reads keeps its connection open until the bound.
  if (!options.readReply) std::this_thread::sleep_until(deadline);
  char buffer[16384];
  while (options.readReply && !pastDeadline(deadline)) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got) == 1) {
      reply.received.append(buffer, got);
      continue;
    }
    const int reason = SSL_get_error(ssl.get(), 0);
    // A receive that ran into the bound is not a close.
    const bool timedOut =
        reason == SSL_ERROR_WANT_READ || (reason == SSL_ERROR_SYSCALL && lastCallTimedOut());
    // A reset or a TLS error counts as a close as well; only a timeout does not.
    reply.closedByPeer = !timedOut;
    if (reply.closedByPeer && options.afterServerClose) options.afterServerClose();
    if (reply.closedByPeer && options.holdAfterServerCloseMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.holdAfterServerCloseMs));
    }
    // Answering the server's close notification keeps the session resumable: OpenSSL drops a
    // session whose connection ends without one.
    if (reason == SSL_ERROR_ZERO_RETURN) SSL_shutdown(ssl.get());
    break;
  }
  ERR_clear_error();
  // TLS 1.3 tickets arrive after the handshake; the session is complete only now.
  if (SSL_SESSION* session = SSL_get1_session(ssl.get())) {
    reply.session = SessionPtr(session, &SSL_SESSION_free);
  }
  if (!reply.closedByPeer) leave(ssl.get(), socket.fd, options.leave);
  return reply;
}

RawReply rawRequest(int port, std::string_view bytes, int boundMs) {
  RawReply reply;
  const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
  Fd socket;
  if (!connectLoopback(port, boundMs, socket)) return reply;
  reply.connected = true;
  if (!bytes.empty()) (void)sendBounded(socket.fd, bytes.data(), bytes.size());
  char buffer[16384];
  while (!pastDeadline(deadline)) {
    const long n = receiveBounded(socket.fd, buffer, sizeof buffer);
    if (n > 0) {
      reply.received.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // 0 is the end of the stream; a negative result counts as a close unless the receive timed
    // out.
    reply.closedByPeer = n == 0 || !lastCallTimedOut();
    break;
  }
  return reply;
}

int connectFrom(const std::string& sourceAddress, int port, int boundMs) {
  Fd socket;
  if (!connectLoopback(port, boundMs, socket, sourceAddress)) return -1;
  // Leaving -1 behind keeps the destructor from closing the descriptor, which now belongs to the
  // caller.
  return std::exchange(socket.fd, -1);
}

}  // namespace tilara::test
