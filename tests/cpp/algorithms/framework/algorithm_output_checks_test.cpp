/*
 * Checks the messages of the small helpers that refuse a malformed output or a batch without a
 * usable node_uuid column. The first test compares built errors directly, the second passes
 * hand-made Arrow batches to node_uuid_column().
 */
#include "algorithms/framework/algorithm_output_checks.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

namespace kw::algorithms::algorithm_output_checks_test {
namespace {

TEST(AlgorithmOutputChecksTest, MessagesNameFieldAndKinds) {
  // The required type is given as text and the received one as a kind, which the helper turns into
  // its name, here Float64.
  EXPECT_EQ(output_type_mismatch("score", "UInt64", AlgorithmOutputKind::kFloat64).message(),
            "invalid algorithm output: field score requires UInt64, received Float64");
  EXPECT_EQ(invalid_output("public algorithm schema contains a surrogate field").message(),
            "invalid algorithm output: public algorithm schema contains a surrogate field");
}

TEST(AlgorithmOutputChecksTest, NodeUuidColumnMustBeSixteenBytes) {
  arrow::StringBuilder text;
  ASSERT_TRUE(text.Append("x").ok());
  arrow::FixedSizeBinaryBuilder narrow(arrow::fixed_size_binary(8));
  ASSERT_TRUE(narrow.Append("12345678").ok());
  // Three ways to fail with one message: the right name with a text type, the right type with 8
  // bytes in place of 16, and no column at all.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> bad = {
      arrow::RecordBatch::Make(arrow::schema({arrow::field("node_uuid", arrow::utf8())}), 1,
                               {text.Finish().ValueOrDie()}),
      arrow::RecordBatch::Make(arrow::schema({arrow::field("node_uuid",
          arrow::fixed_size_binary(8))}),
                               1, {narrow.Finish().ValueOrDie()}),
      arrow::RecordBatch::Make(arrow::schema({}), 0, std::vector<std::shared_ptr<arrow::Array>>{}),
  };
  for (const auto& batch : bad) {
    // The second argument is the subject of the message, which then reads "algorithm result
    // requires node_uuid".
    const auto column = node_uuid_column(*batch, "algorithm result");
    ASSERT_FALSE(column.has_value());
    EXPECT_EQ(column.error().message(),
              "invalid algorithm property materialization: algorithm result requires node_uuid as "
              "FixedSizeBinary(16)");
  }
}

}  // namespace
}  // namespace kw::algorithms::algorithm_output_checks_test
