// The request URI is split into path, query string and decoded query parameters.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "chat/chatapp_class.h"
#include "fuzz_support.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "server/httpexchange.h"

using tilara::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Splitting the URI reads no chat state, so an application that never loaded serves.
  static tilara::TChatApp app(tilara::fuzz::ScratchFolder::base(),
                              std::make_shared<tilara::ManualClock>());
  const std::string uri(tilara::fuzz::asText(data, size));
  tilara::THttpExchange exchange(tilara::TWebServerConfig{}, app);
  try {
    exchange.parseGETParams(uri);
  } catch (const tilara::EConvertError&) {
    // Only a bad escape may end the split early, so a URI without '%' has to get through; the
    // checks below are skipped on this path.
    check(uri.find('%') != std::string::npos, "an error without a percent sign");
    return 0;
  }

  const std::size_t question = uri.find('?');
  // With no '?', question is npos and substr gives the whole URI. "/a?b=1?c" must split at the
  // first '?', into "/a" and "b=1?c".
  check(exchange.RequestPath == uri.substr(0, question), "the path is not the text before '?'");
  // The npos case needs its own branch: npos + 1 wraps to 0 and would compare against the whole
  // URI.
  check(exchange.QueryString == (question == std::string::npos ? "" : uri.substr(question + 1)),
        "the query string is not the text after '?'");
  for (const tilara::TPOSTDataRec& param : exchange.GETParams) {
    // Holds only if names stay undecoded, since a decoded %26 or %3D would trip it.
    check(param.Name.find_first_of("&=") == std::string::npos, "a name holds '&' or '='");
    check(tilara::fuzz::isValidUTF8(param.Value), "a decoded value is not valid UTF-8");
  }
  if (!exchange.GETParams.empty()) {
    const tilara::TPOSTDataRec& first = exchange.GETParams.front();
    // For "a=1&a=2" the look-up of "a" must give "1".
    check(exchange.getGETParam(first.Name) == first.Value, "the first pair does not win");
  }
  return 0;
}
