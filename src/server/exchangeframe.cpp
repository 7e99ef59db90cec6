// The pieces of a connection's flow that do not depend on how the connection waits.
#include "server/exchangeframe.h"

#include "server/debuglog.h"
#include "server/uhttpsserver.h"

namespace tilara {

namespace {

// Turns the configuration into TLS settings and formats two texts of a connection: the handshake's
// error line and the reply's head. None of the functions keeps state between calls;
// connectionTLSSettings alone writes to the debug log, while the other two return their text to
// the caller. File names are joined to BaseDir as they are, so BaseDir must end in its own
// separator.
std::string resolveFileName(const TWebServerConfig& config, const std::string& name) {
  if (name.find_first_of("/\\") != std::string::npos) return name;
  return config.BaseDir + name;
}

}  // namespace

TTLSSettings connectionTLSSettings(const TWebServerConfig& config) {
  TTLSSettings settings;
  settings.CAFile = resolveFileName(config, config.CACertificateFile);
  settings.CertificateFile = resolveFileName(config, config.CertificateFile);
  settings.PrivateKeyFile = resolveFileName(config, config.PrivateKeyFile);
  settings.KeyPassword = config.PrivateKeyPassword;
  if (debugLogEnabled()) {  // the lines are not even put together while the log is off
    writeDebugLog("CA cert file " + settings.CAFile);
    writeDebugLog("Cert file " + settings.CertificateFile);
    writeDebugLog("Key file " + settings.PrivateKeyFile);
    // The log learns whether a password is set, not its text.
    writeDebugLog(settings.KeyPassword.empty() ? "Password (none)" : "Password (set)");
  }
  settings.VerifyPeer = config.VerifySSL;
  return settings;
}

std::string sslErrorLine(bool accepted, std::int64_t code, const std::string& text) {
  return std::string("SSL error: Sock.SSLAcceptConnection = ") + (accepted ? "True" : "False") +
         " Sock.SSL.LastError " + std::to_string(code) + " " + text;
}

std::string replyHead(int code, const std::vector<std::string>& headers, std::size_t bodySize,
                      const Clock& clock) {
  std::string head = "HTTP/1.0 " + std::to_string(code) + "\r\n";
  for (const std::string& header : headers) head.append(header).append("\r\n");
  // The length covers the body alone, so exactly bodySize bytes must follow the empty line that
  // ends the head. Headers passed in come without their CR LF.
  head.append("Content-Length: ")
      .append(std::to_string(bodySize))
      .append("\r\nConnection: close\r\nDate: ")
      .append(dateHeaderValue(clock.nowLocal(), clock.utcOffsetMinutes()))
      .append("\r\nServer: Synapse HTTP server demo modified\r\n\r\n");
  return head;
}

}  // namespace tilara
