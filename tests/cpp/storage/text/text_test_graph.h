// The small graph the text index tests build on: nodes 1 and 2 of label 1 ("Doc"), each with
// one title.
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/catalog/parquet_file_write.h"
#include "storage/text/text_format.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage::text_testing {

namespace fs = std::filesystem;

inline NodeUuidBytes uuid(uint8_t id) {
  NodeUuidBytes u{};
  u[15] = id;
  return u;
}

inline void write_graph(const fs::path& root, const std::string& first_title) {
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
  for (uint8_t id : {1, 2}) {
    ASSERT_TRUE(uuids.Append(uuid(id).data()).ok());
    ASSERT_TRUE(ids.Append(id).ok());
    ASSERT_TRUE(type_id.Append(1).ok());
    ASSERT_TRUE(lists.Append().ok());
    ASSERT_TRUE(items.Append(1).ok());
    ASSERT_TRUE(created.Append(1).ok());
    ASSERT_TRUE(updated.Append(1).ok());
  }
  fs::create_directories(root / "topology");
  fs::create_directories(root / "properties");
  auto nodes = arrow::RecordBatch::Make(
      schema, 2,
      {uuids.Finish().ValueOrDie(), ids.Finish().ValueOrDie(), type_id.Finish().ValueOrDie(),
       lists.Finish().ValueOrDie(), created.Finish().ValueOrDie(), updated.Finish().ValueOrDie()});
  ASSERT_TRUE(write_parquet_layout(root / "topology" / "nodes.parquet", schema, {nodes}, 1 << 20));
  arrow::FixedSizeBinaryBuilder puuids(arrow::fixed_size_binary(16));
  ASSERT_TRUE(puuids.Append(uuid(1).data()).ok());
  ASSERT_TRUE(puuids.Append(uuid(2).data()).ok());
  arrow::StringBuilder titles;
  ASSERT_TRUE(titles.Append(first_title).ok());
  ASSERT_TRUE(titles.Append("pear").ok());
  auto pschema = arrow::schema({arrow::field("node_uuid", arrow::fixed_size_binary(16)),
                                arrow::field("title", arrow::utf8())});
  auto props = arrow::RecordBatch::Make(pschema, 2,
                                        {puuids.Finish().ValueOrDie(), titles.Finish().ValueOrDie()});
  ASSERT_TRUE(write_parquet_layout(root / "properties" / "Doc.parquet", pschema, {props}, 1 << 20));
}

}  // namespace kw::storage::text_testing
