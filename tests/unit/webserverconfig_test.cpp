// Loading config/webserver.json from a real file, and choosing static files.
#include "settings/webserverconfig_class.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/jsonfile.h"
#include "support/raised.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

using test::raisedBy;
using test::TempDir;

// Relative to the base folder. It is appended to dir.base() without a separator, so the base has
// to end with one.
constexpr const char* kConfigFile = "config/webserver.json";

// Every field, one per line, so a comparison shows exactly which field differs.
std::string describe(const TWebServerConfig& c) {
  std::ostringstream s;
  // Booleans print as 0 and 1, as the stream has no boolalpha set. Each name follows a line end,
  // which lets replaceLine pick out a whole line.
  s << "DebugMode=" << c.DebugMode << "\nLingerTimeout=" << c.LingerTimeout
    << "\nLingerEnable=" << c.LingerEnable << "\nBindAddress=" << c.BindAddress
    << "\nBindPort=" << c.BindPort << "\nCanReadTimeout=" << c.CanReadTimeout
    << "\nReceiveTimeout=" << c.ReceiveTimeout << "\nOpenSSLConfigFile=" << c.OpenSSLConfigFile
    << "\nCACertificateFile=" << c.CACertificateFile << "\nCertificateFile=" << c.CertificateFile
    << "\nPrivateKeyFile=" << c.PrivateKeyFile << "\nPrivateKeyPassword=" << c.PrivateKeyPassword
    << "\nVerifySSL=" << c.VerifySSL << "\nMaxRequestBodySize=" << c.MaxRequestBodySize
    << "\nMaxRequestHeaderSize=" << c.MaxRequestHeaderSize
    << "\nTLSContextPerConnection=" << c.TLSContextPerConnection
    << "\nMaxConnections=" << c.MaxConnections
    << "\nMaxConnectionsPerAddress=" << c.MaxConnectionsPerAddress
    << "\nRequestHeadTimeout=" << c.RequestHeadTimeout << "\nRequestTimeout=" << c.RequestTimeout
    << "\nMaxMessageDataSize=" << c.MaxMessageDataSize
    << "\nMaxMessageStoreSize=" << c.MaxMessageStoreSize << "\nBaseDir=" << c.BaseDir << "\n";
  // The list comes last, so the text for the other fields is a prefix that can be compared alone,
  // and expected entries can simply be appended to defaultsFor().
  for (std::size_t i = 0; i < c.StaticFileURIs.size(); ++i) {
    const TStaticFileURI& e = c.StaticFileURIs[i];
    s << "StaticFileURIs[" << i << "]: URI=" << e.URI << " FilePath=" << e.FilePath
      << " ContentType=" << e.ContentType << " RequireAuthorized=" << e.RequireAuthorized << "\n";
  }
  return s.str();
}

// The description of a configuration with every default, for the base folder `base`.
std::string defaultsFor(const std::string& base) {
  // The order and spelling must match describe() exactly, so a new field has to be added to both.
  // OpenSSLConfigFile and BaseDir are the two defaults that depend on the base folder.
  return "DebugMode=0\nLingerTimeout=10000\nLingerEnable=1\nBindAddress=0.0.0.0\nBindPort=443\n"
         "CanReadTimeout=1000\nReceiveTimeout=120000\nOpenSSLConfigFile=" +
         base +
         "openssl.cnf\nCACertificateFile=\nCertificateFile=\nPrivateKeyFile=\n"
         "PrivateKeyPassword=\nVerifySSL=0\nMaxRequestBodySize=1048576\n"
         "MaxRequestHeaderSize=65536\nTLSContextPerConnection=0\nMaxConnections=1024\n"
         "MaxConnectionsPerAddress=32\nRequestHeadTimeout=30000\nRequestTimeout=60000\n"
         "MaxMessageDataSize=65536\nMaxMessageStoreSize=134217728\nBaseDir=" +
         base + "\n";
}

