// A running server for loopback tests: a TempDir with the configuration, two users, a web page and
// certificates made for the test (a CA and a server certificate it signed), a chat application on
// a settable clock, and the listener on 127.0.0.1 with a port the system chose.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "certgen/certgen.h"
#include "chat/chatapp_class.h"
#include "platform/platform.h"
#include "server/uhttpsserver.h"
#include "support/tempdir.h"
#include "support/tlsclient.h"

namespace tilara::test {

class TestServer {
 public:
  // Writes the folder; `config` members replace the defaults of config/webserver.json
  // (127.0.0.1, port 0, debug log on, CanReadTimeout 100, ReceiveTimeout 3000, the certificate
  // files, "/login" and "/main" pages). Starts the server when `start` is set.
  explicit TestServer(const nlohmann::json& config = nlohmann::json::object(), bool start = true);
  // Stops the listener and waits (bounded) for every connection to end.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void writeConfig(const nlohmann::json& config);
  // loadData, then a new listener with a copy of the configuration. Throws what they throw.
  void start();
  void stop();
  // True when every connection ended within the bound.
  [[nodiscard]] bool waitForConnections(int boundMs = 20000) const;

  [[nodiscard]] int port() const { return daemon_ ? daemon_->boundPort() : 0; }
  [[nodiscard]] TlsReply request(std::string_view raw, const TlsClientOptions& options = {}) const {
    return tlsRequest(port(), raw, options);
  }
  // debug.txt as lines without their CR LF (a last line without CR LF is kept as it is).
  [[nodiscard]] std::vector<std::string> debugLines() const;

  // Writes a new server certificate and key (signed by `ca`) to server.crt and server.key,
  // replacing the files by rename.
  void replaceServerCertificate(const std::string& commonName);

  TempDir dir;
  std::shared_ptr<ManualClock> clock;
  TIssuedCertificate ca;      // ca.crt
  TIssuedCertificate server;  // server.crt, server.key (CN "server-1")
  TChatApp app;

  static const char* const kLoginPage;
  static const char* const kMainPage;

 private:
  std::shared_ptr<TConnectionCount> connections_;
  std::unique_ptr<TTCPHttpDaemon> daemon_;
};

// Splits a reply into its head (status line and header lines, without CR LF) and its body.
struct HttpReply {
  std::string statusLine;
  std::vector<std::string> headers;
  std::string body;
  bool complete = false;  // a head that ended with an empty line was found
};
[[nodiscard]] HttpReply parseReply(const std::string& bytes);

// The value of the first header line named `name` (exact), or empty text.
[[nodiscard]] std::string headerValue(const HttpReply& reply, const std::string& name);

}  // namespace tilara::test
