// Waiting in a test for something that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace tilara::test {

// Waits until `done` holds, polling; false when `bound` passes first (the bound only catches a
// hang).
template <class Condition>
bool eventually(Condition done,
                std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tilara::test
