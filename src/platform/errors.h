// The kinds of error that loading and request handling raise. Each message names what failed.
#pragma once

#include <stdexcept>
#include <string>

namespace tilara {

// A file could not be opened, read or written, or a stored number was not a number.
struct EInOutError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Text that is not valid JSON.
struct EJSONParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value of an unusable kind, or text that does not convert (a bad percent escape, a
// non-numeric number).
struct EConvertError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tilara
