/*
 * Checks the adjacency index from edge files to disk and the deltas laid over it. The build tests
 * write parquet edge files into a temporary workspace, run `build_adjacency_index` or
 * `read_topology_edges`, and compare manifest and CSR files with values worked out by hand or by
 * `build_csr`. The delta tests cover writing, chaining, overlaying and pruning by generation. Edge
 * rows are written as edge, source, target, but triples are held as source, edge, target, so the
 * order of the numbers changes between input and expectation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "storage/adjacency/adjacency_build.h"
#include "storage/adjacency/adjacency_delta.h"
#include "storage/adjacency/adjacency_files.h"
#include "storage/catalog/workspace_fixture.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage::adjacency_build_test {
namespace {

namespace fs = std::filesystem;
using testing::EdgeRow;
using testing::TempDir;
using testing::write_edges;
using Dir = AdjacencyDirection;

fs::path edges_dir(const fs::path& root) { return root / "topology" / "edges"; }

// Keeps the manifest's order, so comparing the keys also checks how the entries are sorted.
std::vector<std::pair<std::string, Dir>> manifest_keys(
    const std::vector<AdjacencyManifestEntry>& entries) {
  std::vector<std::pair<std::string, Dir>> keys;
  for (const auto& e : entries) keys.emplace_back(e.relation_type, e.direction);
  return keys;
}

// Without any edges the `_all` pair is still written, so a reader finds an index with zero nodes
// rather than no index. The 42 handed to the build is stored in the entries as given.
TEST(AdjacencyBuildTest, EmptyWorkspaceIndexesOnlyAll) {
  TempDir ws;
  const auto entries = build_adjacency_index(ws.path(), 42);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  EXPECT_EQ(*entries, (std::vector<AdjacencyManifestEntry>{{"_all", Dir::kOut, 0, 42, 0, 0},
                                                           {"_all", Dir::kIn, 0, 42, 0, 0}}));
  EXPECT_EQ(*read_adjacency_manifest(ws.path()), *entries);
  EXPECT_EQ(read_csr_file(adjacency_file_path(ws.path(), "_all", Dir::kOut))->node_count(), 0u);
}

// Typed files alone: each type's rows and the rows of every type, whether one file holds every
// edge or several do (self-loops and parallel edges included).
TEST(AdjacencyBuildTest, TypedFilesGiveEveryTypeTheUnionOfTheirRows) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<testing::EdgeRow>>> files;
  };
  // In the first case edges 1 and 3 are parallel, both 0 to 5, and edge 2 is a self-loop on 5;
  // none may be merged or dropped. The empty file still earns KNOWS its two entries, with no edges
  // in them.
  const std::vector<Case> cases = {
      {"one file", {{"KNOWS", {{1, 0, 5}, {2, 5, 5}, {3, 0, 5}, {4, 2, 1}}}}},
      {"two files", {{"KNOWS", {{1, 0, 5}, {3, 5, 5}}}, {"LIKES", {{2, 0, 5}, {4, 6, 0}}}}},
      {"empty file", {{"KNOWS", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    std::vector<EdgeTriple> every;
    std::vector<std::pair<std::string, Dir>> expected_keys;
    for (const auto& [name, rows] : c.files) {
      write_edges(edges_dir(ws.path()) / (name + ".parquet"), rows);
      // The fields change places here: the row {1, 0, 5} is edge 1 from 0 to 5 and becomes the
      // triple {0, 1, 5}.
      for (const auto& r : rows) every.push_back({r.src_id, r.edge_id, r.dst_id});
      expected_keys.emplace_back(name, Dir::kOut);
      expected_keys.emplace_back(name, Dir::kIn);
    }
    // `_all` closes the manifest, after the pairs of the named types.
    expected_keys.emplace_back("_all", Dir::kOut);
    expected_keys.emplace_back("_all", Dir::kIn);
    const auto entries = build_adjacency_index(ws.path(), 7);
    ASSERT_TRUE(entries.has_value()) << entries.error();
    EXPECT_EQ(manifest_keys(*entries), expected_keys);
    EXPECT_EQ(*read_adjacency_manifest(ws.path()), *entries);
    for (const auto direction : {Dir::kOut, Dir::kIn}) {
      const auto all = read_csr_file(adjacency_file_path(ws.path(), "_all", direction));
      ASSERT_TRUE(all.has_value()) << all.error();
      // Whole CSRs are compared, so the order of edges within one node's list counts as well.
      EXPECT_EQ(*all, build_csr(every, direction));
      const auto entry = std::find_if(entries->begin(), entries->end(), [&](const auto& e) {
        return e.relation_type == "_all" && e.direction == direction;
      });
      ASSERT_NE(entry, entries->end());
      EXPECT_EQ(entry->edge_count, every.size());
      EXPECT_EQ(entry->node_count, all->node_count());
    }
    for (const auto& [name, rows] : c.files) {
      std::vector<EdgeTriple> own;
      for (const auto& r : rows) own.push_back({r.src_id, r.edge_id, r.dst_id});
      const auto out = read_csr_file(adjacency_file_path(ws.path(), name, Dir::kOut));
      ASSERT_TRUE(out.has_value()) << out.error();
      EXPECT_EQ(*out, build_csr(own, Dir::kOut));
    }
  }
}

// A type's edges may lie in a file named after it or in the exploratory file, which names the type
// row by row. Both sources must end up in one index per type, and each edge counts in `_all`
// whatever its type is called.
TEST(AdjacencyBuildTest, GroupsEdgesByRelationTypeAcrossLayouts) {
  TempDir ws;
  testing::set_generation(ws.path(), 3);
  write_edges(edges_dir(ws.path()) / "KNOWS.parquet", {{1, 0, 5}});
  write_edges(edges_dir(ws.path()) / "b.parquet", {{2, 1, 2}});
  // The KNOWS row joins the edge from KNOWS.parquet. "a" and "A" stay separate types. The last
  // four names get no index of their own: "a/b" and ".." would act as paths, "" is no name, and
  // "_all" is taken by the union.
  write_edges(edges_dir(ws.path()) / "_exploratory.parquet",
              {{3, 2, 0, "KNOWS"},
               {4, 0, 1, "LIKES"},
               {5, 1, 1, "a"},
               {6, 3, 3, "A"},
               {7, 4, 4, "a/b"},
               {8, 4, 4, ".."},
               {9, 4, 4, ""},
               {10, 4, 4, "_all"}},
              /*exploratory=*/true);
  // A file called _all makes no type either; its edge 11 only adds to the union.
  write_edges(edges_dir(ws.path()) / "_all.parquet", {{11, 6, 6}});
  testing::write_text(edges_dir(ws.path()) / "notes.txt", "ignored");

  const auto entries = build_adjacency_index(ws.path(), 1);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  // Names sort by byte value, capitals before small letters. `_all` would fall between LIKES and a
  // by that rule but is placed last.
  const std::vector<std::pair<std::string, Dir>> expected_keys = {
      {"A", Dir::kOut},     {"A", Dir::kIn},     {"KNOWS", Dir::kOut}, {"KNOWS", Dir::kIn},
      {"LIKES", Dir::kOut}, {"LIKES", Dir::kIn}, {"a", Dir::kOut},     {"a", Dir::kIn},
      {"b", Dir::kOut},     {"b", Dir::kIn},     {"_all", Dir::kOut},  {"_all", Dir::kIn}};
  EXPECT_EQ(manifest_keys(*entries), expected_keys);
  // The generation comes from the workspace, where it was set to 3, not from the 1 passed to the
  // build.
  for (const auto& e : *entries) EXPECT_EQ(e.topology_generation, 3u);

  const auto knows_out = read_csr_file(adjacency_file_path(ws.path(), "KNOWS", Dir::kOut));
  // Offsets, edge ids, neighbours: node 0 owns slot 0 (edge 1 to 5), node 1 owns nothing, node 2
  // owns slot 1 (edge 3 to 0).
  EXPECT_EQ(*knows_out, (CsrAdjacency{{0, 1, 1, 2}, {1, 3}, {5, 0}}));
  // Entries 2 and 3 are KNOWS out and in. The node count is the highest id on the indexed side
  // plus one: sources 0 and 2 give 3, targets 5 and 0 give 6.
  EXPECT_EQ((*entries)[2].node_count, 3u);
  EXPECT_EQ((*entries)[3].node_count, 6u);
  EXPECT_EQ((*entries)[3].edge_count, 2u);
  const auto all_out = read_csr_file(adjacency_file_path(ws.path(), "_all", Dir::kOut));
  // One edge each from KNOWS, b and _all, plus eight exploratory rows, including those whose types
  // got no index.
  EXPECT_EQ(all_out->edge_ids.size(), 11u);
  // Names that are no plain file stem never become files.
  EXPECT_FALSE(fs::exists(adjacency_index_dir(ws.path()) / "a"));
  EXPECT_FALSE(fs::exists(adjacency_index_dir(ws.path()) / "..out.csr"));
}

