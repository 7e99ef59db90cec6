// The server side of non-blocking TLS against a real OpenSSL client over a socket pair: what a
// connection keeps in memory while it waits for its peer, and that what it sent before the wait
// (the last handshake flight, the session ticket) still arrives.
#include "net/tlsstream.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "certgen/certgen.h"
#include "net/socketcalls.h"
#include "net/tlscontext.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

using TStatus = TTlsStream::TStatus;
using Clock = std::chrono::steady_clock;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One connection: the stream on one end of a socket pair, an OpenSSL client on the other.
struct TConnection {
  TConnection() {
    connectedSocketPair(serverFd, clientFd);
    serverSocket = TSocketHandle(serverFd);
    clientSocket = TSocketHandle(clientFd);
  }
  int serverFd = -1;
  int clientFd = -1;
  TSocketHandle serverSocket;
  TSocketHandle clientSocket;
  std::unique_ptr<SSL, SslFree> client;
  TTlsStream stream;
  int ticketsReceived = 0;
};

// Waits (bounded, to catch a hang) until `fd` has something to read.
void waitForInput(int fd) {
  pollfd entry{fd, POLLIN, 0};
  ASSERT_EQ(pollSockets(&entry, 1, 10000), 1) << "nothing arrives";
}

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    const auto issued = makeSelfSignedCertificate({"localhost"}, {"127.0.0.1"});
    dir.write("cert.pem", issued.certificatePem);
    dir.write("key.pem", issued.keyPem);
    dir.write("ca.pem", issued.certificatePem);
    TTLSSettings settings;
    settings.CAFile = dir.path("ca.pem").string();
    settings.CertificateFile = dir.path("cert.pem").string();
    settings.PrivateKeyFile = dir.path("key.pem").string();
    serverCtx = buildServerContext(settings, true);
    ASSERT_NE(serverCtx, nullptr);
    clientCtx.reset(SSL_CTX_new(TLS_client_method()));
    ASSERT_NE(clientCtx, nullptr);
    // Counts the session tickets that reach the client.
    SSL_CTX_set_session_cache_mode(clientCtx.get(), SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_new_cb(clientCtx.get(), [](SSL* ssl, SSL_SESSION*) {
      ++*static_cast<int*>(SSL_get_app_data(ssl));
      return 0;
    });
  }
  void TearDown() override { ERR_clear_error(); }

  // Starts both ends, the client speaking at most `maxVersion`.
  void start(TConnection& c, int maxVersion) {
    c.client.reset(SSL_new(clientCtx.get()));
    ASSERT_NE(c.client, nullptr);
    ASSERT_EQ(SSL_set_max_proto_version(c.client.get(), maxVersion), 1);
    ASSERT_EQ(SSL_set_fd(c.client.get(), c.clientFd), 1);
    SSL_set_app_data(c.client.get(), &c.ticketsReceived);
    SSL_set_connect_state(c.client.get());
    ASSERT_TRUE(c.stream.start(c.serverFd, serverCtx.get()));
  }

  test::TempDir dir;
  SSLCtxPtr serverCtx;
  SSLCtxPtr clientCtx;
};

// Drives both ends until the handshake is done, the server as a connection does: its handshake,
// then reading until it would wait. `onServerWait` sees the stream whenever the server is about
// to wait for the client.
template <class OnWait>
void shakeHands(TConnection& c, OnWait onServerWait) {
  bool clientDone = false;
  bool serverDone = false;
  const auto bound = Clock::now() + std::chrono::seconds(20);
  while (!clientDone) {
    ASSERT_LT(Clock::now(), bound) << "the handshake hangs";
    const int result = SSL_do_handshake(c.client.get());
    if (result == 1) {
      clientDone = true;
    } else {
      ASSERT_EQ(SSL_get_error(c.client.get(), result), SSL_ERROR_WANT_READ);
    }
    TStatus status = TStatus::Ok;
    if (!serverDone) {
      status = c.stream.handshake();
      serverDone = status == TStatus::Ok;
    }
    if (serverDone) {
      char none = 0;
      std::size_t got = 0;
      status = c.stream.read(&none, 1, got);
    }
    ASSERT_EQ(status, TStatus::WantRead) << "a socket pair takes a whole flight";
    onServerWait();
    if (!clientDone) {
      ASSERT_NO_FATAL_FAILURE(waitForInput(c.clientFd));
    }
  }
  while (!serverDone) {
    ASSERT_LT(Clock::now(), bound) << "the handshake hangs";
    ASSERT_NO_FATAL_FAILURE(waitForInput(c.serverFd));
    const TStatus status = c.stream.handshake();
    ASSERT_TRUE(status == TStatus::Ok || status == TStatus::WantRead);
    serverDone = status == TStatus::Ok;
  }
}