// Changes the first occurrence only. Callers include the line end in `from`, so that the whole
// value is matched: "BindPort=443\n" becomes "BindPort=8443\n".
std::string replaceLine(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A missing line has already failed the expectation above; the text then comes back unchanged,
  // because replace() at npos would throw std::out_of_range and hide that message.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Loads into a new configuration, and an exception from load() passes through to the caller. A
// test that looks at the fields after a failed load must therefore call load() on an object of its
// own.
TWebServerConfig loadText(const TempDir& dir, const std::string& content) {
  dir.write(kConfigFile, content);
  TWebServerConfig config;
  config.load(dir.base());
  return config;
}

// The key is present, so the list is read, yet it adds no line to the description.
TEST(WebServerConfigTest, AnEmptyStaticListLeavesEveryDefault) {
  TempDir dir;
  EXPECT_EQ(describe(loadText(dir, R"({"StaticFileURIs": []})")), defaultsFor(dir.base()));
}

// The two stages are checked apart: first the text left after the comment and the empty line are
// dropped, then the configuration made from it. A failure thus shows which stage went wrong.
TEST(WebServerConfigTest, WorkedExampleKeepsTheLastThreeLinesAndSetsOnlyThePort) {
  TempDir dir;
  const std::string file =
      "// settings of the test server\r\n\r\n{\r\n  \"BindPort\": 8443\r\n}\r\n";
  dir.write(kConfigFile, file);
  EXPECT_EQ(readJSONLines(dir.base() + kConfigFile), "{\r\n  \"BindPort\": 8443\r\n}\r\n");

  TWebServerConfig config;
  config.load(dir.base());
  EXPECT_EQ(describe(config),
            replaceLine(defaultsFor(dir.base()), "BindPort=443\n", "BindPort=8443\n"));
}

// Each value given here differs from its default, so a key that the loader skipped would show. The
// unknown keys, one at the top and one with a null inside an entry, must be passed over, and the
// second entry shows that the order of the members does not matter.
TEST(WebServerConfigTest, ReadsEveryKeyAndEntryInFileOrder) {
  TempDir dir;
  const TWebServerConfig config = loadText(dir, R"({
  "DebugMode": true, "LingerTimeout": 2500, "LingerEnable": false,
  "BindAddress": "127.0.0.1", "BindPort": 8443, "CanReadTimeout": 250, "ReceiveTimeout": 5000,
  "OpenSSLConfigFile": "ssl/openssl.cnf", "CACertificateFile": "ca.pem",
  "CertificateFile": "/etc/tilara/server.pem", "PrivateKeyFile": "server.key",
  "PrivateKeyPassword": "пароль", "VerifySSL": true, "MaxRequestBodySize": 4096,
  "MaxRequestHeaderSize": 8192, "TLSContextPerConnection": true, "Unknown": [1, 2, 3],
  "MaxConnections": 300, "MaxConnectionsPerAddress": 7, "RequestHeadTimeout": 4000,
  "RequestTimeout": 9000, "MaxMessageDataSize": 1000, "MaxMessageStoreSize": 50000,
  "StaticFileURIs": [
    {"URI": "/main", "FilePath": "web/main.html", "ContentType": "text/html", "RequireAuthorized": true},
    {"RequireAuthorized": false, "ContentType": "text/css", "FilePath": "web/app.css", "URI": "/app.css", "Other": null}
  ]
})");
  // Paths stay as written in the file: "ssl/openssl.cnf" is not joined to the base folder,
  // although the default value does start with it.
  EXPECT_EQ(describe(config),
            "DebugMode=1\nLingerTimeout=2500\nLingerEnable=0\nBindAddress=127.0.0.1\n"
            "BindPort=8443\nCanReadTimeout=250\nReceiveTimeout=5000\n"
            "OpenSSLConfigFile=ssl/openssl.cnf\nCACertificateFile=ca.pem\n"
            "CertificateFile=/etc/tilara/server.pem\nPrivateKeyFile=server.key\n"
            "PrivateKeyPassword=пароль\nVerifySSL=1\nMaxRequestBodySize=4096\n"
            "MaxRequestHeaderSize=8192\nTLSContextPerConnection=1\nMaxConnections=300\n"
            "MaxConnectionsPerAddress=7\nRequestHeadTimeout=4000\nRequestTimeout=9000\n"
            "MaxMessageDataSize=1000\nMaxMessageStoreSize=50000\nBaseDir=" +
                dir.base() +
                "\n"
                "StaticFileURIs[0]: URI=/main FilePath=web/main.html ContentType=text/html "
                "RequireAuthorized=1\n"
                "StaticFileURIs[1]: URI=/app.css FilePath=web/app.css ContentType=text/css "
                "RequireAuthorized=0\n");
}