// Edge files in the writer's full layout: the id columns are not the first ones.
TEST(AdjacencyBuildTest, ReadsWriterLayoutEdgeFiles) {
  TempDir ws;
  testing::write_topology_edges(edges_dir(ws.path()) / "KNOWS.parquet", topology_edge_schema(),
                                {{1, 0, 5}, {2, 0, 3}});
  testing::write_topology_edges(edges_dir(ws.path()) / "_exploratory.parquet",
                                topology_union_edge_schema(), {{3, 5, 0, "KNOWS"}});
  const auto edges = read_topology_edges(ws.path());
  ASSERT_TRUE(edges.has_value()) << edges.error();
  // Files come in directory order; the triples of one file keep their row order.
  auto knows = edges->by_relation_type.at("KNOWS");
  // Sorting by edge id keeps the check independent of which of the two files was read first.
  std::sort(knows.begin(), knows.end(),
            [](const EdgeTriple& a, const EdgeTriple& b) { return a.edge_id < b.edge_id; });
  EXPECT_EQ(knows, (std::vector<EdgeTriple>{{0, 1, 5}, {0, 2, 3}, {5, 3, 0}}));
  EXPECT_EQ(edges->all.size(), 3u);
}

// Files of many row groups are decoded in parts side by side: every list keeps the rows in file
// order, runs of one type that cross the parts' bounds included.
TEST(AdjacencyBuildTest, ManyRowGroupsKeepFileOrder) {
  // The expected lists are filled in the same loops that make the rows, typed file first, and are
  // compared without sorting, so a part that lands out of place shows up.
  TempDir ws;
  std::vector<EdgeRow> typed;
  std::vector<EdgeRow> explored;
  std::vector<EdgeTriple> all;
  std::map<std::string, std::vector<EdgeTriple>> by_type;
  for (uint64_t e = 0; e < 500; ++e) {
    typed.push_back({e, (e * 7) % 101, (e * 13) % 89});
    all.push_back({(e * 7) % 101, e, (e * 13) % 89});
    by_type["KNOWS"].push_back(all.back());
  }
  const std::string names[] = {"KNOWS", "LIKES", "a/b"};
  for (uint64_t e = 500; e < 3500; ++e) {
    // Runs of 37 rows against row groups of 10.
    const std::string& name = names[(e / 37) % 3];
    explored.push_back({e, e % 211, (e * 5) % 97, name});
    all.push_back({e % 211, e, (e * 5) % 97});
    // Rows of "a/b" belong to the union but to no list by type.
    if (name != "a/b") by_type[name].push_back(all.back());
  }
  write_edges(edges_dir(ws.path()) / "KNOWS.parquet", typed, false, 10);
  write_edges(edges_dir(ws.path()) / "_exploratory.parquet", explored, true, 10);
  const auto edges = read_topology_edges(ws.path());
  ASSERT_TRUE(edges.has_value()) << edges.error();
  EXPECT_EQ(edges->all, all);
  // Equal sizes rule out an extra list, such as one for "a/b", which the loop below would not
  // notice.
  ASSERT_EQ(edges->by_relation_type.size(), by_type.size());
  for (const auto& [name, rows] : by_type) {
    EXPECT_EQ(edges->by_relation_type.at(name), rows) << name;
  }
}

