// The small graph the text index tests build on: nodes 1 and 2 of label 1 ("Doc"), each with
// one title.
#pragma once

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/catalog/parquet_file_write.h"
#include "storage/text/text_format.h"
#include "storage/topology/topology_test_nodes.h"

namespace kw::storage::text_testing {

namespace fs = std::filesystem;

// The id sits in the last byte and the rest stay zero, so a test can read it back from
// node_uuid[15].
inline NodeUuidBytes uuid(uint8_t id) {
  NodeUuidBytes u{};
  u[15] = id;
  return u;
}

// A second call on the same root changes the title of node 1 alone. The ASSERT macros return from
// this helper, not from the calling test.
inline void write_graph(const fs::path& root, const std::string& first_title) {
  topology_testing::write_node_table(root / "topology" / "nodes.parquet",
                                     {{uuid(1), 1, {1}}, {uuid(2), 2, {1}}});
  fs::create_directories(root / "properties");
  arrow::FixedSizeBinaryBuilder puuids(arrow::fixed_size_binary(16));
  // Both builders are filled in the same row order: row 0 is node 1 with first_title, row 1 is
  // node 2 with "pear". The row count of 2 given below must match them.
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