// A line ends at CR LF, at a lone CR or at a lone LF. Empty lines and lines whose first two
// characters are "//" are dropped, and each line kept gets CR LF, even a last line that had no
// end.
TEST(WebServerConfigTest, LineEndsAndCommentLines) {
  struct Case {
    const char* name;
    std::string file;
    std::string json;
  };
  // The mixed case splits as "{" at the lone CR, an empty line at the CR LF, another at the LF,
  // then "a": 1, one more empty line at the CR, and "}", so three lines remain. The reader does
  // not judge the JSON: a blank before "//" or a comment after text passes through here, and
  // load() then reports a parse error.
  const std::vector<Case> cases = {
      {"CR LF", "{\r\n\"a\": 1\r\n}\r\n", "{\r\n\"a\": 1\r\n}\r\n"},
      {"LF, no end at the last line", "{\n\"a\": 1\n}", "{\r\n\"a\": 1\r\n}\r\n"},
      {"lone CR", "{\r\"a\": 1\r}\r", "{\r\n\"a\": 1\r\n}\r\n"},
      {"mixed, empty lines dropped", "{\r\r\n\n\"a\": 1\n\r}", "{\r\n\"a\": 1\r\n}\r\n"},
      {"a lone CR ends a comment", "// note\r{\r\n}", "{\r\n}\r\n"},
      {"comment forms", "//\n///\n//{\n// x\n{}", "{}\r\n"},
      {"blank before // is not a comment", " // x\n\t//\n", " // x\r\n\t//\r\n"},
      {"// after text is not a comment", "{} // x\n", "{} // x\r\n"},
      {"single slash is not a comment", "/\n/x\n", "/\r\n/x\r\n"},
      {"UTF-8 kept byte for byte", "\"Анна «1»\"\n", "\"Анна «1»\"\r\n"},
      {"only comments and empty lines", "// a\n\n\r\n// b", ""},
      {"empty file", "", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write(kConfigFile, c.file);
    EXPECT_EQ(readJSONLines(dir.base() + kConfigFile), c.json);
  }
}

// A key in another letter case counts as unknown and is ignored without an error. The lower-case
// list adds no entry, and inside the entry "uri" and "requireauthorized" are ignored too, which
// leaves RequireAuthorized false.
TEST(WebServerConfigTest, KeysMatchOnlyInTheirOwnLetterCase) {
  TempDir dir;
  const TWebServerConfig config = loadText(dir, R"({
  "debugmode": true, "DEBUGMODE": true, "bindPort": 1, "staticfileuris": [{"URI": "/x"}],
  "StaticFileURIs": [{"uri": "/lower", "URI": "/upper", "requireauthorized": true}]
})");
  EXPECT_EQ(describe(config), defaultsFor(dir.base()) +
                                  "StaticFileURIs[0]: URI=/upper FilePath= ContentType= "
                                  "RequireAuthorized=0\n");
}

// Earlier versions chose between event loops and a thread per connection with "EventLoop"; a
// configuration written for them still loads, whatever it says there.
TEST(WebServerConfigTest, ARetiredKeyOfAnEarlierVersionStillLoads) {
  // The text "yes" is no valid boolean, as the VerifySSL case among the failed loads shows, so its
  // success here means that the value of the retired key is not converted at all.
  for (const char* value : {"true", "false", "\"yes\""}) {
    SCOPED_TRACE(value);
    TempDir dir;
    TWebServerConfig config;
    dir.write(kConfigFile, std::string(R"({"BindPort": 8443, "EventLoop": )") + value + "}");
    EXPECT_NO_THROW(config.load(dir.base()));
    EXPECT_EQ(describe(config),
              replaceLine(defaultsFor(dir.base()), "BindPort=443\n", "BindPort=8443\n"));
  }
}