TEST(AdjacencyBuildTest, RefusesMalformedEdgeTables) {
  {
    TempDir ws;
    auto schema = arrow::schema({arrow::field("edge_id", arrow::uint64(), false),
                                 arrow::field("dst_id", arrow::uint64(), false)});
    auto batch = arrow::RecordBatch::Make(schema, 1, {testing::u64_array({1}), testing::u64_array({2})});
    ASSERT_TRUE(write_parquet_layout(edges_dir(ws.path()) / "R.parquet", schema, {batch}, 10));
    const auto built = build_adjacency_index(ws.path(), 0);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), "adjacency build: missing column src_id");
  }
  {
    TempDir ws;
    // The id is a harmless 1, so the refusal rests on the column's declared type and not on its
    // value.
    arrow::Int64Builder b;
    ASSERT_TRUE(b.Append(1).ok());
    auto signed_ids = b.Finish().ValueOrDie();
    auto schema = arrow::schema({arrow::field("edge_id", arrow::uint64(), false),
                                 arrow::field("src_id", arrow::int64(), false),
                                 arrow::field("dst_id", arrow::uint64(), false)});
    auto batch = arrow::RecordBatch::Make(
        schema, 1, {testing::u64_array({1}), signed_ids, testing::u64_array({2})});
    ASSERT_TRUE(write_parquet_layout(edges_dir(ws.path()) / "R.parquet", schema, {batch}, 10));
    const auto built = build_adjacency_index(ws.path(), 0);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), "adjacency: src_id column is not UInt64");
  }
  {
    TempDir ws;
    testing::write_text(edges_dir(ws.path()) / "R.parquet", "not parquet");
    const auto built = build_adjacency_index(ws.path(), 0);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().message().starts_with("adjacency build: cannot read parquet schema"));
    // A failed build must leave no manifest that would announce an index.
    EXPECT_FALSE(fs::exists(adjacency_manifest_path(ws.path())));
  }
}

