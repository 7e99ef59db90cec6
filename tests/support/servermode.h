// Which way the test servers serve connections: TILARA_TEST_EVENT_LOOP=1 runs the same tests
// against the event loops instead of a thread per connection.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace tilara::test {

inline void applyServerMode(nlohmann::json& config) {
  if (const char* loops = std::getenv("TILARA_TEST_EVENT_LOOP");
      loops != nullptr && loops[0] == '1') {
    config["EventLoop"] = true;
  }
}

}  // namespace tilara::test
