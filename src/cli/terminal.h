// Reading secrets from the terminal for the headless program's commands.
#pragma once

#include <string>

namespace tilara {

// True when standard input, or standard output, is a terminal (a console on Windows).
[[nodiscard]] bool stdinIsTerminal();
[[nodiscard]] bool stdoutIsTerminal();

// Makes the console show the program's UTF-8 text as such (Windows); nothing elsewhere.
void prepareConsole();

// Reads one line from standard input, without its line end. On a terminal, `prompt` goes to
// standard error first and the typed characters are not echoed.
[[nodiscard]] std::string readSecretLine(const char* prompt);

}  // namespace tilara