// An index built at generation 7 already contains the changes up to and including 7, so deltas 5
// and 7 go. Delta 8 is newer than the index and has to survive, or its edges would be lost to
// readers.
TEST(AdjacencyBuildTest, PrunesAbsorbedDeltas) {
  TempDir ws;
  testing::set_generation(ws.path(), 7);
  for (const uint64_t g : {5, 7, 8}) ASSERT_TRUE(write_delta(ws.path(), g, {}).has_value());
  ASSERT_TRUE(build_adjacency_index(ws.path(), 0).has_value());
  EXPECT_FALSE(fs::exists(delta_path(ws.path(), 5)));
  EXPECT_FALSE(fs::exists(delta_path(ws.path(), 7)));
  EXPECT_TRUE(fs::exists(delta_path(ws.path(), 8)));
}

// `load_deltas` takes the generation a reader has and the one it wants, and needs a file for each
// step after the first up to and including the second. From 10 to 13 that means 11, 12 and 13.
TEST(AdjacencyDeltaTest, WriteReadAndChainRules) {
  TempDir ws;
  // A delta row is type, edge, source, target: edge 9 runs from 3 to 1.
  const std::vector<DeltaRow> rows = {{"KNOWS", 9, 3, 1}, {"LIKES", 10, 0, 2}};
  ASSERT_TRUE(write_delta(ws.path(), 11, rows).has_value());
  // A generation without new edges still gets a file, because a gap in the numbers breaks the
  // chain.
  ASSERT_TRUE(write_delta(ws.path(), 13, {}).has_value());
  EXPECT_EQ(delta_path(ws.path(), 0).filename(), "0.parquet");
  const auto read = read_delta(ws.path(), 11);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->rows, rows);
  EXPECT_TRUE(read_delta(ws.path(), 13)->rows.empty());

  // Nothing lies between equal generations, and a range running backwards is likewise empty, not
  // an error.
  EXPECT_EQ(load_deltas(ws.path(), 10, 10)->size(), 0u);
  EXPECT_EQ(load_deltas(ws.path(), 12, 10)->size(), 0u);
  EXPECT_FALSE(load_deltas(ws.path(), 10, 13).has_value());  // 12 is missing
  ASSERT_TRUE(write_delta(ws.path(), 12, {}).has_value());
  EXPECT_EQ(load_deltas(ws.path(), 10, 13)->size(), 3u);

  for (uint64_t g = 100; g <= 164; ++g) ASSERT_TRUE(write_delta(ws.path(), g, {}).has_value());
  // From 100 the chain is 101 to 164, which is 64 files and still accepted. From 99 it is 65 and
  // refused although each file exists, so the limit is on length.
  EXPECT_EQ(load_deltas(ws.path(), 100, 164)->size(), 64u);
  EXPECT_FALSE(load_deltas(ws.path(), 99, 164).has_value());

  remove_delta(ws.path(), 12);
  // Removing a delta that is already gone must pass quietly.
  remove_delta(ws.path(), 12);
  EXPECT_FALSE(load_deltas(ws.path(), 10, 13).has_value());
}

