/*
 * Checks that wrapping one Arrow batch gives a result with that batch, its schema and its row
 * count, and no summary, whether the batch is empty or filled.
 */
#include "api/query/single_batch_result.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

namespace kw::api::single_batch_result_test {
namespace {

// The row count comes from the finished array, so an empty vector gives a batch of zero rows.
std::shared_ptr<arrow::RecordBatch> int_batch(const std::vector<int64_t>& values) {
  arrow::Int64Builder builder;
  EXPECT_TRUE(builder.AppendValues(values).ok());
  std::shared_ptr<arrow::Array> array;
  EXPECT_TRUE(builder.Finish(&array).ok());
  auto schema = arrow::schema({arrow::field("n", arrow::int64(), false)});
  return arrow::RecordBatch::Make(schema, array->length(), {array});
}

TEST(SingleBatchResultTest, HoldsTheOneBatchAndItsRowCount) {
  struct Case {
    std::vector<int64_t> values;
  };
  const Case cases[] = {{{}}, {{1, 2, 3}}};
  for (const auto& c : cases) {
    const auto batch = int_batch(c.values);
    const auto result = single_batch_result(batch);
    EXPECT_EQ(result.row_count, static_cast<int64_t>(c.values.size()));
    ASSERT_EQ(result.batches.size(), 1u);
    // This compares pointers, so a copy with equal contents would fail.
    EXPECT_EQ(result.batches[0], batch);
    EXPECT_EQ(result.schema.get(), batch->schema().get());
    EXPECT_FALSE(result.summary.has_value());
  }
}

}  // namespace
}  // namespace kw::api::single_batch_result_test
