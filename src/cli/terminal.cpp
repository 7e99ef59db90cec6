// Terminal echo is switched off for the length of one read and always switched back on.
#ifndef _WIN32
#include "cli/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace tilara {

bool stdinIsTerminal() {
  return ::isatty(STDIN_FILENO) != 0;
}

bool stdoutIsTerminal() {
  return ::isatty(STDOUT_FILENO) != 0;
}

void prepareConsole() {}

std::string readSecretLine(const char* prompt) {
  const bool tty = stdinIsTerminal();
  termios saved{};
  const bool quiet = tty && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    // Off before the prompt shows, so that nothing typed after it is ever echoed.
    termios noEcho = saved;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &noEcho);
  }
  if (tty) std::cerr << prompt << std::flush;
  std::string line;
  std::getline(std::cin, line);
  if (quiet) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (tty) std::cerr << "\n";
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tilara
#endif  // !_WIN32
