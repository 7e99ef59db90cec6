// The parameters of a request body: JSON, multipart form data or URL-encoded form data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

  // Bounds that keep a body's cost a small multiple of its size: how deep a JSON body may nest,
  // and how many parameters a form body may hold.
  static constexpr int kMaxJSONDepth = 64;
  static constexpr std::size_t kMaxParams = 1000;

  std::vector<TPOSTDataRec> Params;

  // Parses `body` by the prefix of `contentType`. A JSON body is only checked, in one pass and
  // without building a document, since no route reads one: it gives no parameters. Returns false
  // for a body beyond the bounds above (a JSON body nested deeper than kMaxJSONDepth, a form body
  // with more than kMaxParams parameters), true for every other body it can read; throws
  // EJSONParseError for invalid JSON and EConvertError for a bad percent escape.
  bool parse(std::string_view body, const std::string& contentType);

  // The rest of `body` from `pos` as text, in blocks of 1024 bytes until a short block.
  static std::string readAllText(std::string_view body, std::size_t& pos);
  // Cuts the first line (ended by CR, CR LF or the end; LF alone does not end it) off `rest`.
  static std::string readLine(std::string& rest);
};

}  // namespace tilara
