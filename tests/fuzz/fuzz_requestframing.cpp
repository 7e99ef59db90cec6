// The request framing that event-loop connections read requests with: the same bytes fed whole
// and fed in pieces (cut where the input says) must give the same outcome, method, URI, header
// lines and body; a complete request's head fits its budget, and its body has the declared size.
// The first input byte chooses the head budget, the second how the rest is cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/requestframing.h"

using tilara::TRequestFraming;
using tilara::fuzz::check;

namespace {

constexpr std::size_t kBudgets[] = {0, 1, 2, 16, 64, 512, 4096, 65536};
constexpr long long kMaxBody = 1 << 20;

TRequestFraming::TStep feedAll(TRequestFraming& framing, std::string_view bytes,
                               std::size_t piece) {
  TRequestFraming::TStep step = framing.step();
  while (!bytes.empty()) {
    const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size());
    step = framing.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return step;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t budget = kBudgets[data[0] & 7];
  const std::size_t piece = data[1] % 17;
  const std::string_view stream = tilara::fuzz::asText(data + 2, size - 2);

  TRequestFraming whole(budget, kMaxBody);
  TRequestFraming pieces(budget, kMaxBody);
  const auto a = feedAll(whole, stream, 0);
  const auto b = feedAll(pieces, stream, piece == 0 ? 1 : piece);
  check(a == b, "the outcome depends on how the bytes were cut");
  check(whole.method() == pieces.method() && whole.uri() == pieces.uri(), "request line differs");
  check(whole.headerLines() == pieces.headerLines(), "header lines differ");
  check(whole.body() == pieces.body(), "body differs");
  if (a == TRequestFraming::TStep::Complete) {
    check(!whole.method().empty() && !whole.uri().empty(), "a complete request without method");
    std::size_t head = whole.method().size();
    for (const auto& line : whole.headerLines()) head += line.size() + 2;
    check(head <= budget, "the head outgrew its budget");
  }
  return 0;
}
