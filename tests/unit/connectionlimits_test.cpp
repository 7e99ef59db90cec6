// Connection admission: the share of one address, the total, and slots given back.
#include "server/connectionlimits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace tilara {
namespace {

using namespace std::chrono_literals;
using Slot = TConnectionLimits::TSlot;

TEST(ConnectionLimitsTest, EachAddressHoldsItsShareAndGivesItBackWithTheSlot) {
  TConnectionLimits limits(10, 2);
  std::vector<Slot> held;
  for (const char* address : {"192.0.2.1", "192.0.2.1", "192.0.2.2"}) {
    std::optional<Slot> slot = limits.admit(address);
    ASSERT_TRUE(slot.has_value()) << address;
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(limits.admit("192.0.2.1").has_value());
  EXPECT_TRUE(limits.admit("192.0.2.2").has_value());  // given back at once
  EXPECT_EQ(limits.held(), 3);
  held.erase(held.begin());
  EXPECT_EQ(limits.held(), 2);
  EXPECT_TRUE(limits.admit("192.0.2.1").has_value());
}

TEST(ConnectionLimitsTest, WaitForRoomEndsWhenASlotIsGivenBack) {
  TConnectionLimits limits(2, 5);
  std::optional<Slot> first = limits.admit("a");
  std::optional<Slot> second = limits.admit("b");
  EXPECT_EQ(limits.held(), 2);
  EXPECT_FALSE(limits.waitForRoom(50ms));
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    first.reset();
  });
  EXPECT_TRUE(limits.waitForRoom(30s));  // the bound only catches a hang
  release.join();
  EXPECT_EQ(limits.held(), 1);
}

TEST(ConnectionLimitsTest, ASlotOutlivesItsLimitsAndLimitsBelowOneCountAsOne) {
  std::optional<Slot> slot;
  {
    TConnectionLimits limits(0, -3);
    EXPECT_EQ(limits.total(), 1);
    EXPECT_EQ(limits.perAddress(), 1);
    slot = limits.admit("a");
    EXPECT_TRUE(slot.has_value());
    EXPECT_FALSE(limits.admit("a").has_value());
  }
  slot.reset();  // gives back to the state it shares, still alive (AddressSanitizer checks)
}

}  // namespace
}  // namespace tilara
