// Reading secrets from the terminal for the headless program's commands.
#pragma once

#include <string>

namespace tilara {

// True when standard input is a terminal.
[[nodiscard]] bool stdinIsTerminal();

// Reads one line from standard input, without its line end. On a terminal, `prompt` goes to
// standard error first and the typed characters are not echoed.
[[nodiscard]] std::string readSecretLine(const char* prompt);

}  // namespace tilara