// A connection that waits for its peer keeps no buffer of outgoing records, during the
// handshake and after it, and what it had queued still reaches the peer: the last handshake
// flight, the session ticket, and a reply written after the wait.
TEST_F(TlsStreamTest, AWaitForThePeerKeepsNoWriteBufferAndLosesNothing) {
  struct Case {
    const char* name;
    int maxVersion;
  };
  const Case cases[] = {{"TLS 1.3", TLS1_3_VERSION}, {"TLS 1.2", TLS1_2_VERSION}};
  for (const Case& version : cases) {
    SCOPED_TRACE(version.name);
    TConnection c;
    ASSERT_NO_FATAL_FAILURE(start(c, version.maxVersion));
    int waits = 0;
    ASSERT_NO_FATAL_FAILURE(shakeHands(c, [&] {
      ++waits;
      EXPECT_EQ(c.stream.writeBufferCapacity(), 0u) << "during the handshake";
    }));
    EXPECT_GT(waits, 0);

    // Part of a request head; the server reads until it would wait for the rest.
    const std::string part = "GET /contacts HTTP/1.1\r\nHost: localhost\r\n";
    std::size_t written = 0;
    ASSERT_EQ(SSL_write_ex(c.client.get(), part.data(), part.size(), &written), 1);
    std::string received;
    char chunk[256];
    const auto bound = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      ASSERT_LT(Clock::now(), bound) << "the request part never arrives";
      std::size_t got = 0;
      const TStatus status = c.stream.read(chunk, sizeof chunk, got);
      received.append(chunk, got);
      if (status == TStatus::Ok) continue;
      ASSERT_EQ(status, TStatus::WantRead);
      if (received.size() >= part.size()) break;
      ASSERT_NO_FATAL_FAILURE(waitForInput(c.serverFd));
    }
    EXPECT_EQ(received, part);
    EXPECT_EQ(c.stream.writeBufferCapacity(), 0u) << "while the rest of the head is awaited";

    // The session ticket left before the wait (TLS 1.3 sends it after the handshake).
    while (c.ticketsReceived == 0) {
      ASSERT_LT(Clock::now(), bound) << "no session ticket arrives";
      ASSERT_NO_FATAL_FAILURE(waitForInput(c.clientFd));
      char none = 0;
      std::size_t got = 0;
      ASSERT_NE(SSL_read_ex(c.client.get(), &none, 1, &got), 1);
      ASSERT_EQ(SSL_get_error(c.client.get(), 0), SSL_ERROR_WANT_READ);
    }
    EXPECT_EQ(c.ticketsReceived, 1);

    // A reply written after the wait, with the close notification, arrives whole.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::size_t consumed = 0;
    ASSERT_EQ(c.stream.write(reply, consumed, true), TStatus::Ok);
    EXPECT_EQ(consumed, reply.size());
    std::string answer;
    for (;;) {
      ASSERT_LT(Clock::now(), bound) << "the reply never arrives whole";
      std::size_t got = 0;
      if (SSL_read_ex(c.client.get(), chunk, sizeof chunk, &got) == 1) {
        answer.append(chunk, got);
        continue;
      }
      const int reason = SSL_get_error(c.client.get(), 0);
      if (reason == SSL_ERROR_ZERO_RETURN) break;
      ASSERT_EQ(reason, SSL_ERROR_WANT_READ);
      ASSERT_NO_FATAL_FAILURE(waitForInput(c.clientFd));
    }
    EXPECT_EQ(answer, reply);
  }
}

}  // namespace
}  // namespace tilara
