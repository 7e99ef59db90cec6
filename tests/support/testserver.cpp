/*
 * Builds a complete server environment in a temporary folder and runs the listener inside the test
 * process. The constructor writes certificates, users, pages and configuration first, since
 * start() loads the application's data and then gives the listener a copy of the configuration.
 * The connection count is shared with each listener and outlives it, so a test can stop the
 * listener and still wait for its connections. The functions at the end take raw replies apart for
 * checks.
 */
#include "support/testserver.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "server/debuglog.h"

namespace tilara::test {

const char* const TestServer::kLoginPage = "<html>login</html>";
const char* const TestServer::kMainPage = "<html>main</html>";

namespace {

// The file names are relative and match what the constructor writes. With port 0 the system picks
// a free port, which port() reports.
nlohmann::json defaultConfig() {
  nlohmann::json config = {{"DebugMode", true},
                           {"BindAddress", "127.0.0.1"},
                           {"BindPort", 0},
                           {"CanReadTimeout", 100},
                           {"ReceiveTimeout", 3000},
                           {"CACertificateFile", "ca.crt"},
                           {"CertificateFile", "server.crt"},
                           {"PrivateKeyFile", "server.key"},
                           {"StaticFileURIs",
                            {{{"URI", "/login"},
                              {"FilePath", "web/login.html"},
                              {"ContentType", "text/html; charset=utf-8"},
                              {"RequireAuthorized", false}},
                             {{"URI", "/main"},
                              {"FilePath", "web/main.html"},
                              {"ContentType", "text/html; charset=utf-8"},
                              {"RequireAuthorized", true}}}}};
  return config;
}

TCertificateOptions named(const std::string& commonName) {
  TCertificateOptions options;
  options.commonName = commonName;
  return options;
}

constexpr const char* kUsers = R"({"Users": [
  {"UID": "u-anna", "Login": "anna", "Password": "pw-anna", "DisplayName": "Анна"},
  {"UID": "u-boris", "Login": "boris", "Password": "pw-boris", "DisplayName": "Борис"}
]})";

}  // namespace

// Members are initialised in the order the class declares them, so dir and clock must stay
// declared before app, which is built from both.
TestServer::TestServer(const nlohmann::json& config, bool startNow)
    : clock(std::make_shared<ManualClock>(encodeDateTime(2021, 1, 5, 9, 7, 3), 180)),
      app(dir.base(), clock),
      connections_(std::make_shared<TConnectionCount>()) {
  ca = makeCertificateAuthority("Test CA");
  server = makeSignedCertificate({"localhost"}, {"127.0.0.1"}, ca, named("server-1"));
  dir.write("ca.crt", ca.certificatePem);
  dir.write("server.crt", server.certificatePem);
  dir.write("server.key", server.keyPem);
  dir.write("config/users.json", kUsers);
  dir.write("web/login.html", kLoginPage);
  dir.write("web/main.html", kMainPage);
  writeConfig(config);
  // Without startNow the folder is ready but nothing listens, so a test can change files before it
  // calls start().
  if (startNow) start();
}

TestServer::~TestServer() {
  stop();
  // The connections use `app`; it must outlive them.
  if (!waitForConnections(60000)) std::abort();
  // The log switch is not part of this object, so it is turned off here rather than left on for
  // the next test.
  setDebugLogEnabled(false);
}

void TestServer::writeConfig(const nlohmann::json& config) {
  nlohmann::json merged = defaultConfig();
  // update replaces top-level members whole: a config with its own StaticFileURIs drops both
  // default pages, while one with only BindPort leaves the rest alone.
  merged.update(config);
  dir.write("config/webserver.json", merged.dump(2));
}

void TestServer::start() {
  app.loadData();
  // The new listener is constructed before the assignment destroys an earlier one, so call stop()
  // first if both would use the same port. If the constructor throws, daemon_ stays as it was.
  daemon_ = std::make_unique<TTCPHttpDaemon>(app.configCopy(), app, connections_);
}

void TestServer::stop() {
  daemon_.reset();
}

bool TestServer::waitForConnections(int boundMs) const {
  return connections_->waitIdle(std::chrono::milliseconds(boundMs));
}

std::vector<std::string> TestServer::debugLines() const {
  std::vector<std::string> lines;
  if (!dir.exists("debug.txt")) return lines;
  const std::string text = dir.read("debug.txt");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    // "a\r\nb" gives "a" and "b", while "a\r\n" gives only "a": no empty line is added after a
    // final CR LF.
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

void TestServer::replaceServerCertificate(const std::string& commonName) {
  server = makeSignedCertificate({"localhost"}, {"127.0.0.1"}, ca, named(commonName));
  dir.write("server.crt.new", server.certificatePem);
  dir.write("server.key.new", server.keyPem);
  // The files are written under other names first, so a reader never finds a half-written one.
  // Between the two renames the new key stands beside the old certificate.
  std::filesystem::rename(dir.path("server.key.new"), dir.path("server.key"));
  std::filesystem::rename(dir.path("server.crt.new"), dir.path("server.crt"));
}

HttpReply parseReply(const std::string& bytes) {
  HttpReply reply;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t end = bytes.find("\r\n", start);
    // The head was cut short: complete stays false, the body stays empty and the unfinished line
    // is dropped.
    if (end == std::string::npos) return reply;
    std::string line = bytes.substr(start, end - start);
    start = end + 2;
    if (line.empty()) break;
    if (first) {
      reply.statusLine = std::move(line);
      first = false;
    } else {
      reply.headers.push_back(std::move(line));
    }
  }
  reply.complete = true;
  // The body is everything after the empty line, neither checked against Content-Length nor
  // decoded from chunks.
  reply.body = bytes.substr(start);
  return reply;
}

std::string headerValue(const HttpReply& reply, const std::string& name) {
  const std::string prefix = name + ": ";
  for (const auto& line : reply.headers) {
    // rfind from position 0 can match only at the start, so this is a prefix test. The match is
    // case-sensitive and needs exactly one colon and a space after the name.
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

}  // namespace tilara::test
