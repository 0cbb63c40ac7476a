/*
 * Exercises the analyze entry points from option checking through projection limits and
 * fingerprints to finished Arrow batches. The option cases pass bare requests to
 * check_analyze_options and need no graph. The other tests first write a tiny graph into a
 * TempDir, then open a TopologyAdjacencySource on that directory and hand source, path and request
 * to the run, prepare or fingerprint call. Graphs are small enough that expected counts and
 * messages can be worked out by hand.
 */
#include "algorithms/analyze/analyze_family.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "algorithms/analyze/analyze_catalogue.h"
#include "exec/adjacency/adjacency_construction.h"
#include "exec/graph_fixture.h"

namespace kw::algorithms::analyze_family_test {
namespace {

namespace ix = analyze_index;
using exec::testing::EdgeSpec;
using exec::testing::TempDir;
using exec::testing::write_graph;

// Messages are compared in full, so a request that breaks several rules also pins which rule is
// reported first. Moving a check ahead of another changes the message and fails the matching case.
TEST(AnalyzeFamilyTest, OptionChecksInOrder) {
  struct Case {
    std::string name;
    AnalyzeRequest request;
    std::string message;  // empty: accepted
  };
  // Sets just the algorithm and direction and leaves the other options at their defaults, so a
  // case is refused only for what it names.
  const auto req = [](uint8_t index, bool directed) {
    AnalyzeRequest r;
    r.algorithm = index;
    r.directed = directed;
    return r;
  };
  // Takes the request by value, lets the callback change that copy and returns it, which allows
  // edits inside the initializer list below.
  const auto with = [](AnalyzeRequest r, auto&& edit) {
    edit(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"k refused before partition, direction and weight",
       with(req(ix::kTriangleCount, true),
            [](auto& r) {
              // Three options are set at once on a directed request, yet the expected message
              // names k alone, so the k check has to run before the others.
              r.k = 3;
              r.partition_property = "p";
              r.weight = "w";
            }),
       "triangle_count does not accept k"},
      {"k of zero", with(req(ix::kMinimumKSpanningTree, false), [](auto& r) { r.k = 0; }),
       "minimum_k_spanning_tree requires k greater than zero"},
      {"k absent means one", req(ix::kMinimumKSpanningTree, false), ""},
      {"empty bipartite partition",
       with(req(ix::kMaxBipartiteMatching, false), [](auto& r) { r.partition_property = ""; }),
       "max_bipartite_matching requires a non-empty partition_property when supplied"},
      {"bipartite without partition", req(ix::kMaxBipartiteMatching, false), ""},
      {"conductance with empty partition",
       with(req(ix::kConductance, false), [](auto& r) { r.partition_property = ""; }),
       "conductance requires a non-empty partition_property"},
      {"modularity without partition", req(ix::kModularity, false),
       "modularity requires a non-empty partition_property"},
      {"partition refused before direction",
       with(req(ix::kBridges, true), [](auto& r) { r.partition_property = "p"; }),
       "bridges does not accept partition_property"},
      {"omitted direction is true", req(ix::kMinimumSpanningTree, true),
       "minimum_spanning_tree requires directed=false"},
      {"directed member undirected", req(ix::kTopologicalSort, false),
       "topological_sort requires directed=true"},
      {"either direction", req(ix::kCountAutomorphisms, false), ""},
      {"refused weight", with(req(ix::kDagLongestPath, true), [](auto& r) { r.weight = "w"; }),
       "dag_longest_path does not accept an edge weight property"},
      {"required weight", req(ix::kDagLongestPathWeighted, true),
       "dag_longest_path_weighted requires an edge weight property"},
      {"selector with a leading blank",
       with(req(ix::kIsDag, true), [](auto& r) { r.via = " KNOWS"; }),
       "invalid analyze relationship selector \" KNOWS\""},
      {"empty selector", with(req(ix::kIsDag, true), [](auto& r) { r.via = ""; }),
       "invalid analyze relationship selector \"\""},
      {"weight name ending in a line feed",
       with(req(ix::kModularity, false),
            [](auto& r) {
              // Modularity without a partition is refused in its own right, so a valid name is
              // supplied to leave the weight as the only fault.
              r.partition_property = "p";
              r.weight = "km\n";
            }),
       "invalid analyze weight property \"km\\n\""},
      {"partition name with a control character",
       with(req(ix::kModularity, false), [](auto& r) { r.partition_property = "p\x01"; }),
       "invalid analyze partition property \"p\\u{1}\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_analyze_options(c.request);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not touched
      // on an accepted request.
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      // An ASSERT leaves the test at once, so the error is read below only when there is one.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message(), c.message);
      EXPECT_EQ(checked.error().kind(), KwError::Kind::kValidation);
    }
  }
  // Success carries the k to use, not just a verdict: an absent k comes back as 1 for this member.
  const auto k = check_analyze_options(req(ix::kMinimumKSpanningTree, false));
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, std::optional<uint64_t>(1));
}

// Opens a source over an already written graph and runs one member on it. The flag that is false
// here goes to both the source and the run and must match the layout on disk. A default selection
// keeps the whole graph.
Result<std::shared_ptr<arrow::RecordBatch>> analyze(const std::filesystem::path& root,
                                                    AnalyzeRequest request,
                                                    AnalyzeSelection selection = {}) {
  const exec::TopologyAdjacencySource source(root, false);
  return run_analyze_family(source, root, false, selection, request);
}

TEST(AnalyzeFamilyTest, RunsThroughTheRegistryWithMetadata) {
  TempDir dir;
  // Three relationships close one ring, which is exactly one triangle once direction is ignored.
  write_graph(dir.path(), 3, {{"R", 1, 2}, {"R", 2, 3}, {"R", 3, 1}});
  AnalyzeRequest request;
  request.algorithm = ix::kTriangleCount;
  request.directed = false;
  auto batch = analyze(dir.path(), request);
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  EXPECT_EQ((*batch)->num_rows(), 1);
  // The cast does not check the column type, so this line relies on the first column being
  // unsigned 64-bit.
  EXPECT_EQ(static_cast<const arrow::UInt64Array&>(*(*batch)->column(0)).Value(0), 1u);
  const auto meta = (*batch)->schema()->metadata();
  ASSERT_NE(meta, nullptr);
  // Get yields a Result, and ValueOr turns a missing key into an empty string that fails the
  // comparison instead of aborting.
  EXPECT_EQ(meta->Get("knotwright.verb").ValueOr(""), "analyze");
  EXPECT_EQ(meta->Get("knotwright.algorithm").ValueOr(""), "triangle_count");

  // A label nobody carries selects nothing; the member answers for the empty graph.
  auto empty = analyze(dir.path(), request, AnalyzeSelection{true, std::nullopt});
  ASSERT_TRUE(empty.has_value());
  // The empty graph still yields a row holding zero, not an empty batch.
  EXPECT_EQ(static_cast<const arrow::UInt64Array&>(*(*empty)->column(0)).Value(0), 0u);

  // Algorithm and direction change together on the reused request. Three nodes form a single
  // triple, yet 16 rows are expected, one for each kind of directed triad, so kinds with a count
  // of zero are listed too.
  request.algorithm = ix::kTriadCensus;
  request.directed = true;
  auto census = analyze(dir.path(), request);
  ASSERT_TRUE(census.has_value());
  EXPECT_EQ((*census)->num_rows(), 16);
}

// A triangle has three spanning trees, each leaving out one edge and keeping two. The output has
// one row for each tree edge, so every tree_id appears twice.
TEST(AnalyzeFamilyTest, MinimumKSpanningTreesCarryTheirK) {
  TempDir dir;
  write_graph(dir.path(), 3, {{"R", 1, 2}, {"R", 2, 3}, {"R", 3, 1}});
  AnalyzeRequest request;
  request.algorithm = ix::kMinimumKSpanningTree;
  request.directed = false;
  // Overwrites k in the shared request on each call and returns the tree_id column in row order.
  const auto tree_ids = [&](std::optional<uint64_t> k) {
    request.k = k;
    auto batch = analyze(dir.path(), request);
    // An ASSERT cannot be used in a lambda that returns a value, so failure is recorded here and
    // an empty list goes back to the caller.
    EXPECT_TRUE(batch.has_value()) << batch.error().message();
    std::vector<uint64_t> ids;
    if (!batch) return ids;
    const auto& column = static_cast<const arrow::UInt64Array&>(*(*batch)->GetColumnByName("tree_id"));
    for (int64_t i = 0; i < column.length(); ++i) ids.push_back(column.Value(i));
    return ids;
  };
  // An absent k behaves as one: a single tree, numbered from zero, with two edges.
  EXPECT_EQ(tree_ids(std::nullopt), (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(tree_ids(2), (std::vector<uint64_t>{0, 0, 1, 1}));
  // Asking for nine trees where three exist is no error. The result stops at three trees, giving
  // six rows.
  EXPECT_EQ(tree_ids(9), (std::vector<uint64_t>{0, 0, 1, 1, 2, 2}));
}

TEST(AnalyzeFamilyTest, OverLimitGraphIsRefusedBeforeTheProjection) {
  TempDir dir;
  write_graph(dir.path(), 3, {{"R", 1, 2}, {"R", 2, 3}, {"R", 3, 1}});
  const exec::TopologyAdjacencySource source(dir.path(), false);
  AnalyzeRequest request;
  request.algorithm = ix::kTriangleCount;
  request.directed = false;
  AlgorithmLimits limits;
  limits.max_edges = 5;  // six entries: each relationship at both ends
  // Three relationships seen from both ends make six entries, one more than the limit of five.
  auto prepared = prepare_analyze_projection(source, dir.path(), false, {}, request, limits);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message(), "algorithm edge limit exceeded: observed 6, limit 5");
  // A limit equal to the count is accepted, so the bound is inclusive.
  limits.max_edges = 6;
  EXPECT_TRUE(prepare_analyze_projection(source, dir.path(), false, {}, request, limits));
  // The edge limit stays at six, which this graph meets, so only the node limit can refuse: three
  // nodes against two.
  limits.max_nodes = 2;
  prepared = prepare_analyze_projection(source, dir.path(), false, {}, request, limits);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().message(), "algorithm node limit exceeded: observed 3, limit 2");
}

// The stored rows only bound what a call selects: past the bound the selected nodes and entries
// are counted, and a limit between the two is met with the selected count.
TEST(AnalyzeFamilyTest, SizeLimitsCountOnlyTheSelection) {
  struct Case {
    std::string name;
    uint8_t nodes;
    std::vector<EdgeSpec> edges;
    bool typed = false;
    std::vector<exec::testing::NodeSpec> specs = {};
    AnalyzeSelection selection = {};
    std::optional<std::string> via = std::nullopt;
    bool directed = false;
    // Both counts are unsigned and have one subtracted below, so every case needs them to be at
    // least one.
    uint64_t selected_nodes;
    uint64_t selected_entries;
  };
  // Carries label 7. In the first case two of four nodes have it, and only the edge between them
  // has both ends selected: two nodes and two entries, against four nodes and six entries stored.
  // A relationship selector, by contrast, leaves the node count alone.
  const exec::testing::NodeSpec labelled{{7}, {}, std::nullopt};
  const std::vector<Case> cases = {
      {"a label keeps two of four nodes and one of three edges", 4,
       {{"R", 1, 2}, {"R", 2, 3}, {"R", 3, 4}}, false, {labelled, labelled},
       AnalyzeSelection{true, 7}, std::nullopt, false, 2, 2},
      {"a selector keeps one type of the untyped file", 3,
       {{"R", 1, 2}, {"R", 2, 3}, {"S", 3, 1}}, false, {}, {}, "S", false, 3, 2},
      {"a selector keeps one typed file", 3, {{"R", 1, 2}, {"R", 2, 3}, {"S", 3, 1}}, true, {}, {},
       "S", false, 3, 2},
      {"every typed file", 3, {{"R", 1, 2}, {"R", 2, 3}, {"S", 3, 1}}, true, {}, {}, "*", false,
       3, 6},
      {"a self-loop in both directions", 2, {{"R", 1, 1}, {"R", 1, 2}}, false, {}, {},
       std::nullopt, false, 2, 4},
      {"directed lists each edge once", 3, {{"R", 1, 2}, {"R", 2, 3}, {"R", 3, 1}, {"R", 1, 1}},
       false, {}, {}, std::nullopt, true, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_graph(dir.path(), c.nodes, c.edges, c.typed, c.specs);
    const exec::TopologyAdjacencySource source(dir.path(), c.typed);
    AnalyzeRequest request;
    // Chooses a member that accepts the wanted direction, so that the size limits are what decides
    // the outcome.
    request.algorithm = c.directed ? ix::kTriadCensus : ix::kTriangleCount;
    request.directed = c.directed;
    request.via = c.via;
    const auto prepare = [&](uint64_t max_nodes, uint64_t max_edges) {
      AlgorithmLimits limits;
      limits.max_nodes = max_nodes;
      limits.max_edges = max_edges;
      return prepare_analyze_projection(source, dir.path(), c.typed, c.selection, request, limits);
    };
    // Maps success to a plain word, so an unexpected acceptance shows up as a readable mismatch
    // and error() is not read without an error.
    const auto refused = [](const Result<PreparedAnalyzeProjection>& prepared) {
      return prepared.has_value() ? std::string("accepted") : prepared.error().message();
    };
    const std::string observed_nodes = std::to_string(c.selected_nodes);
    const std::string observed_entries = std::to_string(c.selected_entries);
    // Only the node limit is one too low here, and only the entry limit in the next check, so each
    // message has a single possible cause.
    EXPECT_EQ(refused(prepare(c.selected_nodes - 1, c.selected_entries)),
              "algorithm node limit exceeded: observed " + observed_nodes + ", limit " +
                  std::to_string(c.selected_nodes - 1));
    EXPECT_EQ(refused(prepare(c.selected_nodes, c.selected_entries - 1)),
              "algorithm edge limit exceeded: observed " + observed_entries + ", limit " +
                  std::to_string(c.selected_entries - 1));
    // Both limits now equal the selected counts. For the labelled case they lie below the stored
    // totals, so accepting it requires counting the selection.
    const auto accepted = prepare(c.selected_nodes, c.selected_entries);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
    EXPECT_EQ(accepted->graph().node_count(), c.selected_nodes);
  }
}

// One graph and one source serve all three fingerprints, and only the request changes between
// them.
TEST(AnalyzeFamilyTest, FingerprintFollowsThePartition) {
  TempDir dir;
  using storage::PropertyValue;
  // Builds a node without labels whose integer property supplies the partition value.
  const auto node = [](int64_t part) {
    return exec::testing::NodeSpec{{}, {{"part", PropertyValue::integer(part)}}, std::nullopt};
  };
  write_graph(dir.path(), 2, {{"R", 1, 2}}, false, {node(1), node(2)});
  const exec::TopologyAdjacencySource source(dir.path(), false);
  AnalyzeRequest request;
  request.algorithm = ix::kModularity;
  request.directed = false;
  request.partition_property = "part";
  auto with_partition = fingerprint_analyze_projection(source, dir.path(), false, {}, request);
  ASSERT_TRUE(with_partition.has_value()) << with_partition.error().message();
  request.algorithm = ix::kTriangleCount;
  request.partition_property.reset();
  auto without = fingerprint_analyze_projection(source, dir.path(), false, {}, request);
  ASSERT_TRUE(without.has_value());
  EXPECT_NE(*with_partition, *without);
  request.algorithm = ix::kBridges;
  // Two different members without a partition share a fingerprint, so the algorithm alone does not
  // alter it. That ties the difference above to the partition.
  EXPECT_EQ(*fingerprint_analyze_projection(source, dir.path(), false, {}, request), *without);
}

}  // namespace
}  // namespace kw::algorithms::analyze_family_test
