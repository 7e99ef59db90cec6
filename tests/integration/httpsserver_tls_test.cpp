// The TLS side of the server over loopback: handshake failures and their log line, bounded
// handshakes, key passwords, chains, client certificates, certificate swaps and resumption.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "certgen/certgen.h"
#include "support/pemtoder.h"
#include "support/testserver.h"

namespace tilara::test {
namespace {

// Each test starts a TestServer, sends it raw bytes or a TLS request, and checks both what the
// client got back and what the server wrote to its debug lines. A test that must put its own
// certificates or config in place passes false to the constructor, writes the files into
// server.dir, and only then calls start(). Log checks follow waitForConnections(), so that lines
// are counted after the connections have ended. served() is the shared measure of success, and
// linesStartingWith() picks out the log lines to count.
const char* const kGet = "GET / HTTP/1.1\r\n\r\n";
const std::string kSSLErrorLine = "SSL error: Sock.SSLAcceptConnection = False Sock.SSL.LastError ";

// A finished handshake is not enough: the reply must also carry a 200 status line. The server
// answers with HTTP/1.0 although kGet asks with HTTP/1.1.
bool served(const TlsReply& reply) {
  return reply.handshakeOk && parseReply(reply.received).statusLine == "HTTP/1.0 200";
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that doesn't scan the rest of the line.
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

TCertificateOptions named(const std::string& commonName, bool isCA = false) {
  TCertificateOptions options;
  options.commonName = commonName;
  options.isCA = isCA;
  return options;
}

TEST(HttpsTlsTest, ClientsThatDoNotSpeakTlsGetNoReply) {
  TestServer server;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The garbage case holds a zero byte, so its length is given explicitly: 5 leading bytes plus 21
  // of text make 26. Without it the string would end after three bytes.
  const Case cases[] = {
      {"plain HTTP", kGet},
      {"garbage", std::string("\x16\x03\x01\x00\x05hello-garbage-garbage", 26)},
      {"binary noise", std::string(300, '\xff')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply reply = rawRequest(server.port(), c.bytes);
    ASSERT_TRUE(reply.connected);
    EXPECT_TRUE(reply.closedByPeer);
    // OpenSSL may send an alert record; never an HTTP reply.
    EXPECT_EQ(reply.received.find("HTTP/"), std::string::npos);
  }
  ASSERT_TRUE(server.waitForConnections());
  const auto errors = linesStartingWith(server.debugLines(), kSSLErrorLine);
  // Exactly one line per refused client: three cases, three lines. A missing line and a doubled
  // one both fail.
  ASSERT_EQ(errors.size(), std::size(cases));
  // Every line here begins with the prefix, so substr at the prefix length can't throw.
  for (const auto& line : errors) {
    // A real OpenSSL code and its text follow.
    EXPECT_NE(line.substr(kSSLErrorLine.size(), 2), "0 ") << line;
    EXPECT_NE(line.find("error:"), std::string::npos) << line;
  }
  // The failed handshakes must leave the server able to serve a proper client.
  EXPECT_TRUE(served(server.request(kGet)));
}

TEST(HttpsTlsTest, StalledHandshakeIsDroppedAfterReceiveTimeout) {
  // The whole handshake of the client that is served meanwhile must fit in this time too.
  TestServer server(nlohmann::json{{"ReceiveTimeout", 2000}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"silent client", ""},
      {"half a record header", std::string("\x16\x03\x01", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply stalled;
    // The stalled client runs in its own thread so that its open handshake overlaps the request
    // below. The thread writes to stalled, which may be read only after join().
    std::thread client([&] { stalled = rawRequest(server.port(), c.bytes, 30000); });
    // Meanwhile the server serves others.
    EXPECT_TRUE(served(server.request(kGet)));
    // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    client.join();
    ASSERT_TRUE(stalled.connected);
    EXPECT_TRUE(stalled.closedByPeer) << "the handshake must not wait for ever";
    EXPECT_EQ(stalled.received, "");
  }
  ASSERT_TRUE(server.waitForConnections());
  // Only the two stalled clients may leave an error line; the two clients served meanwhile add
  // none.
  EXPECT_EQ(linesStartingWith(server.debugLines(), kSSLErrorLine).size(), std::size(cases));
}

TEST(HttpsTlsTest, EmptyPrivateKeyFileFailsEveryHandshake) {
  TestServer server(nlohmann::json{{"PrivateKeyFile", ""}});
  // The second round shows that the failure repeats for a later connection and that the server
  // still accepts one.
  for (int i = 0; i < 2; ++i) {
    const TlsReply reply = server.request(kGet);
    EXPECT_TRUE(reply.connected);
    EXPECT_FALSE(reply.handshakeOk);
  }
  ASSERT_TRUE(server.waitForConnections());
  const auto lines = server.debugLines();
  EXPECT_EQ(linesStartingWith(lines, "SSL error: ").size(), 2u);
  // The empty name stands for the base folder itself.
  EXPECT_EQ(linesStartingWith(lines, "Key file ").at(0), "Key file " + server.dir.base());
}

TEST(HttpsTlsTest, EncryptedKeyNeedsTheConfiguredPassword) {
  // Must stay equal to the literal in the "right password" row. The key is encrypted with this one
  // in all three cases; only the configured password varies.
  const std::string password = "Geheim-42";
  struct Case {
    const char* name;
    const char* configured;
    bool handshake;
    const char* passwordLine;
  };
  const Case cases[] = {
      {"right password", "Geheim-42", true, "Password (set)"},
      {"wrong password", "wrong-one", false, "Password (set)"},
      {"no password", "", false, "Password (none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(nlohmann::json{{"PrivateKeyPassword", c.configured}}, false);
    TCertificateOptions options = named("encrypted");
    options.keyPassword = password;
    const auto issued = makeSignedCertificate({"localhost"}, {}, server.ca, options);
    server.dir.write("server.crt", issued.certificatePem);
    server.dir.write("server.key", issued.keyPem);
    server.start();
    const TlsReply reply = server.request(kGet);
    EXPECT_EQ(reply.handshakeOk, c.handshake);
    EXPECT_EQ(served(reply), c.handshake);
    server.stop();
    ASSERT_TRUE(server.waitForConnections());
    const auto lines = server.debugLines();
    // at(0) throws if the line is missing, which fails the test instead of reading past the end.
    EXPECT_EQ(linesStartingWith(lines, "Password ").at(0), c.passwordLine);
    for (const auto& line : lines) {
      // Neither the real password nor the wrong configured one may show up in any debug line.
      EXPECT_EQ(line.find(password), std::string::npos) << line;
      EXPECT_EQ(line.find("wrong-one"), std::string::npos) << line;
    }
  }
}

TEST(HttpsTlsTest, ChainFileIsSentWhole) {
  TestServer server(nlohmann::json::object(), false);
  // Marked as a CA because it signs the leaf below.
  const auto intermediate = makeSignedCertificate({}, {}, server.ca, named("Intermediate", true));
  const auto leaf =
      makeSignedCertificate({"localhost"}, {"127.0.0.1"}, intermediate, named("leaf"));
  // The leaf comes first, since OpenSSL takes the first certificate of a chain file as the
  // server's own and the rest as its issuers.
  server.dir.write("server.crt", leaf.certificatePem + intermediate.certificatePem);
  server.dir.write("server.key", leaf.keyPem);
  server.start();
  TlsClientOptions options;
  options.trustFile = server.dir.path("ca.crt").string();  // the root only
  const TlsReply reply = server.request(kGet, options);
  EXPECT_TRUE(served(reply));
  // Leaf and intermediate make 2; the root is not in the file. The client trusts only the root, so
  // it can't build the path unless the intermediate is sent.
  EXPECT_EQ(reply.peerChainLength, 2);
  EXPECT_EQ(reply.peerCommonName, "leaf");
}

TEST(HttpsTlsTest, DerCertificateAndKeyAreLoaded) {
  TestServer server(nlohmann::json::object(), false);
  // The fixture's own certificate is converted, not a new one issued, hence the common name
  // "server-1" below.
  server.dir.write("server.der", certificatePemToDer(server.server.certificatePem));
  server.dir.write("server.kder", keyPemToDer(server.server.keyPem));
  server.writeConfig({{"CertificateFile", "server.der"}, {"PrivateKeyFile", "server.kder"}});
  server.start();
  const TlsReply reply = server.request(kGet);
  EXPECT_TRUE(served(reply));
  EXPECT_EQ(reply.peerCommonName, "server-1");
}

TEST(HttpsTlsTest, VerifySSLRefusesOnlyForeignClientCertificates) {
  TestServer server(nlohmann::json{{"VerifySSL", true}}, false);
  const auto own = makeSignedCertificate({}, {}, server.ca, named("client"));
  const auto strangerCA = makeCertificateAuthority("Stranger CA");
  const auto foreign = makeSignedCertificate({}, {}, strangerCA, named("foreign client"));
  server.dir.write("own.crt", own.certificatePem);
  server.dir.write("own.key", own.keyPem);
  server.dir.write("foreign.crt", foreign.certificatePem);
  server.dir.write("foreign.key", foreign.keyPem);
  server.start();

  struct Case {
    const char* name;
    const char* certificate;  // empty: none
    bool accepted;
  };
  const Case cases[] = {
      {"no client certificate", "", true},
      {"certificate from the CA file", "own", true},
      {"certificate from another CA", "foreign", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClientOptions options;
    // Tests the first character: "" leaves both file options unset, while "own" gives own.crt and
    // own.key.
    if (*c.certificate) {
      options.certificateFile = server.dir.path(std::string(c.certificate) + ".crt").string();
      options.keyFile = server.dir.path(std::string(c.certificate) + ".key").string();
    }
    // (With TLS 1.3 the client may finish its side before the server refuses; nothing is served.)
    EXPECT_EQ(served(server.request(kGet, options)), c.accepted);
  }

  // Without VerifySSL the same foreign certificate is not looked at.
  server.stop();
  server.writeConfig({{"VerifySSL", false}});
  server.start();
  TlsClientOptions foreignClient;
  foreignClient.certificateFile = server.dir.path("foreign.crt").string();
  foreignClient.keyFile = server.dir.path("foreign.key").string();
  EXPECT_TRUE(served(server.request(kGet, foreignClient)));
}

TEST(HttpsTlsTest, ReplacedCertificateServesTheNextConnection) {
  for (const bool perConnection : {false, true}) {
    SCOPED_TRACE(perConnection ? "context per connection" : "shared context");
    TestServer server(nlohmann::json{{"TLSContextPerConnection", perConnection}});
    EXPECT_EQ(server.request(kGet).peerCommonName, "server-1");
    // A second request before the swap makes sure that the old certificate is already in use by a
    // context that has served connections.
    EXPECT_EQ(server.request(kGet).peerCommonName, "server-1");
    // The server is not restarted here: the very next connection must show the new certificate in
    // both modes.
    server.replaceServerCertificate("server-2");
    const TlsReply reply = server.request(kGet);
    EXPECT_EQ(reply.peerCommonName, "server-2");
    EXPECT_TRUE(served(reply));
  }
}

TEST(HttpsTlsTest, SharedContextLetsClientsResume) {
  struct Case {
    const char* name;
    bool perConnection;
    bool verifySSL;
    int maxVersion;
    bool resumes;
  };
  // A maxVersion of 0 sets no upper limit. The rows with VerifySSL matter because OpenSSL refuses
  // to resume sessions on a server that asks for client certificates unless a session id context
  // is set.
  const Case cases[] = {
      {"shared, TLS 1.3", false, false, 0, true},
      {"shared, TLS 1.2", false, false, TLS1_2_VERSION, true},
      {"shared, TLS 1.3, client certificates asked for", false, true, 0, true},
      {"shared, TLS 1.2, client certificates asked for", false, true, TLS1_2_VERSION, true},
      {"per connection, TLS 1.3", true, false, 0, false},
      {"per connection, TLS 1.2", true, false, TLS1_2_VERSION, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(
        nlohmann::json{{"TLSContextPerConnection", c.perConnection}, {"VerifySSL", c.verifySSL}});
    TlsClientOptions options;
    options.maxVersion = c.maxVersion;
    const TlsReply first = server.request(kGet, options);
    ASSERT_TRUE(served(first));
    EXPECT_FALSE(first.resumed);
    // Without a session to offer, the second handshake would be a full one anyway, and the
    // per-connection rows would pass without testing anything.
    ASSERT_NE(first.session, nullptr);
    options.session = first.session;
    const TlsReply second = server.request(kGet, options);
    EXPECT_TRUE(served(second));
    // Ticket keys and the session cache belong to the OpenSSL context. A shared context recognises
    // the session from the first request; a fresh one per connection doesn't, so the client falls
    // back to a full handshake and is still served.
    EXPECT_EQ(second.resumed, c.resumes);
  }
}

}  // namespace
}  // namespace tilara::test
