// The server configuration file: the input becomes config/webserver.json and is loaded. Invalid
// JSON and unusable values are the expected errors; the file is always there to be read.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "platform/errors.h"
#include "settings/webserverconfig_class.h"

using tilara::fuzz::check;
using tilara::fuzz::ScratchFolder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ScratchFolder::write("config/webserver.json", tilara::fuzz::asText(data, size));
  tilara::TWebServerConfig config;
  try {
    config.load(ScratchFolder::base());
  } catch (const tilara::EJSONParseError&) {
    check(config.StaticFileURIs.empty(), "static files kept after a failed load");
    return 0;
  } catch (const tilara::EConvertError&) {
    check(config.StaticFileURIs.empty(), "static files kept after a failed load");
    return 0;
  }

  check(config.BaseDir == ScratchFolder::base(), "the base folder was not kept");
  for (std::size_t i = 0; i < config.StaticFileURIs.size(); ++i) {
    const int found = config.findStaticFile(config.StaticFileURIs[i].URI, true);
    check(found >= 0 && static_cast<std::size_t>(found) <= i, "an entry not found by its URI");
  }
  return 0;
}