// These are the accepted conversions; the refused ones are in the table of failed loads. A rule
// changed here usually needs a look at both tables.
TEST(WebServerConfigTest, ConvertsOtherValueKindsTheWayTheJSONLayerDoes) {
  struct Case {
    std::string member;  // one member of the top-level object
    std::string line;    // the line of describe() it must produce
  };
  // A number is true as a boolean unless it is zero, so -0.5 gives true, and the words true and
  // false are taken in any letter case. An integer may come from a number without a fraction, such
  // as 8443.0 or 1e3, from a boolean, or from decimal text with an optional minus; "0012" is 12,
  // not octal. Both ends of the signed 32-bit range are still accepted. Text fields take numbers
  // and booleans in their written form.
  const std::vector<Case> cases = {
      {R"("DebugMode": 1)", "DebugMode=1"},
      {R"("DebugMode": 0)", "DebugMode=0"},
      {R"("DebugMode": -0.5)", "DebugMode=1"},
      {R"("LingerEnable": 0.0)", "LingerEnable=0"},
      {R"("DebugMode": "TRUE")", "DebugMode=1"},
      {R"("LingerEnable": "false")", "LingerEnable=0"},
      {R"("BindPort": "8443")", "BindPort=8443"},
      {R"("BindPort": "-1")", "BindPort=-1"},
      {R"("BindPort": "0012")", "BindPort=12"},
      {R"("BindPort": 8443.0)", "BindPort=8443"},
      {R"("BindPort": 1e3)", "BindPort=1000"},
      {R"("BindPort": true)", "BindPort=1"},
      {R"("MaxRequestBodySize": 2147483647)", "MaxRequestBodySize=2147483647"},
      {R"("LingerTimeout": -2147483648)", "LingerTimeout=-2147483648"},
      {R"("ReceiveTimeout": "-2147483648")", "ReceiveTimeout=-2147483648"},
      {R"("BindAddress": 127)", "BindAddress=127"},
      {R"("BindAddress": -7)", "BindAddress=-7"},
      {R"("BindAddress": 1.5)", "BindAddress=1.5"},
      {R"("BindAddress": false)", "BindAddress=false"},
      {R"("BindAddress": "")", "BindAddress="},
      {R"("StaticFileURIs": [{"URI": 5, "FilePath": 1.25, "RequireAuthorized": 2}])",
       "StaticFileURIs[0]: URI=5 FilePath=1.25 ContentType= RequireAuthorized=1"},
      {R"("StaticFileURIs": [{"RequireAuthorized": "True"}, {}])",
       "StaticFileURIs[0]: URI= FilePath= ContentType= RequireAuthorized=1\n"
       "StaticFileURIs[1]: URI= FilePath= ContentType= RequireAuthorized=0"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // Gets its value inside the lambda only when loadText returns. The ASSERT on the kind stops
    // the test before an empty optional could be dereferenced.
    std::optional<TWebServerConfig> config;
    const auto raised = raisedBy([&] { config = loadText(dir, "{" + c.member + "}"); });
    ASSERT_EQ(raised.kind, "none") << raised.message;
    // The added line end makes the match cover the whole value; without it "BindPort=1" would also
    // be found in "BindPort=1000".
    EXPECT_NE(describe(*config).find(c.line + "\n"), std::string::npos) << describe(*config);
  }
}

// A configuration with no default anywhere, so that a field that a failed load wrongly reset or
// wrongly took over shows.
const char* const kEarlierConfig = R"({
  "DebugMode": true, "LingerTimeout": 1, "LingerEnable": false, "BindAddress": "10.0.0.1",
  "BindPort": 1, "CanReadTimeout": 2, "ReceiveTimeout": 3, "OpenSSLConfigFile": "o.cnf",
  "CACertificateFile": "c", "CertificateFile": "s", "PrivateKeyFile": "k",
  "PrivateKeyPassword": "p", "VerifySSL": true, "MaxRequestBodySize": 4,
  "MaxRequestHeaderSize": 5, "TLSContextPerConnection": true, "MaxConnections": 6,
  "MaxConnectionsPerAddress": 7, "RequestHeadTimeout": 8, "RequestTimeout": 9,
  "MaxMessageDataSize": 10, "MaxMessageStoreSize": 11,
  "StaticFileURIs": [{"URI": "/a", "FilePath": "a", "ContentType": "t", "RequireAuthorized": true}]
})";

