/*
 * Checks that upgrade_legacy_node_batches turns node batches with a scalar type_id into batches of
 * topology_node_schema, where each id becomes a one-element type_ids list. Batches are assembled
 * column by column from small Arrow helpers, and the failing ones are made by removing or
 * replacing a column of a good batch. Batches that already have type_ids must come back as the
 * same object, and one bad batch must fail the whole call.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "storage/project/recovery/legacy_node_upgrade.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage::legacy_node_upgrade_test {
namespace {

// Row i holds sixteen bytes of value i, so row 3 is sixteen 0x03 bytes and rows stay distinct up
// to 256 of them.
std::shared_ptr<arrow::Array> uuids(int64_t rows) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  for (int64_t i = 0; i < rows; ++i) EXPECT_TRUE(b.Append(std::string(16, static_cast<char>(i))).ok());
  return b.Finish().ValueOrDie();
}

// The type is passed in because a timestamp builder needs its unit and time zone. An empty
// optional becomes a null slot.
template <typename Builder, typename T>
std::shared_ptr<arrow::Array> column(std::shared_ptr<arrow::DataType> type,
                                     const std::vector<std::optional<T>>& values) {
  Builder b(type, arrow::default_memory_pool());
  for (const auto& v : values) EXPECT_TRUE((v ? b.Append(*v) : b.AppendNull()).ok());
  return b.Finish().ValueOrDie();
}

// A node batch of the older form: no type_ids.
std::shared_ptr<arrow::RecordBatch> legacy(const std::vector<std::optional<uint32_t>>& type_ids,
                                           bool extra_column = false) {
  // The type ids set the row count, and the other columns are filled to match: node ids and times
  // both run 0, 1, 2 and so on.
  const int64_t rows = static_cast<int64_t>(type_ids.size());
  const auto ts = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  std::vector<std::optional<uint64_t>> ids;
  std::vector<std::optional<int64_t>> times;
  for (int64_t i = 0; i < rows; ++i) {
    ids.push_back(static_cast<uint64_t>(i));
    times.push_back(i);
  }
  // The order matters to the failure test, which removes or replaces type_id by its index, 2. The
  // field is declared non-nullable even when a caller passes a null, since RecordBatch::Make does
  // not check values against the schema.
  arrow::FieldVector fields = {arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
                               arrow::field("node_id", arrow::uint64(), false),
                               arrow::field("type_id", arrow::uint32(), false),
                               arrow::field("created_at", ts, false),
                               arrow::field("updated_at", ts, false)};
  arrow::ArrayVector columns = {
      uuids(rows), column<arrow::UInt64Builder, uint64_t>(arrow::uint64(), ids),
      column<arrow::UInt32Builder, uint32_t>(arrow::uint32(), type_ids),
      column<arrow::TimestampBuilder, int64_t>(ts, times),
      column<arrow::TimestampBuilder, int64_t>(ts, times)};
  if (extra_column) {
    fields.push_back(arrow::field("extra", arrow::uint64()));
    columns.push_back(column<arrow::UInt64Builder, uint64_t>(arrow::uint64(), ids));
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, columns);
}

TEST(LegacyNodeUpgradeTest, OlderBatchesGainTypeIds) {
  // The second batch has no rows, yet it must still come out with the new schema.
  auto upgraded = upgrade_legacy_node_batches({legacy({3, 7, 3}), legacy({})});
  ASSERT_TRUE(upgraded) << upgraded.error().to_string();
  ASSERT_EQ(upgraded->size(), 2u);
  EXPECT_TRUE((*upgraded)[0]->schema()->Equals(*topology_node_schema()));
  const auto lists = std::static_pointer_cast<arrow::ListArray>((*upgraded)[0]->GetColumnByName("type_ids"));
  ASSERT_EQ(lists->length(), 3);
  // Row order and duplicates are kept: 3, 7, 3 becomes [3], [7], [3].
  EXPECT_EQ(lists->ToString(), "[\n  [\n    3\n  ],\n  [\n    7\n  ],\n  [\n    3\n  ]\n]");
  EXPECT_EQ((*upgraded)[1]->num_rows(), 0);
  EXPECT_TRUE((*upgraded)[1]->schema()->Equals(*topology_node_schema()));

  // A batch that already has type_ids passes untouched, whatever else it holds.
  const auto current = (*upgraded)[0];
  auto again = upgrade_legacy_node_batches({current});
  ASSERT_TRUE(again);
  // Compares the pointers, so an equal copy would fail.
  EXPECT_EQ((*again)[0], current);
}

TEST(LegacyNodeUpgradeTest, FailuresEndTheRead) {
  const auto no_type_id = legacy({1})->RemoveColumn(2).ValueOrDie();
  const auto signed_type_id =
      legacy({1})->SetColumn(2, arrow::field("type_id", arrow::int32()),
                             column<arrow::Int32Builder, int32_t>(arrow::int32(), {1})).ValueOrDie();
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    std::string prefix;
  };
  // Prefixes are compared because some messages go on with further detail. The last case puts a
  // good batch first, so success on one batch must not hide the failure of the next.
  const std::vector<Case> cases = {
      {"no type_id", {no_type_id}, "Execution error: legacy node topology missing type_id: "},
      {"signed type_id", {signed_type_id}, "Execution error: type_id is not UInt32"},
      {"null type_id", {legacy({1, std::nullopt})}, "Arrow error: "},
      {"extra column", {legacy({1}, true)}, "Arrow error: "},
      {"second batch fails", {legacy({1}), no_type_id}, "Execution error: legacy node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = upgrade_legacy_node_batches(c.batches);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().to_string().starts_with(c.prefix)) << result.error().to_string();
  }
}

}  // namespace
}  // namespace kw::storage::legacy_node_upgrade_test
