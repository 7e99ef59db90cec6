// Two module rows per text line keep the code square in a terminal whose cells are about twice
// as high as they are wide.
#include "cli/qrterminal.h"

#include <qrencode.h>

#include <memory>
#include <stdexcept>

namespace tilara {
namespace {

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr int kQuietZone = 4;

}  // namespace

std::string qrCodeLines(const std::string& text, bool forceColours) {
  const std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M));
  if (!code) throw std::runtime_error("the text does not fit a QR code");
  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  // Light unless it is a dark module of the code; the quiet zone is light.
  const auto light = [&](int row, int col) {
    row -= kQuietZone;
    col -= kQuietZone;
    if (row < 0 || col < 0 || row >= width || col >= width) return true;
    return (code->data[row * width + col] & 1) == 0;
  };
  std::string lines;
  for (int row = 0; row < size; row += 2) {
    if (forceColours) lines += "\x1b[97;40m";
    for (int col = 0; col < size; ++col) {
      const bool top = light(row, col);
      const bool bottom = row + 1 >= size || light(row + 1, col);
      lines += top ? (bottom ? "█" : "▀") : (bottom ? "▄" : " ");
    }
    if (forceColours) lines += "\x1b[0m";
    lines += "\n";
  }
  return lines;
}

}  // namespace tilara
