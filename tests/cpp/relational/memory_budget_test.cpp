/*
 * Checks a shared byte budget, the reservations that draw on it, and the functions that size Arrow
 * data. A reservation takes bytes from its MemoryBudget with grow() and gives them back through
 * release() or when it is destroyed, so the tests read the budget's total and the reservation's
 * own size between steps. The last test compares array_memory_size and batch_memory_size with
 * Arrow's ReferencedBufferSize over slices of several types.
 */
#include "relational/memory_budget.h"

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <arrow/util/byte_size.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kw::relational::memory_budget_test {
namespace {

// Gives false for success and for a failure of any other kind. The expected text names 100 bytes,
// so a budget checked through this helper must be created with a limit of 100.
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
  // 60 + 41 is 101, one byte over. The two checks after it show that a refused request leaves both
  // counts at 60.
  EXPECT_TRUE(refused_with_limit(held.grow(41)));
  EXPECT_EQ(budget->used(), 60u);
  EXPECT_EQ(held.size(), 60u);
  EXPECT_TRUE(held.grow(40));  // exactly at the limit is allowed
  // The budget is full at 100 here. For the last request, 100 + (2^64 - 1) would wrap to 99 and
  // look as if it fitted.
  EXPECT_TRUE(refused_with_limit(held.grow(1)));
  // A request too large to add without wrapping is refused as well.
  EXPECT_TRUE(refused_with_limit(MemoryReservation(budget).grow(~uint64_t{0})));
}

TEST(MemoryBudgetTest, ReservationsGiveBackWhatTheyHeld) {
  auto budget = std::make_shared<MemoryBudget>(100);
  {
    MemoryReservation first(budget);
    ASSERT_TRUE(first.grow(70));
    // The move hands over the 70 bytes without returning them to the budget, so 31 more would make
    // 101 and are still refused.
    MemoryReservation moved = std::move(first);
    EXPECT_EQ(first.size(), 0u);
    EXPECT_TRUE(refused_with_limit(MemoryReservation(budget).grow(31)));
  }
  // Both reservations are gone here, and the 70 bytes must have come back although two objects
  // held them in turn.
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

namespace kw::relational::memory_budget_test {
namespace {

std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type,
                                        const std::string& json) {
  // ValueOrDie aborts the test binary on malformed JSON, so the literals must fit their type.
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

// The sizes counted for operators' batches are the bytes Arrow finds they refer to, sliced or
// whole, with or without nulls.
TEST(MemoryBudgetTest, CountsWhatArraysReferToAsArrowDoes) {
  // The position of the utf8 array, index 4, matters: it is reused below as the second column of
  // the batches.
  const std::vector<std::shared_ptr<arrow::Array>> arrays = {
      from_json(arrow::int64(), "[1, null, 3, 4, 5, 6, 7, 8, 9, 10, 11]"),
      from_json(arrow::float64(), "[0.5, 1.5, 2.5]"),
      from_json(arrow::int32(), "[]"),
      from_json(arrow::boolean(),
                "[true, false, null, true, true, false, true, false, true, true]"),
      from_json(arrow::utf8(), R"(["a", null, "bcd", "", "efghij", "k", "lm"])"),
      from_json(arrow::large_utf8(), R"(["a", "bb", null, "ccc"])"),
      from_json(arrow::binary(), R"([])"),
      from_json(arrow::fixed_size_binary(4), R"(["abcd", null, "efgh", "ijkl"])"),
      from_json(arrow::null(), "[null, null]"),
      from_json(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), "[1, 2, null]"),
      from_json(arrow::list(arrow::int64()), "[[1, 2], null, [3]]"),
  };
  for (const auto& whole : arrays) {
    // Pairs are offset and length, where -1 means up to the end: {3, -1} on the 11 int64 values
    // gives 8 rows.
    for (const auto& [offset, length] : std::vector<std::pair<int64_t, int64_t>>{
             {0, -1}, {1, 2}, {3, -1}, {0, 0}, {2, 1}}) {
      // An offset equal to the length is kept and gives an empty slice; one beyond it is skipped.
      if (offset > whole->length()) continue;
      const int64_t n = length < 0 ? whole->length() - offset
                                   : std::min(length, whole->length() - offset);
      const auto array = whole->Slice(offset, n);
      const auto expected = arrow::util::ReferencedBufferSize(*array).ValueOrDie();
      EXPECT_EQ(array_memory_size(*array), static_cast<uint64_t>(expected))
          << whole->type()->ToString() << " at " << offset << " for " << n;
      const auto batch = arrow::RecordBatch::Make(
          arrow::schema({arrow::field("a", array->type()), arrow::field("b", arrays[4]->type())}),
          n, {array, arrays[4]->Slice(0, n)});
      EXPECT_EQ(batch_memory_size(*batch),
                static_cast<uint64_t>(arrow::util::ReferencedBufferSize(*batch).ValueOrDie()))
          << whole->type()->ToString() << " at " << offset << " for " << n;
    }
  }
}

}  // namespace
}  // namespace kw::relational::memory_budget_test
