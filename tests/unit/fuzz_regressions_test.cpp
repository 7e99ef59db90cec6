// Inputs that the fuzz targets found faults with, replayed through the same entry points, so
// that each fault stays fixed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "settings/db_users.h"
#include "settings/webserverconfig_class.h"
#include "support/raised.h"
#include "support/tempdir.h"

namespace tilara {
namespace {

using test::raisedBy;
using test::TempDir;

// A number beyond what a double holds is valid JSON grammar that the JSON layer cannot read: it
// must fail the load as unreadable JSON, like any other text it cannot parse, and not escape as
// the library's own error type.
TEST(FuzzRegressions, NumbersTooLargeForTheJSONLayerFailAsInvalidJSON) {
  struct Case {
    const char* file;
    const char* content;
    std::function<void(const std::string&)> load;
  };
  const auto loadConfig = [](const std::string& base) { TWebServerConfig().load(base); };
  const auto loadUsers = [](const std::string& base) { TUserDB().load(base); };
  const Case cases[] = {
      {"config/webserver.json", "{\"BindPort\": 1e400}", loadConfig},
      {"config/webserver.json", "{\"StaticFileURIs\": [{\"URI\": -1E999}]}", loadConfig},
      {"config/users.json", "{\"Users\": [{\"UID\": 1e400}]}", loadUsers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.content);
    TempDir dir;
    dir.write(c.file, c.content);
    EXPECT_EQ(raisedBy([&] { c.load(dir.base()); }).kind, "EJSONParseError");
  }
}

}  // namespace
}  // namespace tilara
