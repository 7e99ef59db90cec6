// Which load error an action raised, so that failure tables can name the expected kind.
#pragma once

#include <exception>
#include <string>

#include "platform/errors.h"

namespace tilara::test {

struct Raised {
  std::string kind;  // "EInOutError", "EJSONParseError", "EConvertError", "other" or "none"
  std::string message;
};

template <class Action>
Raised raisedBy(Action&& action) {
  try {
    action();
  } catch (const EInOutError& e) {
    return {"EInOutError", e.what()};
  } catch (const EJSONParseError& e) {
    return {"EJSONParseError", e.what()};
  } catch (const EConvertError& e) {
    return {"EConvertError", e.what()};
  } catch (const std::exception& e) {
    return {"other", e.what()};
  }
  return {"none", ""};
}

}  // namespace tilara::test