// A load that fails at any stage leaves the static list empty and the other fields as the previous
// load set them. This holds even when valid keys come before the bad one: in "after good keys" the
// port stays 1 and does not become 80.
TEST(WebServerConfigTest, AFailedLoadEmptiesTheStaticListAndKeepsEveryOtherField) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    std::string kind;
    std::string key;  // what a conversion error must name
  };
  // The kind tells the stage: EInOutError when the file cannot be read, EJSONParseError when the
  // text is not a JSON object, EConvertError when a known key has a value that does not fit.
  // Parsing covers the whole text, so 1e400 fails even under an unknown key. 18446744073709551616
  // is 2 to the power 64, whose low 64 bits are all zero, so a conversion that wrapped would
  // wrongly yield port 0.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "EInOutError", ""},
      {"trailing comma", R"({"BindPort": 80,})", "EJSONParseError", ""},
      {"unclosed object", "{\n\"BindPort\": 80\n", "EJSONParseError", ""},
      {"blank before //", "{\n  // the port\n\"BindPort\": 80}", "EJSONParseError", ""},
      {"// after JSON text", "{\"BindPort\": 80} // the port", "EJSONParseError", ""},
      {"only comments", "// nothing here\n\n", "EJSONParseError", ""},
      {"top-level array", "[]", "EJSONParseError", ""},
      {"top-level number", "5", "EJSONParseError", ""},
      {"top-level null", "null", "EJSONParseError", ""},
      {"invalid UTF-8 in a string", "{\"BindAddress\": \"\xff\"}", "EJSONParseError", ""},
      {"number beyond a double", R"({"Unknown": 1e400})", "EJSONParseError", ""},
      {"null for a boolean", R"({"DebugMode": null})", "EConvertError", "DebugMode"},
      {"array for an integer", R"({"BindPort": [80]})", "EConvertError", "BindPort"},
      {"object for text", R"({"BindAddress": {}})", "EConvertError", "BindAddress"},
      {"letters for an integer", R"({"BindPort": "80a"})", "EConvertError", "BindPort"},
      {"empty text for an integer", R"({"BindPort": ""})", "EConvertError", "BindPort"},
      {"plus sign", R"({"BindPort": "+80"})", "EConvertError", "BindPort"},
      {"blank before digits", R"({"BindPort": " 80"})", "EConvertError", "BindPort"},
      {"hexadecimal", R"({"BindPort": "0x50"})", "EConvertError", "BindPort"},
      {"fraction for an integer", R"({"BindPort": 80.5})", "EConvertError", "BindPort"},
      {"above 32 bits", R"({"BindPort": 2147483648})", "EConvertError", "BindPort"},
      {"below 32 bits", R"({"BindPort": -2147483649})", "EConvertError", "BindPort"},
      {"above 64 bits", R"({"BindPort": 18446744073709551616})", "EConvertError", "BindPort"},
      {"text above 32 bits", R"({"BindPort": "2147483648"})", "EConvertError", "BindPort"},
      {"yes for a boolean", R"({"VerifySSL": "yes"})", "EConvertError", "VerifySSL"},
      {"after good keys", R"({"BindPort": 80, "DebugMode": false, "MaxRequestBodySize": null})",
       "EConvertError", "MaxRequestBodySize"},
      {"list not an array", R"({"StaticFileURIs": {"URI": "/a"}})", "EConvertError",
       "StaticFileURIs"},
      {"list null", R"({"StaticFileURIs": null})", "EConvertError", "StaticFileURIs"},
      {"entry not an object", R"({"StaticFileURIs": [{"URI": "/b"}, "/c"]})", "EConvertError",
       "StaticFileURIs[1]"},
      {"entry member null", R"({"StaticFileURIs": [{"URI": "/b", "ContentType": null}]})",
       "EConvertError", "StaticFileURIs[0].ContentType"},
      {"entry boolean", R"({"StaticFileURIs": [{}, {"RequireAuthorized": "maybe"}]})",
       "EConvertError", "StaticFileURIs[1].RequireAuthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The earlier load fills every field with a value that is not the default, including one
    // static entry, so the clearing of the list can be seen.
    TWebServerConfig config = loadText(dir, kEarlierConfig);
    TWebServerConfig expected = config;
    expected.StaticFileURIs.clear();
    if (c.file) {
      dir.write(kConfigFile, *c.file);
    } else {
      // loadText has just written the earlier configuration to this path, so the file must be
      // removed to get the case without one.
      std::filesystem::remove(dir.path(kConfigFile));
    }

    // Loads into the same object again, since its state after the exception is what the test is
    // about.
    const auto raised = raisedBy([&] { config.load(dir.base()); });
    EXPECT_EQ(raised.kind, c.kind) << raised.message;
    EXPECT_NE(raised.message.find(dir.base() + kConfigFile), std::string::npos) << raised.message;
    // Conversion errors name the key with its place, such as StaticFileURIs[1].RequireAuthorized,
    // counted from 0. For the other kinds the key is empty, and find() of an empty text succeeds
    // in any message.
    EXPECT_NE(raised.message.find(c.key), std::string::npos) << raised.message;
    EXPECT_EQ(describe(config), describe(expected));
  }
}

