// The read-ahead budget: what is taken stays within the limit, whatever the sizes asked for, and
// what is given back can be taken again.
#include "server/read_ahead_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qlr::server {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ReadAheadBudget, TakesOnlyWhatIsLeft) {
  const struct {
    const char* name;
    std::uint64_t limit;
    std::uint64_t held;  // taken before
    std::uint64_t ask;
    bool taken;
  } cases[] = {
      {"exactly what is left", 100, 60, 40, true},
      {"one byte more than is left", 100, 60, 41, false},
      {"more than the whole limit", 100, 0, 101, false},
      {"a size that would wrap the count", 100, 60, kMax, false},
      {"nothing of a zero limit", 0, 0, 1, false},
      {"the largest limit whole", kMax, 0, kMax, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAheadBudget budget(c.limit);
    if (c.held > 0) {
      ASSERT_TRUE(budget.try_take(c.held));
    }
    EXPECT_EQ(budget.try_take(c.ask), c.taken);
    EXPECT_EQ(budget.used(), c.held + (c.taken ? c.ask : 0));
  }
}

TEST(ReadAheadBudget, WhatIsGivenBackCanBeTakenAgain) {
  ReadAheadBudget budget(2 << 20);
  ASSERT_TRUE(budget.try_take(2 << 20));
  EXPECT_FALSE(budget.try_take(1));
  budget.give(1 << 20);
  EXPECT_TRUE(budget.try_take(1 << 20));
  EXPECT_FALSE(budget.try_take(1));
  budget.give(2 << 20);
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace qlr::server
