// A small certificate authority per folder, so that devices trust the server once its
// certificate is installed, instead of warning on every new server certificate. The server
// itself never reads the authority's key; only init and cert renew do.
#include "cli/certificates.h"

#include <ctime>
#include <stdexcept>
#include <string_view>

#include "certgen/certgen.h"
#include "cli/adminfiles.h"
#include "platform/fileio.h"
#include "platform/platform.h"

namespace tilara {
namespace {

constexpr int kAuthorityDays = 3650;
constexpr std::int64_t kWarnSeconds = 30LL * 24 * 3600;

// Thrown for a refusal that changes nothing.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a command puts a file in place: init only ever creates files, renew replaces them.
using FileWriter = void (*)(const std::string& path, std::string_view bytes, bool publicFile);

void createFile(const std::string& path, std::string_view bytes, bool publicFile) {
  createNewFile(path, bytes, publicFile ? TFileAccess::Public : TFileAccess::OwnerOnly);
}

// As the server resolves the configured names.
std::string resolve(const std::string& baseDir, const std::string& name) {
  return name.find_first_of("/\\") != std::string::npos ? name : joinPath(baseDir, name);
}

std::string readOrEmpty(const std::string& path) {
  return readWholeFile(path).value_or(std::string());
}

struct HostNames {
  std::vector<std::string> dns{"localhost"};
  std::vector<std::string> ip;
};

HostNames hostNames() {
  HostNames names;
  if (const auto host = hostName(); !host.empty() && host != "localhost") {
    names.dns.push_back(host);
    // Phones on the LAN often reach a computer by its mDNS name.
    if (host.find('.') == std::string::npos) names.dns.push_back(host + ".local");
  }
  names.ip = localAddresses();
  return names;
}

std::string date(std::int64_t seconds) {
  const std::tm tm = localCalendarTime(seconds);
  char text[16];
  std::strftime(text, sizeof text, "%d.%m.%Y", &tm);
  return text;
}

TIssuedCertificate makeAuthority(const TLocalCAPaths& paths, FileWriter write, std::ostream& out) {
  TCertificateOptions options;
  options.validDays = kAuthorityDays;
  const std::string host = hostName();
  TIssuedCertificate ca = makeCertificateAuthority(
      "Тилара: центр сертификации " + (host.empty() ? std::string("сервера") : host), options);
  write(paths.key, ca.keyPem, false);
  write(paths.certificate, ca.certificatePem, true);
  out << "Создан локальный центр сертификации: " << paths.certificate << " (его ключ — "
      << paths.key << ", доступен только владельцу).\n";
  return ca;
}

// Issues and writes a server certificate and key for this host, signed by `ca`.
void issueServerCertificate(const TIssuedCertificate& ca, const std::string& certificatePath,
                            const std::string& keyPath, const std::string& keyPassword,
                            FileWriter write, std::ostream& out) {
  const HostNames names = hostNames();
  TCertificateOptions options;
  options.keyPassword = keyPassword;
  options.serverAuth = true;
  const TIssuedCertificate issued = makeSignedCertificate(names.dns, names.ip, ca, options);
  // Two renames: a connection that comes between them finds a key that does not fit the
  // certificate and fails its handshake; the browser's next try gets the new pair.
  write(keyPath, issued.keyPem, false);
  write(certificatePath, issued.certificatePem, true);
  out << "Сертификат " << certificatePath << " (ECDSA P-256) выдан для:";
  for (const auto& n : names.dns) out << " " << n;
  for (const auto& a : names.ip) out << " " << a;
  out << "\nДействует до " << date(certificateNotAfter(issued.certificatePem)) << ".\n";
}

void explainTrust(std::ostream& out) {
  out << "Чтобы браузеры не предупреждали о сертификате, установите ca.crt на устройства: "
         "ссылка «Сертификат для устройств» есть на странице входа.\n";
}

// Whether `renew` can replace the certificate at `path`.
bool issuedByLocalAuthority(const std::string& baseDir, const std::string& path) {
  const TLocalCAPaths paths(baseDir);
  try {
    const auto ca = readWholeFile(paths.certificate);
    const auto certificate = readWholeFile(path);
    return ca && certificate && readWholeFile(paths.key) && isSignedBy(*certificate, *ca);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

TLocalCAPaths::TLocalCAPaths(const std::string& baseDir)
    : certificate(joinPath(baseDir, "ca.crt")), key(joinPath(baseDir, "config/ca.key")) {}

void initCertificates(const std::string& baseDir, std::ostream& out) {
  const TLocalCAPaths paths(baseDir);
  const auto certificate = readWholeFile(paths.certificate);
  const auto key = readWholeFile(paths.key);
  TIssuedCertificate ca;
  if (!certificate && !key) {
    ca = makeAuthority(paths, createFile, out);
  } else if (certificate && key) {
    ca = {*key, *certificate};
  } else {
    out << "Внимание: из пары ca.crt и config/ca.key есть только один файл; сертификат сервера "
           "не создан.\n";
    return;
  }
  issueServerCertificate(ca, joinPath(baseDir, "server.crt"), joinPath(baseDir, "server.key"), "",
                         createFile, out);
  explainTrust(out);
}

int certCommand(const std::string& baseDir, const std::vector<std::string>& args, std::ostream& out,
                std::ostream& err) {
  if (args.size() != 1 || args[0] != "renew") {
    err << "tilara-server cert: есть только команда \"cert renew\"; см. tilara-server --help\n";
    return 2;
  }
  try {
    TWebServerConfig config;
    config.load(baseDir);
    const std::string certificatePath = resolve(baseDir, config.CertificateFile);
    const std::string keyPath = resolve(baseDir, config.PrivateKeyFile);
    const std::string current = readOrEmpty(certificatePath);
    const TLocalCAPaths paths(baseDir);
    const auto caCertificate = readWholeFile(paths.certificate);
    const auto caKey = readWholeFile(paths.key);

    TIssuedCertificate ca;
    if (caCertificate && caKey) {
      ca = {*caKey, *caCertificate};
      if (!keyMatchesCertificate(ca)) {
        throw Refusal(paths.key + " не подходит к " + paths.certificate + "; ничего не изменено");
      }
      if (!current.empty() && !isSignedBy(current, ca.certificatePem)) {
        throw Refusal("сертификат " + certificatePath +
                      " выдан не локальным центром сертификации Тилары. Он остаётся как есть; "
                      "обновите его там, где получили. Ничего не изменено");
      }
    } else if (!caKey && caCertificate && *caCertificate == current) {
      // A folder from before the local authority: its certificate is self-signed and ca.crt is a
      // copy of it. Devices must install the new authority once.
      out << "В папке самоподписанный сертификат без центра сертификации; создаётся центр.\n";
      ca = makeAuthority(paths, replaceAdminFile, out);
    } else {
      throw Refusal("нет локального центра сертификации (" + paths.certificate + " и " + paths.key +
                    "); ничего не изменено");
    }
    issueServerCertificate(ca, certificatePath, keyPath, config.PrivateKeyPassword,
                           replaceAdminFile, out);
    out << "Запущенный сервер возьмёт новый сертификат со следующего подключения, без "
           "перезапуска.\n";
    return 0;
  } catch (const std::exception& e) {
    err << "tilara-server cert renew: " << e.what() << "\n";
    return 1;
  }
}

std::optional<std::string> certificateExpiryWarning(const TWebServerConfig& config,
                                                    std::int64_t now) {
  const std::string path = resolve(config.BaseDir, config.CertificateFile);
  std::int64_t notAfter = 0;
  try {
    const auto pem = readWholeFile(path);
    if (!pem) return std::nullopt;
    notAfter = certificateNotAfter(*pem);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (notAfter - now > kWarnSeconds) return std::nullopt;
  std::string warning =
      notAfter <= now
          ? "Внимание: срок сертификата " + path + " истёк " + date(notAfter) + "."
          : "Внимание: сертификат " + path + " действует только до " + date(notAfter) + ".";
  warning += issuedByLocalAuthority(config.BaseDir, path)
                 ? " Обновите его: tilara-server cert renew"
                 : " Замените его новым.";
  return warning;
}

}  // namespace tilara
