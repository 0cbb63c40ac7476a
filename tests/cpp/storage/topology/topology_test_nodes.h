// A hand-built topology node table (one row per node: its UUID, id and runtime label ids), the
// shape graph writes leave in "topology/nodes.parquet".
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "storage/catalog/parquet_file_write.h"
#include "storage/search/label_scan.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage::topology_testing {

struct TestNodeRow {
  NodeUuidBytes uuid;
  uint64_t id;
  std::vector<uint32_t> labels;  // the first is the row's type id; none gives 0
};

// Writes the node table at `file`, making its folder.
inline void write_node_table(const std::filesystem::path& file,
                             const std::vector<TestNodeRow>& nodes) {
  const auto schema = topology_node_schema();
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
    ASSERT_TRUE(uuids.Append(n.uuid.data()).ok());
    ASSERT_TRUE(ids.Append(n.id).ok());
    ASSERT_TRUE(type_id.Append(n.labels.empty() ? 0 : n.labels.front()).ok());
    ASSERT_TRUE(lists.Append().ok());
    for (const uint32_t l : n.labels) ASSERT_TRUE(items.Append(l).ok());
    ASSERT_TRUE(created.Append(1).ok());
    ASSERT_TRUE(updated.Append(1).ok());
  }
  std::filesystem::create_directories(file.parent_path());
  auto batch = arrow::RecordBatch::Make(
      schema, static_cast<int64_t>(nodes.size()),
      {uuids.Finish().ValueOrDie(), ids.Finish().ValueOrDie(), type_id.Finish().ValueOrDie(),
       lists.Finish().ValueOrDie(), created.Finish().ValueOrDie(), updated.Finish().ValueOrDie()});
  ASSERT_TRUE(write_parquet_layout(file, schema, {batch}, 1 << 20));
}

}  // namespace kw::storage::topology_testing
