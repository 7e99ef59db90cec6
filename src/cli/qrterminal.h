// A QR code drawn in the terminal, so that a phone's camera can open the server's address.
#pragma once

#include <string>

namespace tilara {

// Lines that draw `text` as a QR code (libqrencode, error correction M) with a quiet zone of
// four modules: every character stands for two modules one above the other, light modules drawn
// as the block characters "█", "▀" and "▄" and dark ones as blanks, which reads right on a dark
// terminal. With `forceColours`, every line also sets white on black, which reads right on any
// terminal. Throws std::runtime_error when the text does not fit a QR code.
[[nodiscard]] std::string qrCodeLines(const std::string& text, bool forceColours);

}  // namespace tilara
