// The console on Windows: UTF-8 both ways, and echo off for the length of one secret read.
#ifdef _WIN32
#include "cli/terminal.h"

#include <windows.h>

#include <iostream>

namespace tilara {

namespace {

bool isConsole(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

}  // namespace

bool stdinIsTerminal() {
  return isConsole(STD_INPUT_HANDLE);
}

bool stdoutIsTerminal() {
  return isConsole(STD_OUTPUT_HANDLE);
}

void prepareConsole() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

std::string readSecretLine(const char* prompt) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  const bool tty = ::GetConsoleMode(input, &saved) != 0;
  // Off before the prompt shows, so that nothing typed after it is ever echoed.
  const bool quiet = tty && ::SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  if (tty) std::cerr << prompt << std::flush;
  std::string line;
  std::getline(std::cin, line);
  if (quiet) ::SetConsoleMode(input, saved);
  if (tty) std::cerr << "\n";
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tilara
#endif  // _WIN32
