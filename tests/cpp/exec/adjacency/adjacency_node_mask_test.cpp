/*
 * Writes small node files and checks the mask read from them for a set of labels: which ids it
 * holds, which carry the labels, and what it reports about the file as a whole. The fixture gives
 * each node the label id % 3, so expectations follow from the ids alone. Later tests cover reuse
 * of a mask, a replaced file and a directory with no node table.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "exec/adjacency/adjacency_node_mask.h"
#include "storage/catalog/workspace_fixture.h"
#include "storage/topology/table_schemas.h"

namespace kw::exec::adjacency_node_mask_test {
namespace {

using storage::testing::TempDir;

// A topology nodes file of `ids` under `dir`.
void write_node_file(const TempDir& dir, const std::vector<uint64_t>& ids) {
  std::filesystem::create_directories(dir.path() / "topology");
  storage::testing::write_nodes(dir.path() / "topology" / "nodes.parquet",
                                storage::topology_node_schema(), ids);
}

// Each node of the fixture carries the one label `id % 3`.
TEST(NodeLabelMaskTest, HoldsAndCarriesByIdWhateverTheIdsLookLike) {
  // An id can be held without carrying the labels, so both answers are stated for each probe.
  struct Probe {
    uint64_t id;
    bool has;
    bool carries;
  };
  struct Case {
    std::string name;
    std::vector<uint64_t> ids;
    std::vector<uint32_t> labels;
    std::vector<Probe> probes;
    bool whole_range;
  };
  // 2 to the 40th leaves remainder 1 when divided by 3. Together with ids 1 and 4 it spreads a
  // handful of nodes over a range of about 1.1 million million ids.
  const uint64_t far = uint64_t{1} << 40;  // carries label 1
  // Several labels must all be carried: ids 1 and 2 have labels 1 and 2, one each, so neither
  // carries the pair. In the dense case only 1, 4 and 7 carry label 1.
  const std::vector<Case> cases = {
      {"dense", storage::testing::iota_ids(1, 9), {1},
       {{0, false, false}, {1, true, true}, {2, true, false}, {7, true, true}, {10, false, false}},
       false},
      {"far apart", {1, 4, far, far + 1}, {1},
       {{1, true, true}, {2, false, false}, {far, true, true}, {far + 1, true, false},
        {far + 2, false, false}},
       false},
      {"one node carrying", {4}, {1}, {{4, true, true}, {3, false, false}}, true},
      {"every label at once", {1, 2, 3}, {1, 2}, {{1, true, false}, {2, true, false}}, false},
      {"label nobody has", {1, 2, 3}, {7}, {{1, true, false}, {3, true, false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_node_file(dir, c.ids);
    const auto mask = node_label_mask(dir.path(), c.labels);
    ASSERT_TRUE(mask.has_value()) << mask.error().to_string();
    ASSERT_NE(*mask, nullptr);
    EXPECT_TRUE((*mask)->table);
    for (const auto& p : c.probes) {
      EXPECT_EQ((*mask)->has(p.id), p.has) << p.id;
      EXPECT_EQ((*mask)->carries(p.id), p.carries) << p.id;
    }
    // Expected only where the file's single node carries the label; the other cases have ids in
    // their range that do not.
    EXPECT_EQ((*mask)->whole_range, c.whole_range);
    // A second read while the file is unchanged takes the kept mask.
    EXPECT_EQ(node_label_mask(dir.path(), c.labels)->get(), mask->get());
  }
}

// Whether each id stands for exactly one row, and how many ids carry the labels: a count takes
// the ids for the rows only when no id repeats. Labels are `id % 3`.
TEST(NodeLabelMaskTest, TellsRepeatedIdsAndCountsTheCarriers) {
  struct Case {
    std::string name;
    std::vector<uint64_t> ids;
    std::vector<uint32_t> labels;
    bool one_row_per_id;
    uint64_t carrying;
  };
  const uint64_t far = uint64_t{1} << 40;  // carries label 1
  // An empty label list is carried by all nodes, hence 9. Carriers are counted by id and not by
  // row: id 2 fills two rows but counts once, and far, 4, far counts as 2.
  const std::vector<Case> cases = {
      {"dense", storage::testing::iota_ids(1, 9), {1}, true, 3},
      {"dense, every label", storage::testing::iota_ids(1, 9), {}, true, 9},
      {"one id twice", {1, 2, 2, 3}, {2}, false, 1},
      {"far apart", {1, 4, far, far + 1}, {1}, true, 3},
      {"far apart, one id twice", {far, 4, far}, {1}, false, 2},
      {"none carrying", {1, 2, 3}, {7}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_node_file(dir, c.ids);
    const auto mask = node_label_mask(dir.path(), c.labels);
    ASSERT_TRUE(mask.has_value()) << mask.error().to_string();
    EXPECT_EQ((*mask)->one_row_per_id, c.one_row_per_id);
    EXPECT_EQ((*mask)->carrying, c.carrying);
  }
}

TEST(NodeLabelMaskTest, ReplacedFileIsReadAgain) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "topology");
  const auto file = dir.path() / "topology" / "nodes.parquet";
  storage::testing::write_nodes(file, storage::topology_node_schema(), {1, 2});
  const auto before = node_label_mask(dir.path(), {1});
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE((*before)->has(4));
  const auto next = dir.path() / "topology" / "next.parquet";
  storage::testing::write_nodes(next, storage::topology_node_schema(), {1, 2, 4});
  // The new file takes over the old name in one step. The next call uses the same directory and
  // labels, so it returns id 4 only if it notices that the file behind the name is another one.
  std::filesystem::rename(next, file);
  const auto after = node_label_mask(dir.path(), {1});
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE((*after)->has(4));
  // 4 % 3 is 1, the label asked for.
  EXPECT_TRUE((*after)->carries(4));
}

TEST(NodeLabelMaskTest, WithoutNodeTableNothingIsHeld) {
  TempDir dir;
  const auto mask = node_label_mask(dir.path(), {1});
  // A missing table is not an error: the call succeeds with a mask that answers no.
  ASSERT_TRUE(mask.has_value()) << mask.error().to_string();
  EXPECT_FALSE((*mask)->has(1));
  EXPECT_FALSE((*mask)->carries(1));
}

}  // namespace
}  // namespace kw::exec::adjacency_node_mask_test