TEST(AdjacencyDeltaTest, ForeignSchemaBreaksTheChain) {
  TempDir ws;
  arrow::Int64Builder b;
  ASSERT_TRUE(b.Append(1).ok());
  struct Case {
    std::shared_ptr<arrow::Schema> schema;
    std::vector<std::shared_ptr<arrow::Array>> columns;
  };
  // The first schema has a signed edge_id. The second declares its columns nullable and is refused
  // although its one row holds no null.
  const Case cases[] = {
      {arrow::schema({arrow::field("rel_type_name", arrow::utf8(), false),
                      arrow::field("edge_id", arrow::int64(), false),
                      arrow::field("src_id", arrow::uint64(), false),
                      arrow::field("dst_id", arrow::uint64(), false)}),
       {testing::utf8_array({"R"}), b.Finish().ValueOrDie(), testing::u64_array({1}),
        testing::u64_array({1})}},
      {arrow::schema({arrow::field("rel_type_name", arrow::utf8(), true),
                      arrow::field("edge_id", arrow::uint64(), true),
                      arrow::field("src_id", arrow::uint64(), true),
                      arrow::field("dst_id", arrow::uint64(), true)}),
       {testing::utf8_array({"R"}), testing::u64_array({1}), testing::u64_array({1}),
        testing::u64_array({1})}},
  };
  for (const auto& c : cases) {
    auto batch = arrow::RecordBatch::Make(c.schema, 1, c.columns);
    // Both cases write generation 1, so the second replaces the first one's file.
    ASSERT_TRUE(write_parquet_layout(delta_path(ws.path(), 1), c.schema, {batch}, 10));
    const auto read = read_delta(ws.path(), 1);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(),
              "adjacency delta " + delta_path(ws.path(), 1).string() + " has unexpected schema");
    // The file is present, yet an unreadable delta fails the whole chain instead of being skipped.
    EXPECT_FALSE(load_deltas(ws.path(), 0, 1).has_value());
  }
}

TEST(AdjacencyDeltaTest, OverlayAddsMatchingRowsInEitherDirection) {
  const CsrAdjacency base = build_csr({{0, 1, 1}}, Dir::kOut);
  const std::vector<AdjacencyDelta> chain = {
      {1, {{"KNOWS", 9, 3, 1}, {"a/b", 10, 0, 1}, {"_all", 11, 0, 0}}}};
  struct Case {
    std::string rel;
    Dir direction;
    CsrAdjacency input;
    CsrAdjacency expected;
  };
  // Added edges follow the existing ones of their node. For KNOWS out, edge 9 from 3 stretches the
  // offsets to four nodes, with 1 and 2 empty. `_all` takes the three delta rows whatever their
  // type, giving node 0 the edges 1, 10, 11. Inward, node 1 gains neighbour 3. LIKES matches no
  // row and leaves the base as it was.
  const Case cases[] = {
      {"KNOWS", Dir::kOut, base, {{0, 1, 1, 1, 2}, {1, 9}, {1, 1}}},
      {"_all", Dir::kOut, base, {{0, 3, 3, 3, 4}, {1, 10, 11, 9}, {1, 1, 0, 1}}},
      {"KNOWS", Dir::kIn, build_csr({{0, 1, 1}}, Dir::kIn), {{0, 0, 2}, {1, 9}, {0, 3}}},
      {"LIKES", Dir::kOut, base, base},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_deltas(c.input, c.rel, c.direction, chain), c.expected) << c.rel;
  }
}

TEST(AdjacencyDeltaTest, PruneParsesGenerationsStrictly) {
  TempDir ws;
  const fs::path dir = delta_path(ws.path(), 0).parent_path();
  // Names count by their numeric value, so a plus sign or leading zeros do not save a file: "+3"
  // and "003" are both 3.
  const std::vector<std::string> doomed = {"0.parquet", "5.parquet", "+3.parquet", "003.parquet"};
  // These stay for different reasons: 6 is above the bound, abc and -1 are no generation, 3.csv
  // has another extension, and the long number does not fit in 64 bits.
  const std::vector<std::string> kept = {"6.parquet", "abc.parquet", "3.csv", "-1.parquet",
                                         "99999999999999999999999.parquet"};
  // The files are empty, so pruning has to decide by name without reading any content.
  for (const auto& n : doomed) testing::write_text(dir / n, "");
  for (const auto& n : kept) testing::write_text(dir / n, "");
  prune_deltas(ws.path(), 5);
  for (const auto& n : doomed) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  // A workspace without a delta directory has nothing to prune, and the call must simply return.
  prune_deltas(ws.path() / "nowhere", 5);
}

}  // namespace
}  // namespace kw::storage::adjacency_build_test
