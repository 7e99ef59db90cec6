// Windows only: UTF-8 text to and from the wide strings of the Windows API, and the text of a
// Windows error code. Every path inside the program is UTF-8 with '/' separators; it becomes a
// wide string only at the call into the system, so folders like "C:\Users\Анна\Тилара" work.
#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

namespace tilara::win {

// Throws std::runtime_error on text that is not valid UTF-8 (or UTF-16).
[[nodiscard]] std::wstring widen(std::string_view utf8);
[[nodiscard]] std::string narrow(std::wstring_view wide);

// The system's message for a GetLastError() code, without the trailing line break.
[[nodiscard]] std::string errorText(unsigned long code);

}  // namespace tilara::win

#endif  // _WIN32
