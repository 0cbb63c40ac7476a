// Hand-built graph workspaces for the find result table: nodes with their labels, and property
// tables of any schema, written as the engine lays them out.
#pragma once

#include <arrow/api.h>
#include <arrow/json/from_string.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/catalog/parquet_file_write.h"
#include "storage/topology/table_schemas.h"

namespace kw::api::find_testing {

namespace fs = std::filesystem;

using NodeKey = std::array<uint8_t, 16>;

inline NodeKey node(uint8_t id) {
  NodeKey u{};
  u[15] = id;
  return u;
}

struct TestNode {
  uint8_t id;
  std::vector<uint32_t> labels;
};

inline void write_nodes(const fs::path& root, const std::vector<TestNode>& nodes) {
  const auto schema = storage::topology_node_schema();
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  arrow::UInt64Builder ids;
  arrow::UInt32Builder type_id;
  arrow::ListBuilder lists(arrow::default_memory_pool(), std::make_shared<arrow::UInt32Builder>(),
                           schema->GetFieldByName("type_ids")->type());
  auto& items = static_cast<arrow::UInt32Builder&>(*lists.value_builder());
  arrow::TimestampBuilder created(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                  arrow::default_memory_pool());
  arrow::TimestampBuilder updated(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                  arrow::default_memory_pool());
  for (const auto& n : nodes) {
    ASSERT_TRUE(uuids.Append(node(n.id).data()).ok());
    ASSERT_TRUE(ids.Append(n.id).ok());
    ASSERT_TRUE(type_id.Append(n.labels.empty() ? 0 : n.labels.front()).ok());
    ASSERT_TRUE(lists.Append().ok());
    for (uint32_t l : n.labels) ASSERT_TRUE(items.Append(l).ok());
    ASSERT_TRUE(created.Append(1).ok());
    ASSERT_TRUE(updated.Append(1).ok());
  }
  fs::create_directories(root / "topology");
  auto batch = arrow::RecordBatch::Make(
      schema, static_cast<int64_t>(nodes.size()),
      {uuids.Finish().ValueOrDie(), ids.Finish().ValueOrDie(), type_id.Finish().ValueOrDie(),
       lists.Finish().ValueOrDie(), created.Finish().ValueOrDie(), updated.Finish().ValueOrDie()});
  ASSERT_TRUE(storage::write_parquet_layout(root / "topology" / "nodes.parquet", schema, {batch},
                                            1 << 20));
}

// One column of a property table: its field and one JSON value per row.
struct TestColumn {
  std::shared_ptr<arrow::Field> field;
  std::string json;
};

inline void write_property_table(const fs::path& root, const std::string& stem,
                                 const std::vector<uint8_t>& rows,
                                 const std::vector<TestColumn>& columns) {
  arrow::FieldVector fields{arrow::field("node_uuid", arrow::fixed_size_binary(16))};
  arrow::FixedSizeBinaryBuilder uuids(arrow::fixed_size_binary(16));
  for (uint8_t id : rows) ASSERT_TRUE(uuids.Append(node(id).data()).ok());
  arrow::ArrayVector arrays{uuids.Finish().ValueOrDie()};
  for (const auto& c : columns) {
    fields.push_back(c.field);
    auto array = arrow::json::ArrayFromJSONString(c.field->type(), c.json);
    ASSERT_TRUE(array.ok()) << array.status().ToString();
    arrays.push_back(*array);
  }
  auto schema = arrow::schema(fields);
  fs::create_directories(root / "properties");
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), arrays);
  ASSERT_TRUE(batch->Validate().ok());
  ASSERT_TRUE(storage::write_parquet_layout(root / "properties" / (stem + ".parquet"), schema,
                                            {batch}, 1 << 20));
}

}  // namespace kw::api::find_testing