// On POSIX systems a folder can be opened for reading and only the read itself fails, so success
// in opening is not enough to tell that there is a file.
TEST(WebServerConfigTest, AFolderInPlaceOfTheFileIsAnInOutError) {
  TempDir dir;
  std::filesystem::create_directories(dir.path(kConfigFile));
  TWebServerConfig config;
  const auto raised = raisedBy([&] { config.load(dir.base()); });
  EXPECT_EQ(raised.kind, "EInOutError") << raised.message;
  EXPECT_NE(raised.message.find(dir.base() + kConfigFile), std::string::npos) << raised.message;
}

// The first entry whose URI equals the path decides alone. If it needs a session and there is
// none, the result is -1, even when a later entry with the same URI is open.
TEST(WebServerConfigTest, FindStaticFileTakesTheFirstExactMatchAlone) {
  TempDir dir;
  const TWebServerConfig config = loadText(dir, R"({"StaticFileURIs": [
    {"URI": "/main", "FilePath": "a", "ContentType": "t", "RequireAuthorized": true},
    {"URI": "/main", "FilePath": "b", "ContentType": "t", "RequireAuthorized": false},
    {"URI": "/login", "FilePath": "c", "ContentType": "t", "RequireAuthorized": false},
    {"URI": "/login", "FilePath": "d", "ContentType": "t", "RequireAuthorized": true},
    {"URI": "", "FilePath": "e", "ContentType": "t", "RequireAuthorized": false}
  ]})");
  struct Case {
    std::string path;
    bool authorized;
    int index;
  };
  // With a session "/login" still gives 2 and not 3, as an open entry serves both kinds of caller.
  // The comparison is exact: letter case, a trailing slash, a missing leading slash or a query
  // string each prevent a match. The empty path finds entry 4 only because that entry's URI is
  // empty.
  const std::vector<Case> cases = {
      {"/main", false, -1},  // the open second entry is never considered
      {"/main", true, 0},    {"/login", false, 2}, {"/login", true, 2},
      {"/Login", false, -1}, {"/LOGIN", true, -1}, {"/login/", false, -1},
      {"/main/", true, -1},  {"login", false, -1}, {"/login?a=1", false, -1},
      {"", false, 4},        {"/", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.authorized ? " with a session" : " without a session"));
    EXPECT_EQ(config.findStaticFile(c.path, c.authorized), c.index);
  }
  // A configuration that was never loaded has no entries, so nothing is found.
  EXPECT_EQ(TWebServerConfig().findStaticFile("/login", true), -1);
}

