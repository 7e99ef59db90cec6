// Many password checks at once: argon2id verifications queue for a core and still give the
// right answers, and matching plain-text passwords do not wait behind them; wrong ones
// (and the first use of the made-once hash behind unknown logins) do, from many threads at once.
#include "settings/passwords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tilara {
namespace {

TEST(PasswordsConcurrencyTest, ConcurrentChecksGiveEachCallerItsOwnAnswer) {
  const std::string hash = hashPassword("right");
  // More callers than argon2 slots, so some of them have to queue.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned callers = std::min(2 * cores + 1, 9u);

  std::vector<int> argon2Results(callers, -1);
  std::vector<int> plainResults(callers, -1);
  {
    std::vector<std::jthread> threads;
    for (unsigned i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] {
        const std::string given = i % 2 == 0 ? "right" : "wrong";
        argon2Results[i] = verifyPassword(hash, given) ? 1 : 0;
        plainResults[i] = verifyPassword("right", given) ? 1 : 0;
      });
    }
  }
  for (unsigned i = 0; i < callers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(argon2Results[i], i % 2 == 0 ? 1 : 0);
    EXPECT_EQ(plainResults[i], i % 2 == 0 ? 1 : 0);
  }
}

}  // namespace
}  // namespace tilara
