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
#include "storage/topology/topology_test_nodes.h"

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
  std::vector<storage::topology_testing::TestNodeRow> rows;
  for (const auto& n : nodes) rows.push_back({node(n.id), n.id, n.labels});
  storage::topology_testing::write_node_table(root / "topology" / "nodes.parquet", rows);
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
