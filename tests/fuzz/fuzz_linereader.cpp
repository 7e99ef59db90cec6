// The socket's buffered reads that the connection thread builds the request head and body from:
// CR LF lines under a byte budget, then a body of a fixed size. The input goes into one end of a
// socketpair, which is then shut for writing; the reads on the other end must give back exactly
// the bytes sent, cut in the right places. The first input byte chooses the budget and the size of
// the body read after an empty line.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/tcpblocksocket.h"

using tilara::TSocketStatus;
using tilara::fuzz::check;

namespace {

// Only a hang would need the bound: every byte is in the socket before the first read.
constexpr int kWaitMs = 10'000;
constexpr std::size_t kBudgets[] = {0, 1,  2,   3,
                                    8, 64, 512, std::numeric_limits<std::size_t>::max()};
constexpr std::size_t kBodySizes[] = {0, 1, 5, 100, 1024, 4096, 65536, 1 << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t budget = kBudgets[data[0] & 7];
  const std::size_t bodySize = kBodySizes[(data[0] >> 3) & 7];
  const std::string_view stream = tilara::fuzz::asText(data + 1, size - 1);

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "no socketpair");
  // The socket buffer holds far more than -max_len, so the write never blocks.
  check(::write(fds[1], stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()),
        "the stream did not fit the socket");
  ::close(fds[1]);
  tilara::TTCPBlockSocket sock(fds[0]);

  std::string consumed;  // what the reads gave back, with the CR LF of every line
  std::string line;
  TSocketStatus status;
  bool bodyRead = false;
  while ((status = sock.recvLine(line, kWaitMs, budget)) == TSocketStatus::Ok) {
    check(line.find("\r\n") == std::string::npos, "a line holds a CR LF");
    check(line.size() + 2 <= budget, "a line past the budget");
    budget -= line.size() + 2;
    consumed += line + "\r\n";
    if (line.empty() && !bodyRead) {
      bodyRead = true;
      std::string body;
      const TSocketStatus bodyStatus = sock.recvBuffer(body, bodySize, kWaitMs);
      check(bodyStatus == TSocketStatus::Ok || bodyStatus == TSocketStatus::Closed,
            "a body read that neither ends nor sees the close");
      check(bodyStatus != TSocketStatus::Ok || body.size() == bodySize, "a body of the wrong size");
      consumed += body;
      if (bodyStatus != TSocketStatus::Ok) {
        check(consumed == stream, "a short body that is not the rest of the stream");
        return 0;
      }
    }
  }

  check(stream.substr(0, consumed.size()) == consumed, "the reads are not the stream's bytes");
  const std::string_view left = stream.substr(consumed.size());
  const std::size_t lineEnd = left.find("\r\n");
  switch (status) {
    case TSocketStatus::Closed:
      check(lineEnd == std::string_view::npos, "a whole line left unread at the close");
      break;
    case TSocketStatus::TooLong:
      check(lineEnd == std::string_view::npos || lineEnd + 2 > budget,
            "a line within the budget refused");
      break;
    default:
      check(false, "a read failed that could only end or overrun");
  }
  return 0;
}
