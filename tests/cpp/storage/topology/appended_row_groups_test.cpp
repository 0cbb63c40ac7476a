// New nodes land as further row groups of the stored tables, the stored bytes carried over; a
// table whose columns change is written whole again, and one that holds enough row groups
// merges its small trailing ones.
#include <cstring>
#include <fstream>
#include <sstream>

#include <arrow/api.h>
#include <gtest/gtest.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "storage/catalog/topology_reads.h"
#include "storage/topology/generation_counters.h"
#include "storage/properties/property_reads.h"
#include "storage/topology/staged_files.h"
#include "storage/topology/test_workspace.h"
#include "storage/topology/workspace_files.h"
#include "storage/topology/topology_writer.h"

namespace kw::storage::appended_row_groups_test {
namespace {

namespace fs = std::filesystem;
using namespace testing;

int row_groups(const fs::path& path) {
  return parquet::ParquetFileReader::OpenFile(path.string())->metadata()->num_row_groups();
}

// One statement's worth of nodes: ids `from`..`to` as Person nodes with an age (and `extra`
// when asked), written and published.
void add_people(const fs::path& root, uint8_t from, uint8_t to, bool extra = false) {
  auto builder = TopologyBuilder::open(root, true, 1700000000000000);
  ASSERT_TRUE(builder) << builder.error();
  for (uint8_t i = from; i <= to; ++i) {
    builder->add_topology_node_with_types(uuid_of(i), {1});
    PropertyMap properties = {{"age", int_v(i)}};
    if (extra) properties.insert_or_assign("extra", str_v("x"));
    ASSERT_TRUE(builder->set_node_properties(uuid_of(i), "Person", properties));
  }
  ASSERT_TRUE(flush_topology_builder(*builder));
}

std::vector<int64_t> stored_ages(const fs::path& root) {
  std::vector<int64_t> out;
  auto batches = read_property_file(root, "Person");
  EXPECT_TRUE(batches) << batches.error();
  if (!batches) return out;
  for (const auto& batch : *batches) {
    const auto column = batch->GetColumnByName("age");
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      out.push_back(static_cast<const arrow::Int64Array&>(*column).Value(row));
    }
  }
  return out;
}

uint64_t stored_nodes(const fs::path& root) {
  auto batches = read_topology_nodes(root);
  EXPECT_TRUE(batches) << batches.error();
  uint64_t rows = 0;
  if (batches) {
    for (const auto& batch : *batches) rows += static_cast<uint64_t>(batch->num_rows());
  }
  return rows;
}

TEST(AppendedRowGroupsTest, StoredRowsAreCarriedAndNewOnesFollow) {
  TempDir dir;
  add_people(dir.path(), 1, 10);
  const fs::path tables[] = {node_table_path(dir.path()),
                             node_property_dir(dir.path()) / "Person.parquet"};
  std::vector<std::string> before;
  for (const auto& table : tables) before.push_back(file_bytes(table));

  add_people(dir.path(), 11, 15);
  for (size_t i = 0; i < std::size(tables); ++i) {
    SCOPED_TRACE(tables[i].string());
    EXPECT_EQ(row_groups(tables[i]), 2);
    // The stored row groups are the old file's bytes up to its footer, unchanged.
    const std::string after = file_bytes(tables[i]);
    uint32_t footer = 0;
    std::memcpy(&footer, before[i].data() + before[i].size() - 8, sizeof footer);
    const size_t data_end = before[i].size() - 8 - footer;
    EXPECT_EQ(after.substr(0, data_end), before[i].substr(0, data_end));
  }
  EXPECT_EQ(stored_nodes(dir.path()), 15u);
  std::vector<int64_t> want;
  for (int64_t i = 1; i <= 15; ++i) want.push_back(i);
  EXPECT_EQ(stored_ages(dir.path()), want);
}

// Past the limit the small row groups behind a larger one are merged into one, the larger one
// kept; a table of small row groups only is written whole.
TEST(AppendedRowGroupsTest, ChangedColumnsOrManyRowGroupsRewriteOrMergeTheTable) {
  struct Case {
    const char* name;
    uint8_t first;   // nodes of the first statement
    int statements;  // of one node each, after the first
    bool extra;      // the later nodes carry a property the table has no column for
    int row_groups;  // of the property table and the node table
  };
  const Case cases[] = {
      {"a new column", 1, 1, true, 1},
      {"as many statements as the limit", 1, kAppendedRowGroupLimit - 1, false,
       kAppendedRowGroupLimit},
      {"one statement past the limit", 1, kAppendedRowGroupLimit, false, 1},
      {"one statement past the limit behind a larger one", 150, kAppendedRowGroupLimit, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    add_people(dir.path(), 1, c.first);
    for (int i = 0; i < c.statements; ++i) {
      const auto id = static_cast<uint8_t>(c.first + 1 + i);
      add_people(dir.path(), id, id, c.extra);
    }
    const fs::path properties = node_property_dir(dir.path()) / "Person.parquet";
    EXPECT_EQ(row_groups(properties), c.row_groups);
    if (!c.extra) {
      EXPECT_EQ(row_groups(node_table_path(dir.path())), c.row_groups);
    }
    const int nodes = c.first + c.statements;
    EXPECT_EQ(stored_nodes(dir.path()), static_cast<uint64_t>(nodes));
    std::vector<int64_t> ages;
    for (int64_t age = 1; age <= nodes; ++age) ages.push_back(age);
    EXPECT_EQ(stored_ages(dir.path()), ages);
  }
}

// Two flushes into one staged list, as a statement that writes twice makes them: the second
// grows the node and property tables this write staged, not the committed ones, and the commit
// replaces the node table first. Each case starts from a workspace holding `stored` nodes.
TEST(AppendedRowGroupsTest, AGrowthStagedEarlierInTheWriteIsGrownAgain) {
  struct Case {
    const char* name;
    uint8_t stored;
  };
  const Case cases[] = {{"new tables", 0}, {"stored tables", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.stored > 0) add_people(dir.path(), 1, c.stored);
    StagedList staged;
    uint8_t next = static_cast<uint8_t>(c.stored + 1);
    for (int flush = 0; flush < 2; ++flush) {
      auto builder = TopologyBuilder::open(dir.path(), true, 1700000000000000);
      ASSERT_TRUE(builder) << builder.error();
      for (int i = 0; i < 4; ++i, ++next) {
        builder->add_topology_node_with_types(uuid_of(next), {1});
        ASSERT_TRUE(builder->set_node_properties(uuid_of(next), "Person", {{"age", int_v(next)}}));
      }
      ASSERT_TRUE(write_topology_generation(*builder, staged));
    }
    ASSERT_EQ(staged.entries().size(), 2u);
    EXPECT_TRUE(same_table_path(staged.entries()[0].target, node_table_path(dir.path())));
    ASSERT_TRUE(commit_topology_files(std::move(staged), dir.path()));
    EXPECT_EQ(stored_nodes(dir.path()), static_cast<uint64_t>(c.stored + 8));
    std::vector<int64_t> expected;
    for (int64_t age = 1; age <= c.stored + 8; ++age) expected.push_back(age);
    EXPECT_EQ(stored_ages(dir.path()), expected);
  }
}

}  // namespace
}  // namespace kw::storage::appended_row_groups_test
