// The parameters of a request body: JSON, multipart form data or URL-encoded form data.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tilara {

// A name and a value; also carries the query-string parameters.
struct TPOSTDataRec {
  std::string Name;
  std::string Value;
};

class TPOSTData {
 public:
  TPOSTData();
  ~TPOSTData();
  TPOSTData(const TPOSTData&) = delete;
  TPOSTData& operator=(const TPOSTData&) = delete;

  std::vector<TPOSTDataRec> Params;
  std::unique_ptr<nlohmann::json> JSONBody;

  // Parses `body` by the prefix of `contentType`. Returns true for every body it can read; throws
  // EJSONParseError for invalid JSON and EConvertError for a bad percent escape.
  bool parse(std::string_view body, const std::string& contentType);

  // The rest of `body` from `pos` as text, in blocks of 1024 bytes until a short block.
  static std::string readAllText(std::string_view body, std::size_t& pos);
  // Cuts the first line (ended by CR, CR LF or the end; LF alone does not end it) off `rest`.
  static std::string readLine(std::string& rest);
};

}  // namespace tilara
