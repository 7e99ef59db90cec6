// UTF-8 and UTF-16 conversions for the Windows API.
#ifdef _WIN32
#include "platform/wintext.h"

#include <windows.h>

#include <stdexcept>

namespace tilara::win {

// Converts between UTF-8 and UTF-16 strictly, by asking the system for the length first and then
// filling a string of exactly that size. Malformed text throws, and errorText catches that from
// narrow so that it can still report the code.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The explicit size keeps a terminating null out of the count, so n is the length of the text
  // alone.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (n <= 0) throw std::runtime_error("text is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  // A zero length makes the API return 0, which the check below would report as invalid text.
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr, 0,
                                      nullptr, nullptr);
  if (n <= 0) throw std::runtime_error("text is not valid UTF-16");
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, utf8.data(), n, nullptr,
                        nullptr);
  return utf8;
}

std::string errorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer and stores its address through the cast pointer; LocalFree
  // must release it.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  // Reached when the system has no message for the code: 99999 would give "Windows error 99999".
  if (text.empty()) return "Windows error " + std::to_string(code);
  try {
    return narrow(text);
  } catch (const std::runtime_error&) {
    return "Windows error " + std::to_string(code);
  }
}

}  // namespace tilara::win
#endif  // _WIN32