TEST(WebServerConfigTest, TheSampleConfigurationLoadsAndNamesExistingWebFiles) {
  // Goes two levels up from this source file to the repository's root. The test therefore depends
  // on the file's place in the tree and on __FILE__ still being a valid path when it runs.
  const auto repo = std::filesystem::path(__FILE__).parent_path() / "../..";
  TempDir dir;
  // copy_file does not create missing parent folders and would throw without this step.
  std::filesystem::create_directories(dir.path("config"));
  std::filesystem::copy_file(repo / kConfigFile, dir.path(kConfigFile));
  TWebServerConfig config;
  config.load(dir.base());

  std::string expected = defaultsFor(dir.base());
  expected = replaceLine(expected, "BindPort=443\n", "BindPort=8443\n");
  // The line end in front anchors the name, since "CertificateFile=" also occurs within
  // "CACertificateFile=".
  expected = replaceLine(expected, "\nCACertificateFile=\n", "\nCACertificateFile=ca.crt\n");
  expected = replaceLine(expected, "\nCertificateFile=\n", "\nCertificateFile=server.crt\n");
  expected = replaceLine(expected, "\nPrivateKeyFile=\n", "\nPrivateKeyFile=server.key\n");
  const std::string loaded = describe(config);
  // Only the prefix is compared because the static entries follow it; they are checked one by one
  // below. Were the loaded text shorter, substr would return what there is and the comparison
  // would fail.
  EXPECT_EQ(loaded.substr(0, expected.size()), expected);

  // "/" asks for these two, without and with a session.
  const int login = config.findStaticFile("/login", false);
  // Asked with a session, because the main page's entry requires one and would give -1 otherwise.
  const int main = config.findStaticFile("/main", true);
  // These must stop the test: -1 cast to std::size_t would index far outside the list.
  ASSERT_GE(login, 0);
  ASSERT_GE(main, 0);
  EXPECT_EQ(config.StaticFileURIs[static_cast<std::size_t>(login)].FilePath, "web/login.html");
  EXPECT_EQ(config.StaticFileURIs[static_cast<std::size_t>(main)].FilePath, "web/main.html");
  // The loop variable has to be a reference into the vector, as the index below is computed from
  // the element's address; a copy would make that subtraction meaningless.
  for (const TStaticFileURI& entry : config.StaticFileURIs) {
    SCOPED_TRACE(entry.URI);
    if (entry.isFolder()) {
      // The browser application's folder, served by name (server/staticfolders): never a file.
      EXPECT_EQ(config.findStaticFile(entry.URI, true), -1);
      // Entry paths are checked against the repository and not the temporary folder, which holds
      // nothing but the copied configuration.
      EXPECT_TRUE(std::filesystem::is_directory(repo / entry.FilePath));
      continue;
    }
    // Only the main page needs a session; each URI is listed once.
    const auto index = static_cast<int>(&entry - config.StaticFileURIs.data());
    EXPECT_EQ(config.findStaticFile(entry.URI, false), entry.URI == "/main" ? -1 : index);
    // findStaticFile returns the first match, so getting the entry's own index back proves that no
    // earlier entry has the same URI.
    EXPECT_EQ(config.findStaticFile(entry.URI, true), index);
    // The authority's certificate is made by init, and the QR code script is copied from the
    // system's package by the build; every other file ships in the repository.
    const bool madeAtSetUp = entry.FilePath == "ca.crt" || entry.FilePath == "web/qrcode.js";
    EXPECT_TRUE(madeAtSetUp || std::filesystem::is_regular_file(repo / entry.FilePath));
    EXPECT_FALSE(entry.ContentType.empty());
  }
}

}  // namespace
}  // namespace tilara
