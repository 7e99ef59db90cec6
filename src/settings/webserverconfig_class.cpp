// Loading the server configuration from config/webserver.json and choosing static files.
#include "settings/webserverconfig_class.h"

#include <utility>

#include "platform/platform.h"
#include "settings/jsonfile.h"

namespace tilara {

// Failures: an unreadable file raises EInOutError; text that is not one JSON object (an empty
// text included) raises EJSONParseError; a value that does not convert, a `StaticFileURIs` that
// is not an array or an entry that is not an object raises EConvertError. After any failure
// `StaticFileURIs` is empty and every other field keeps what the previous successful load
// stored, because the values are gathered aside and taken over only once all of them converted.
//
// Left open by the file format, decided here: a document without `StaticFileURIs` loads with no
// static files; an entry that lacks a member gets empty text or false for it; integers outside
// 32 bits do not convert.
void TWebServerConfig::load(const std::string& baseDir) {
  StaticFileURIs.clear();
  const TJSONFile file(joinPath(baseDir, "config/webserver.json"));

  TWebServerConfig loaded;
  loaded.DebugMode = file.boolean("DebugMode", false);
  loaded.LingerTimeout = file.int32("LingerTimeout", 10000);
  loaded.LingerEnable = file.boolean("LingerEnable", true);
  loaded.BindAddress = file.text("BindAddress", "0.0.0.0");
  loaded.BindPort = file.int32("BindPort", 443);
  loaded.CanReadTimeout = file.int32("CanReadTimeout", 1000);
  loaded.ReceiveTimeout = file.int32("ReceiveTimeout", 120000);
  loaded.OpenSSLConfigFile = file.text("OpenSSLConfigFile", joinPath(baseDir, "openssl.cnf"));
  loaded.CACertificateFile = file.text("CACertificateFile", "");
  loaded.CertificateFile = file.text("CertificateFile", "");
  loaded.PrivateKeyFile = file.text("PrivateKeyFile", "");
  loaded.PrivateKeyPassword = file.text("PrivateKeyPassword", "");
  loaded.VerifySSL = file.boolean("VerifySSL", false);
  loaded.MaxRequestBodySize = file.int32("MaxRequestBodySize", 1048576);
  loaded.MaxRequestHeaderSize = file.int32("MaxRequestHeaderSize", 65536);
  loaded.TLSContextPerConnection = file.boolean("TLSContextPerConnection", false);
  loaded.MaxConnections = file.int32("MaxConnections", 1024);
  loaded.MaxConnectionsPerAddress = file.int32("MaxConnectionsPerAddress", 32);
  loaded.RequestHeadTimeout = file.int32("RequestHeadTimeout", 30000);
  loaded.RequestTimeout = file.int32("RequestTimeout", 60000);
  loaded.MaxMessageDataSize = file.int32("MaxMessageDataSize", 65536);
  loaded.MaxMessageStoreSize = file.int32("MaxMessageStoreSize", 134217728);
  loaded.MaxSenderStoreShare = file.int32("MaxSenderStoreShare", 25);
  loaded.MaxMessagesPerSecond = file.int32("MaxMessagesPerSecond", 50);
  loaded.KeepMessages = file.boolean("KeepMessages", true);
  loaded.MessageRetentionDays = file.int32("MessageRetentionDays", 90);
  loaded.FileRelay = file.boolean("FileRelay", true);
  loaded.FileRelayChunkSize = file.int32("FileRelayChunkSize", 4194304);
  loaded.FileRelayWindow = file.int32("FileRelayWindow", 2);
  loaded.FileRelayMemory = file.int32("FileRelayMemory", 41943040);
  loaded.FileRelayPerUser = file.int32("FileRelayPerUser", 4);
  loaded.FileRelayWaitSeconds = file.int32("FileRelayWaitSeconds", 60);

  const std::size_t count = file.count("StaticFileURIs");
  for (std::size_t i = 0; i < count; ++i) {
    TStaticFileURI& entry = loaded.StaticFileURIs.emplace_back();
    entry.ContentType = file.text("StaticFileURIs", i, "ContentType");
    entry.FilePath = file.text("StaticFileURIs", i, "FilePath");
    entry.URI = file.text("StaticFileURIs", i, "URI");
    entry.RequireAuthorized = file.boolean("StaticFileURIs", i, "RequireAuthorized");
  }
  loaded.BaseDir = baseDir;
  *this = std::move(loaded);
}

int TWebServerConfig::findStaticFile(const std::string& path, bool authorized) const {
  for (std::size_t i = 0; i < StaticFileURIs.size(); ++i) {
    // The first entry with this URI decides alone, even when it refuses.
    if (StaticFileURIs[i].URI == path && !StaticFileURIs[i].isFolder()) {
      return !StaticFileURIs[i].RequireAuthorized || authorized ? static_cast<int>(i) : -1;
    }
  }
  return -1;
}

}  // namespace tilara
