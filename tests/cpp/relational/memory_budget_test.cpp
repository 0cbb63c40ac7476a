#include "relational/memory_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace kw::relational::memory_budget_test {
namespace {

bool refused_with_limit(const RelStatus& status) {
  if (status) return false;
  const KwError* error = status.error().external_error();
  return error != nullptr && error->code() == "KW_RESOURCE_LIMIT" &&
         error->message() == "statement memory limit of 100 bytes exceeded";
}

TEST(MemoryBudgetTest, RefusesPastTheLimitAndTakesNothing) {
  auto budget = std::make_shared<MemoryBudget>(100);
  MemoryReservation held(budget);
  ASSERT_TRUE(held.grow(60));
  EXPECT_TRUE(refused_with_limit(held.grow(41)));
  EXPECT_EQ(budget->used(), 60u);
  EXPECT_EQ(held.size(), 60u);
  EXPECT_TRUE(held.grow(40));  // exactly at the limit is allowed
  EXPECT_TRUE(refused_with_limit(held.grow(1)));
  // A request too large to add without wrapping is refused as well.
  EXPECT_TRUE(refused_with_limit(MemoryReservation(budget).grow(~uint64_t{0})));
}

TEST(MemoryBudgetTest, ReservationsGiveBackWhatTheyHeld) {
  auto budget = std::make_shared<MemoryBudget>(100);
  {
    MemoryReservation first(budget);
    ASSERT_TRUE(first.grow(70));
    MemoryReservation moved = std::move(first);
    EXPECT_EQ(first.size(), 0u);
    EXPECT_TRUE(refused_with_limit(MemoryReservation(budget).grow(31)));
  }
  EXPECT_EQ(budget->used(), 0u);
  MemoryReservation again(budget);
  EXPECT_TRUE(again.grow(100));
  again.release();
  EXPECT_EQ(budget->used(), 0u);
  // Without a budget nothing is counted or refused.
  EXPECT_TRUE(MemoryReservation().grow(~uint64_t{0}));
}

}  // namespace
}  // namespace kw::relational::memory_budget_test
