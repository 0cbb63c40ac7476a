// Edge cases of the analyze members over small graphs, each run through the registry.
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fstream>
#include <functional>
#include <queue>
#include <tuple>
#include <sys/wait.h>
#include <unistd.h>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/analyze/analyze_family.h"
#include "algorithms/analyze/analyze_uuid_graph.h"
#include "algorithms/structure/cycles_enumeration.h"
#include "algorithms/structure/dag_longest_path.h"
#include "algorithms/structure/dag_topology.h"
#include "algorithms/analyze/triad_census.h"
#include "analyze_test_graph.h"

namespace kw::algorithms::analyze_members_test {
namespace {

namespace ix = analyze_index;
using testing::key_uuid;
using testing::make_projection;
using Edges = std::vector<std::pair<uint32_t, uint32_t>>;

// Builds the prepared form by hand and passes it to the registry entry point, so tests get the
// member's batch or error unchanged. The partition stays empty except for members that read node
// groups, and default limits apply unless a test passes its own.
Result<std::shared_ptr<arrow::RecordBatch>> run(uint8_t index, AlgorithmProjection projection,
                                                std::optional<PartitionMap> partition = {},
                                                AlgorithmLimits limits = {}) {
  PreparedAnalyzeProjection prepared;
  prepared.algorithm = index;
  // Taken before the projection is moved below, since a moved-from object should not be read.
  prepared.directed = projection.directed;
  prepared.partition = std::move(partition);
  prepared.projection = std::move(projection);
  return run_analyze_member(std::move(prepared), limits);
}

// The member's own words, without the execution-failure prefix.
std::string message_of(const KwError& error) {
  // The prefix is cut only when present, so text without it comes back whole. This lets an
  // expected string hold just the member's own wording.
  constexpr std::string_view kPrefix = "C++ algorithm execution failed: ";
  std::string_view text = error.message();
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return std::string(text);
}

// Every cell of the batch as text: UUIDs by key, lists in brackets.
std::string render(const arrow::RecordBatch& batch) {
  // Cells are joined by a space and rows by a semicolon and a space, so two bridge rows read "0 0
  // 1; 1 1 2". A batch with no rows gives the empty string, which is what cases expecting no
  // result compare against.
  std::string out;
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    if (r > 0) out += "; ";
    for (int c = 0; c < batch.num_columns(); ++c) {
      if (c > 0) out += " ";
      const auto& column = *batch.column(c);
      // Only the last of the 16 bytes is printed, so UUIDs that differ elsewhere would render
      // alike. Cases that show UUIDs must therefore keep their keys below 256.
      const auto key = [](const uint8_t* b) { return std::to_string(b[15]); };
      switch (column.type_id()) {
        case arrow::Type::FIXED_SIZE_BINARY:
          out += key(static_cast<const arrow::FixedSizeBinaryArray&>(column).GetValue(r));
          break;
        case arrow::Type::LIST: {
          // The element type is not checked before the cast, so a list column of anything but
          // fixed-size binary values must not reach this branch.
          const auto& lists = static_cast<const arrow::ListArray&>(column);
          const auto& values = static_cast<const arrow::FixedSizeBinaryArray&>(*lists.values());
          out += "[";
          // List offsets index the shared child array, not the row, so k is used directly on the
          // values. An empty list has equal offsets and prints as "[]".
          for (int64_t k = lists.value_offset(r); k < lists.value_offset(r + 1); ++k) {
            if (k > lists.value_offset(r)) out += ",";
            out += key(values.GetValue(k));
          }
          out += "]";
          break;
        }
        default:
          // Numbers, booleans and strings take Arrow's own scalar text, which is why expectations
          // read "0.5" or "true". ValueOrDie aborts the test process if the scalar cannot be read.
          out += column.GetScalar(r).ValueOrDie()->ToString();
      }
    }
  }
  return out;
}

// One expected run of a member. Success and failure share the rows field, so a case that should
// fail simply states the error text there. Weights run parallel to edges, and leaving them out
// means an unweighted graph.
struct Case {
  std::string name;
  uint8_t member;
  uint32_t nodes;
  Edges edges;
  bool directed;
  std::string rows;  // rendered rows, or the error text
  std::vector<double> weights = {};
};

// Runs each case twice against the same expected text, first without a given node order and then
// with positions shuffled by seed 5. A member whose output depended on node positions instead of
// UUIDs would fail the second run.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const uint32_t seed : {0u, 5u}) {
      const auto order = seed == 0 ? std::vector<uint32_t>{} : testing::shuffled_positions(c.nodes, seed);
      auto batch = run(c.member, make_projection(c.nodes, c.edges, c.directed, order, c.weights));
      // An unexpected error shows up as a text mismatch carrying its message, rather than as a
      // crash on an empty result.
      EXPECT_EQ(batch ? render(**batch) : message_of(batch.error()), c.rows);
    }
  }
}

// Bridge rows hold the edge key, which is its index in the edge list, then the smaller and the
// larger endpoint. In the path case "1 1 2" is edge 1 between nodes 1 and 2.
TEST(AnalyzeMembersTest, ArticulationPointsAndBridges) {
  // Node 2 belongs to both triangles, so removing it separates nodes 0 and 1 from nodes 3 and 4.
  const Edges two_triangles = {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}, {4, 2}};
  run_cases({
      {"empty", ix::kBridges, 0, {}, false, ""},
      {"one edge is a bridge, smaller UUID first", ix::kBridges, 2, {{1, 0}}, false, "0 0 1"},
      {"path", ix::kBridges, 3, {{0, 1}, {1, 2}}, false, "0 0 1; 1 1 2"},
      {"path centre", ix::kArticulationPoints, 3, {{0, 1}, {2, 1}}, false, "1"},
      {"parallel edges are no bridge", ix::kBridges, 2, {{0, 1}, {1, 0}}, false, ""},
      {"self-loop", ix::kBridges, 1, {{0, 0}}, false, ""},
      {"triangle", ix::kArticulationPoints, 3, {{0, 1}, {1, 2}, {2, 0}}, false, ""},
      {"two triangles share a node", ix::kArticulationPoints, 5, two_triangles, false, "2"},
      {"root with one child", ix::kArticulationPoints, 2, {{0, 1}}, false, ""},
      {"star centre as root", ix::kArticulationPoints, 3, {{0, 1}, {0, 2}}, false, "0"},
  });
}

// Transitivity is three times the triangles over the wedges, pairs of edges meeting at a node.
// With a pendant on a corner the degrees are 2, 2, 3 and 1, giving 1 + 1 + 3 + 0 = 5 wedges and 3
// / 5 = 0.6. A graph without wedges yields 0, not an error. Parallel edges and loops add no
// triangles.
TEST(AnalyzeMembersTest, TrianglesAndTransitivity) {
  const Edges k4 = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  run_cases({
      {"no nodes", ix::kTriangleCount, 0, {}, false, "0"},
      {"triangle", ix::kTriangleCount, 3, {{0, 1}, {1, 2}, {2, 0}}, false, "1"},
      {"complete graph on four", ix::kTriangleCount, 4, k4, false, "4"},
      {"parallels and a loop", ix::kTriangleCount, 3, {{0, 1}, {1, 0}, {1, 2}, {2, 0}, {2, 2}}, false,
       "1"},
      {"no wedge", ix::kTransitivity, 2, {{0, 1}}, false, "0"},
      {"triangle closes every wedge", ix::kTransitivity, 3, {{0, 1}, {1, 2}, {2, 0}}, false, "1"},
      {"pendant on a corner", ix::kTransitivity, 4, {{0, 1}, {1, 2}, {2, 0}, {2, 3}}, false,
       "0.6"},
  });
}

TEST(AnalyzeMembersTest, TriadTypes) {
  // Three nodes form exactly one triad, so one class should have count 1. Joining all nonzero
  // classes into the string makes a wrong extra class visible too. In the last case a repeated
  // edge and a loop leave the class at a single one-way edge.
  const auto census_of = [](const Edges& edges) {
    auto batch = run(ix::kTriadCensus, make_projection(3, edges, true));
    EXPECT_TRUE(batch.has_value());
    const auto& types = static_cast<const arrow::StringArray&>(*(*batch)->column(0));
    const auto& counts = static_cast<const arrow::UInt64Array&>(*(*batch)->column(1));
    std::string found;
    for (int64_t i = 0; i < counts.length(); ++i) {
      if (counts.Value(i) != 0) found += std::string(types.GetView(i)) + "=" + std::to_string(counts.Value(i));
    }
    return found;
  };
  struct TriadCase {
    Edges edges;
    std::string found;
  };
  const std::vector<TriadCase> cases = {
      {{}, "003=1"},
      {{{0, 1}}, "012=1"},
      {{{0, 1}, {1, 0}}, "102=1"},
      {{{0, 1}, {0, 2}}, "021D=1"},
      {{{1, 0}, {2, 0}}, "021U=1"},
      {{{0, 1}, {1, 2}}, "021C=1"},
      {{{0, 1}, {1, 2}, {0, 2}}, "030T=1"},
      {{{0, 1}, {1, 2}, {2, 0}}, "030C=1"},
      {{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {0, 2}, {2, 0}}, "300=1"},
      {{{0, 1}, {0, 1}, {1, 1}}, "012=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(census_of(c.edges), c.found);
  // This is the largest node count whose number of triples fits in 64 bits. About 6.07e12 is left
  // below the maximum, while one more node would add 4801280 * 4801279 / 2, about 1.15e13. The
  // undivided product n(n-1)(n-2) is already past 64 bits here, so the helper must not overflow on
  // the way to a result that fits.
  EXPECT_EQ(*choose_three(4801280), 18446738006366306560ull);
  EXPECT_FALSE(choose_three(4801281).has_value());
}

// Rows hold the node and its place in the order, and among ready nodes the smallest UUID goes
// first. With the one edge 2 to 0, nodes 1 and 2 are ready at the start, so the order is 1, 2, 0.
// A cycle is an error for the sort but a plain false for the DAG check.
TEST(AnalyzeMembersTest, TopologicalSortAndIsDag) {
  run_cases({
      {"unconnected nodes by UUID", ix::kTopologicalSort, 3, {}, true, "0 0; 1 1; 2 2"},
      {"c before a", ix::kTopologicalSort, 3, {{2, 0}}, true, "1 0; 2 1; 0 2"},
      {"chain", ix::kTopologicalSort, 3, {{2, 1}, {1, 0}}, true, "2 0; 1 1; 0 2"},
      {"parallel relationships", ix::kTopologicalSort, 2, {{0, 1}, {0, 1}}, true, "0 0; 1 1"},
      {"self-loop", ix::kTopologicalSort, 1, {{0, 0}}, true, "selected graph contains a cycle"},
      {"cycle behind a node", ix::kTopologicalSort, 3, {{0, 1}, {1, 0}, {2, 0}}, true,
       "selected graph contains a cycle"},
      {"empty is a DAG", ix::kIsDag, 0, {}, true, "true"},
      {"cycle", ix::kIsDag, 2, {{0, 1}, {1, 0}}, true, "false"},
      {"undirected is never a DAG", ix::kIsDag, 1, {}, false, "false"},
  });
}

// Ready nodes of one UUID are taken by surrogate, whatever order the positions hold them in.
TEST(AnalyzeMembersTest, TopologicalTiesOnOneUuidFollowTheSurrogate) {
  // Surrogates and UUID keys are both indexed by position. In the descending case positions 0 and
  // 1 share key 4, and position 1 has surrogate 2 against 3, so it comes first and the order is 1,
  // 0, 2.
  struct Case {
    std::string label;
    std::vector<uint64_t> surrogates;
    std::vector<uint32_t> uuid_keys;
    std::vector<uint64_t> order;  // positions
  };
  const std::vector<Case> cases = {
      {"positions ascending", {1, 2, 3}, {9, 4, 4}, {1, 2, 0}},
      {"positions descending", {3, 2, 1}, {4, 4, 9}, {1, 0, 2}},
      {"repeated UUID after a unique one", {4, 7, 8}, {2, 5, 5}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    AlgorithmProjection projection;
    projection.directed = true;
    projection.nodes = c.surrogates;
    for (const uint32_t key : c.uuid_keys) projection.node_uuids.push_back(key_uuid(key));
    // One offset more than there are nodes, all zero, gives each node an empty row. All nodes are
    // then ready at once, and the order is decided by the tie rule alone.
    projection.offsets.assign(c.surrogates.size() + 1, 0);
    const AlgorithmExecutionContext context;
    const auto order = compute_topological_order(projection, context);
    ASSERT_TRUE(order) << c.label;
    EXPECT_EQ(*order, c.order) << c.label;
  }
}

// Past the size where node ranks come from the radix sort: many ready nodes share a UUID and
// UUIDs do not follow positions. The order must be the one a heap over (UUID, surrogate) gives.
TEST(AnalyzeMembersTest, TopologicalOrderOfALargeGraphWithSharedUuids) {
  // UUID keys are drawn below from 70,000 / 3 = 23,333 values, so about three nodes share each key
  // on average and the surrogate has to settle many ties.
  constexpr uint32_t kNodes = 70'000;
  struct Case {
    const char* what;
    bool ascending_surrogates;
    // Entries left past the last row's end belong to no row and must not count.
    bool entries_past_the_rows;
  };
  for (const auto& c : {Case{"surrogates ascend with positions", true, false},
                        Case{"surrogates descend", false, false},
                        Case{"entries past the last row", true, true}}) {
    AlgorithmProjection projection;
    projection.directed = true;
    // The state restarts for each case, so all three get the same UUIDs and relationships and
    // differ only in surrogates and trailing entries. The fixed start also makes a failure
    // repeatable.
    uint64_t state = 12345;
    const auto next = [&state](uint64_t bound) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The upper bits are used because the low bits of a generator modulo a power of two repeat
      // with short periods.
      return (state >> 33) % bound;
    };
    for (uint32_t p = 0; p < kNodes; ++p) {
      projection.nodes.push_back(c.ascending_surrogates ? p + 1 : kNodes - p);
      projection.node_uuids.push_back(key_uuid(static_cast<uint32_t>(next(kNodes / 3))));
    }
    // Relationships from a lower to a higher position only: acyclic.
    projection.offsets.assign(kNodes + 1, 0);
    for (uint32_t p = 0; p < kNodes; ++p) {
      // The last position has no higher one to point at, so it gets no entries. This also keeps
      // the bound passed to the generator below from being zero, which would divide by zero.
      const uint64_t out = p + 1 < kNodes ? next(3) : 0;
      for (uint64_t k = 0; k < out; ++k) {
        ProjectedEdge entry;
        // The target lies 1 to 50 positions ahead, and the bound shrinks near the end so it stays
        // inside the graph. The same target may be drawn twice, which gives parallel
        // relationships.
        entry.target = p + 1 + next(std::min<uint64_t>(kNodes - p - 1, 50));
        projection.entries.push_back(entry);
      }
      projection.offsets[p + 1] = projection.entries.size();
    }
    // Counted before the stray entries are appended, so the reference order sees real rows only.
    std::vector<uint64_t> indegree(kNodes, 0);
    for (const auto& entry : projection.entries) ++indegree[entry.target];
    // The offsets are already final, so these entries lie past the last one. If the sort counted
    // them as incoming, their targets would wait for a relationship that no row ever releases.
    if (c.entries_past_the_rows) {
      for (uint32_t k = 0; k < 100; ++k) {
        ProjectedEdge entry;
        entry.target = next(kNodes);
        projection.entries.push_back(entry);
      }
    }
    using Key = std::tuple<std::pair<uint64_t, uint64_t>, uint64_t, uint64_t>;
    // The greater comparison turns the queue into a min-heap over UUID, then surrogate. Surrogates
    // are unique here, so the position in the third slot never decides the order and is only
    // carried along.
    std::priority_queue<Key, std::vector<Key>, std::greater<>> ready;
    const auto push = [&](uint64_t p) {
      ready.emplace(uuid_key(projection.node_uuids[p]), projection.nodes[p], p);
    };
    for (uint64_t p = 0; p < kNodes; ++p) {
      if (indegree[p] == 0) push(p);
    }
    std::vector<uint64_t> expected;
    while (!ready.empty()) {
      const uint64_t p = std::get<2>(ready.top());
      ready.pop();
      expected.push_back(p);
      for (const auto& entry : projection.neighbours_at(p)) {
        // Each entry lowers the count by one, so a node reached by parallel relationships becomes
        // ready only after the last of them.
        if (--indegree[entry.target] == 0) push(entry.target);
      }
    }
    const AlgorithmExecutionContext context;
    const auto order = compute_topological_order(projection, context);
    ASSERT_TRUE(order) << c.what;
    EXPECT_EQ(*order, expected) << c.what;
  }
}

// A cycle is listed from its smallest UUID. A directed one keeps its direction, so 0 to 2 to 1 to
// 0 is [0,2,1]. An undirected one appears once, going towards the smaller neighbour: the square
// gives [0,1,3,2], not [0,2,3,1]. Undirected parallel edges form no cycle, while opposite directed
// edges do.
TEST(AnalyzeMembersTest, SimpleCycles) {
  run_cases({
      {"no nodes", ix::kFindCycles, 0, {}, true, ""},
      {"self-loop directed", ix::kFindCycles, 1, {{0, 0}}, true, "[0]"},
      {"self-loop undirected", ix::kFindCycles, 1, {{0, 0}}, false, "[0]"},
      {"opposite edges", ix::kFindCycles, 2, {{1, 0}, {0, 1}}, true, "[0,1]"},
      {"undirected parallels", ix::kFindCycles, 2, {{0, 1}, {1, 0}}, false, ""},
      {"undirected triangle", ix::kFindCycles, 3, {{0, 1}, {1, 2}, {2, 0}}, false, "[0,1,2]"},
      {"directed triangle keeps its direction", ix::kFindCycles, 3, {{0, 2}, {2, 1}, {1, 0}}, true,
       "[0,2,1]"},
      {"undirected square", ix::kFindCycles, 4, {{0, 1}, {1, 3}, {3, 2}, {2, 0}}, false,
       "[0,1,3,2]"},
      {"prefix sorts first", ix::kFindCycles, 3, {{0, 1}, {1, 0}, {1, 2}, {2, 0}}, true,
       "[0,1]; [0,1,2]"},
  });
}

// Rows hold the cost and the node list. A single node already counts as a path of cost 0, so an
// edge of weight -3 is not taken, and one of weight 0 does not lengthen the path. Equal costs go
// to the smaller UUIDs: the diamond picks [0,1,3] over [0,2,3].
TEST(AnalyzeMembersTest, LongestPaths) {
  const Edges diamond = {{0, 1}, {0, 2}, {1, 3}, {2, 3}};
  run_cases({
      {"no nodes", ix::kDagLongestPath, 0, {}, true, "0 []"},
      {"no edges", ix::kDagLongestPath, 3, {}, true, "0 [0]"},
      {"shortcut", ix::kDagLongestPath, 3, {{0, 1}, {1, 2}, {0, 2}}, true, "2 [0,1,2]"},
      {"diamond tie to the smaller UUID", ix::kDagLongestPath, 4, diamond, true, "2 [0,1,3]"},
      {"ties through a shared prefix", ix::kDagLongestPath, 5,
       {{0, 2}, {0, 1}, {1, 3}, {2, 3}, {3, 4}, {1, 4}, {2, 4}}, true, "3 [0,1,3,4]"},
      {"parallels", ix::kDagLongestPath, 2, {{0, 1}, {0, 1}}, true, "1 [0,1]"},
      {"cycle", ix::kDagLongestPath, 2, {{0, 1}, {1, 0}}, true,
       "dag_longest_path requires a directed acyclic graph"},
      {"weighted parallels keep the largest", ix::kDagLongestPathWeighted, 2, {{0, 1}, {0, 1}},
       true, "5 [0,1]", {2.0, 5.0}},
      {"negative weight", ix::kDagLongestPathWeighted, 2, {{1, 0}}, true, "0 [0]", {-3.0}},
      {"zero weight keeps the prefix", ix::kDagLongestPathWeighted, 2, {{0, 1}}, true, "0 [0]",
       {0.0}},
  });
}

TEST(AnalyzeMembersTest, NodeColouringAndModularity) {
  run_cases({
      {"isolated nodes", ix::kNodeColoring, 2, {}, false, "0 0; 1 0"},
      {"path", ix::kNodeColoring, 3, {{0, 1}, {1, 2}}, false, "0 0; 1 1; 2 0"},
      {"triangle", ix::kNodeColoring, 3, {{0, 1}, {1, 2}, {0, 2}}, false, "0 0; 1 1; 2 2"},
      {"self-loop", ix::kNodeColoring, 2, {{0, 1}, {1, 1}}, false,
       "node_coloring cannot color a graph containing a self-loop"},
  });
  struct ModularityCase {
    std::string name;
    uint32_t nodes;
    Edges edges;
    std::vector<double> weights;
    std::vector<std::string> parts;
    std::string rows;
  };
  // Two weights of 1e308 are finite one by one, but their sum exceeds the largest double, near
  // 1.8e308. That case therefore tests the accumulation and not the check on single weights.
  const std::vector<ModularityCase> cases = {
      {"two separate pairs", 4, {{0, 1}, {2, 3}}, {}, {"a", "a", "b", "b"}, "0.5"},
      {"one partition", 3, {{0, 1}, {1, 2}}, {}, {"x", "x", "x"}, "0"},
      {"self-loop alone", 1, {{0, 0}}, {2.5}, {"x"}, "0"},
      {"no edges", 2, {}, {}, {"a", "b"}, "modularity is undefined: total edge weight is zero"},
      {"zero weights", 2, {{0, 1}}, {0.0}, {"a", "b"},
       "modularity is undefined: total edge weight is zero"},
      {"negative weight", 2, {{0, 1}}, {-1.0}, {"a", "b"},
       "modularity weights must be finite and nonnegative"},
      {"overflowing weights", 3, {{0, 1}, {1, 2}}, {1e308, 1e308}, {"a", "a", "b"},
       "modularity accumulation exceeds finite range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionMap partition;
    // Groups are keyed by UUID and not by position, with the part at index k belonging to the node
    // of key k.
    for (uint32_t k = 0; k < c.nodes; ++k) partition.emplace(key_uuid(k), c.parts[k]);
    auto batch = run(ix::kModularity, make_projection(c.nodes, c.edges, false, {}, c.weights),
                     partition);
    EXPECT_EQ(batch ? render(**batch) : message_of(batch.error()), c.rows);
  }
}

// A complete graph on n nodes has n! automorphisms. 20! = 2432902008176640000 still fits in 64
// bits, while 21!, about 5.1e19, does not and must be reported as an error. Multiplicity and loops
// count as structure: doubling one edge of a path, or putting a loop on one end, leaves only the
// identity.
TEST(AnalyzeMembersTest, Automorphisms) {
  Edges k20;
  for (uint32_t a = 0; a < 20; ++a) {
    for (uint32_t b = a + 1; b < 20; ++b) k20.emplace_back(a, b);
  }
  Edges k21 = k20;
  // Joining node 20 to all earlier nodes extends the complete graph on 20 nodes to 21.
  for (uint32_t a = 0; a < 20; ++a) k21.emplace_back(a, 20);
  run_cases({
      {"no nodes", ix::kCountAutomorphisms, 0, {}, false, "1"},
      {"one node", ix::kCountAutomorphisms, 1, {}, false, "1"},
      {"two isolated nodes", ix::kCountAutomorphisms, 2, {}, false, "2"},
      {"path", ix::kCountAutomorphisms, 3, {{0, 1}, {1, 2}}, false, "2"},
      {"triangle", ix::kCountAutomorphisms, 3, {{0, 1}, {1, 2}, {2, 0}}, false, "6"},
      {"directed cycle", ix::kCountAutomorphisms, 3, {{0, 1}, {1, 2}, {2, 0}}, true, "3"},
      {"doubled edge of a path", ix::kCountAutomorphisms, 3, {{0, 1}, {0, 1}, {1, 2}}, false, "1"},
      {"self-loop at one end", ix::kCountAutomorphisms, 2, {{0, 1}, {0, 0}}, false, "1"},
      {"complete on 20", ix::kCountAutomorphisms, 20, k20, false, "2432902008176640000"},
      {"complete on 21", ix::kCountAutomorphisms, 21, k21, false,
       "automorphism count exceeds UInt64 range"},
      {"198 nodes", ix::kCountAutomorphisms, 198, {}, false,
       "automorphism count search-state limit exceeded: observed 16035426 entries, limit 16000000"},
  });
}

// An odd cycle needs a third colour because alternating two colours clashes where it closes, while
// an even cycle closes cleanly with two.
TEST(AnalyzeMembersTest, ChromaticNumber) {
  const Edges k4 = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
  run_cases({
      {"no nodes", ix::kChromaticNumber, 0, {}, false, "0"},
      {"isolated nodes", ix::kChromaticNumber, 3, {}, false, "1"},
      {"triangle", ix::kChromaticNumber, 3, {{0, 1}, {1, 2}, {2, 0}}, false, "3"},
      {"odd cycle", ix::kChromaticNumber, 5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}}, false, "3"},
      {"even cycle", ix::kChromaticNumber, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}}, false, "2"},
      {"complete on four", ix::kChromaticNumber, 4, k4, false, "4"},
      {"self-loop", ix::kChromaticNumber, 2, {{0, 1}, {0, 0}}, false,
       "chromatic_number is undefined for a graph containing a self-loop"},
  });
}

TEST(AnalyzeMembersTest, ChromaticNumberOfALargePathIsQuick) {
  // The greedy start selects each node from a priority set; walking every node per selection
  // would take hours here. The search then only confirms the greedy bound.
  constexpr uint32_t kNodes = 300'000;
  Edges path;
  // The path has edges, so one colour is too few, and alternating along it makes two enough. Only
  // the answer is asserted, so slow selection would show in the running time of the test.
  for (uint32_t k = 1; k < kNodes; ++k) path.emplace_back(k - 1, k);
  auto batch = run(ix::kChromaticNumber, make_projection(kNodes, path, false));
  ASSERT_TRUE(batch.has_value()) << batch.error().message();
  EXPECT_EQ(render(**batch), "2");
}

// Rows hold the nodes visited and the edge keys used, with one node more than edges. In the loop
// case the walk takes edge 0 to node 1, loop 2 there, then edge 1 back, giving [0,1,1,0] and
// [0,2,1]. An undirected path starts at the smaller of its two odd nodes, a directed one at its
// source. Isolated nodes give a trivial circuit, but an empty graph has none.
TEST(AnalyzeMembersTest, EulerWalks) {
  const Edges triangle = {{0, 1}, {1, 2}, {2, 0}};
  const Edges path = {{0, 1}, {1, 2}};
  run_cases({
      {"no nodes, no row", ix::kEulerCircuit, 0, {}, false, ""},
      {"no nodes has no circuit", ix::kHasEulerCircuit, 0, {}, false, "false"},
      {"isolated nodes", ix::kEulerCircuit, 2, {}, false, "[0] []"},
      {"triangle circuit", ix::kEulerCircuit, 3, triangle, false, "[0,1,2,0] [0,1,2]"},
      {"directed triangle circuit", ix::kEulerCircuit, 3, triangle, true, "[0,1,2,0] [0,1,2]"},
      {"path from the smaller odd node", ix::kEulerPath, 3, {{2, 1}, {1, 0}}, false,
       "[0,1,2] [1,0]"},
      {"path has no circuit", ix::kEulerCircuit, 3, path, false,
       "Euler circuit is undefined for the selected graph"},
      {"has circuit on a path", ix::kHasEulerCircuit, 3, path, false, "false"},
      {"has path on a path", ix::kHasEulerPath, 3, path, false, "true"},
      {"directed path starts at the source", ix::kEulerPath, 3, {{1, 0}, {2, 1}}, true,
       "[2,1,0] [1,0]"},
      {"two sources", ix::kHasEulerPath, 3, {{0, 2}, {1, 2}}, true, "false"},
      {"disconnected edges", ix::kHasEulerPath, 4, {{0, 1}, {2, 3}}, false, "false"},
      {"self-loop and parallels", ix::kEulerCircuit, 2, {{0, 1}, {1, 0}, {1, 1}}, false,
       "[0,1,1,0] [0,2,1]"},
  });
}

// Edge colouring rows hold the edge key and its colour. K1 colouring goes by falling degree and
// then renumbers colours in UUID order: in the star, centre 3 is coloured first and its leaves get
// the second colour, but node 0 comes first by UUID, so the leaves end as 0 and the centre as 1.
TEST(AnalyzeMembersTest, EdgeAndK1Colourings) {
  run_cases({
      {"no edges", ix::kEdgeColoring, 2, {}, false, ""},
      {"star", ix::kEdgeColoring, 4, {{0, 1}, {0, 2}, {0, 3}}, false, "0 0; 1 1; 2 2"},
      {"path", ix::kEdgeColoring, 3, {{1, 2}, {0, 1}}, false, "0 0; 1 1"},
      {"parallels differ", ix::kEdgeColoring, 2, {{0, 1}, {1, 0}}, false, "0 0; 1 1"},
      {"edge self-loop", ix::kEdgeColoring, 2, {{0, 1}, {1, 1}}, false,
       "edge_coloring cannot color a graph containing a self-loop"},
      {"isolated nodes", ix::kK1Coloring, 2, {}, false, "0 0; 1 0"},
      {"degree first, renumbered by UUID", ix::kK1Coloring, 4, {{1, 3}, {2, 3}}, false,
       "0 0; 1 0; 2 0; 3 1"},
      {"star centre coloured first", ix::kK1Coloring, 4, {{3, 0}, {3, 1}, {3, 2}}, false,
       "0 0; 1 0; 2 0; 3 1"},
      {"k1 self-loop", ix::kK1Coloring, 1, {{0, 0}}, false,
       "k1_coloring cannot color a graph containing a self-loop"},
  });
}

// Rows hold the edge, the left node and the right node, ordered by left node. In the augmenting
// case node 0 first takes node 1, which is the only neighbour of node 2. Node 0 then moves to node
// 3 over edge 2, and both left nodes are matched.
TEST(AnalyzeMembersTest, BipartiteMatching) {
  run_cases({
      {"no edges", ix::kMaxBipartiteMatching, 2, {}, false, ""},
      {"smaller neighbour", ix::kMaxBipartiteMatching, 3, {{0, 2}, {0, 1}}, false, "1 0 1"},
      {"parallels take the smaller edge", ix::kMaxBipartiteMatching, 2, {{1, 0}, {0, 1}}, false,
       "0 0 1"},
      {"one right node", ix::kMaxBipartiteMatching, 3, {{0, 1}, {2, 1}}, false, "0 0 1"},
      {"augmenting path", ix::kMaxBipartiteMatching, 4, {{0, 1}, {2, 1}, {0, 3}}, false,
       "2 0 3; 1 2 1"},
      {"triangle", ix::kMaxBipartiteMatching, 3, {{0, 1}, {1, 2}, {2, 0}}, false,
       "selected graph is not bipartite: odd cycle"},
      {"self-loop", ix::kMaxBipartiteMatching, 2, {{0, 1}, {1, 1}}, false,
       "selected graph is not bipartite: self-loop"},
  });
  struct SideCase {
    std::string name;
    uint32_t nodes;
    Edges edges;
    std::vector<std::string> parts;
    std::string rows;
  };
  // Group values are compared as text, so "10" sorts before "9" and node 1 becomes the left side.
  // A third value is accepted when its node has no edges. Where both ends share the only value
  // present, the error about the number of partitions is reported rather than the one about the
  // edge.
  const std::vector<SideCase> cases = {
      {"values order the sides", 2, {{0, 1}}, {"9", "10"}, "0 1 0"},
      {"third value joins the second side", 3, {{0, 1}}, {"a", "b", "c"}, "0 0 1"},
      {"same side", 3, {{0, 1}, {1, 2}}, {"a", "a", "b"},
       "selected edge connects nodes in the same partition"},
      {"one value", 2, {{0, 1}}, {"a", "a"},
       "edge-bearing projection must contain exactly two partitions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionMap partition;
    for (uint32_t k = 0; k < c.nodes; ++k) partition.emplace(key_uuid(k), c.parts[k]);
    auto batch = run(ix::kMaxBipartiteMatching, make_projection(c.nodes, c.edges, false), partition);
    EXPECT_EQ(batch ? render(**batch) : message_of(batch.error()), c.rows);
  }
}

TEST(AnalyzeMembersTest, FixedRowMembersCheckTheRowLimitFirst) {
  struct LimitCase {
    uint8_t member;
    uint64_t limit;
    std::string message;
  };
  // These members return a fixed number of rows, one or the 16 triad classes, even for an empty
  // graph. Each limit is set one below that number, so the check must fail although there is
  // nothing to compute.
  const std::vector<LimitCase> cases = {
      {ix::kTriangleCount, 0, "algorithm output row limit exceeded: observed 1, limit 0"},
      {ix::kTransitivity, 0, "algorithm output row limit exceeded: observed 1, limit 0"},
      {ix::kDagLongestPath, 0, "algorithm output row limit exceeded: observed 1, limit 0"},
      {ix::kTriadCensus, 15, "algorithm output row limit exceeded: observed 16, limit 15"},
  };
  for (const auto& c : cases) {
    AlgorithmLimits limits;
    limits.max_output_rows = c.limit;
    // Triangle count and transitivity get an undirected projection, the other two a directed one,
    // to suit the member being run.
    auto batch = run(c.member, make_projection(0, {}, c.member != ix::kTriangleCount &&
                                                         c.member != ix::kTransitivity),
                     {}, limits);
    ASSERT_FALSE(batch.has_value());
    // Compared without stripping, so this also fixes that limit errors carry no execution-failure
    // prefix.
    EXPECT_EQ(batch.error().message(), c.message);
  }
}

// Runs `body` in a child whose address space may grow by at most `extra_bytes`; the child's
// exit status is `body`'s result.
bool passes_under_memory_cap(uint64_t extra_bytes, const std::function<bool()>& body) {
  // The limit is set in a forked child, so it ends with that process and does not affect later
  // tests.
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit current{};
    getrlimit(RLIMIT_AS, &current);
    // The first field of statm is the total program size in pages. Adding it to the cap makes the
    // allowance relative to what the child has already mapped, since RLIMIT_AS covers the whole
    // address space.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    // Only the soft limit is lowered, and the hard limit is passed back as it was read.
    const rlimit cap{pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + extra_bytes,
                     current.rlim_max};
    setrlimit(RLIMIT_AS, &cap);
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, so
    // pending test output is not printed twice.
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal counts as a failure. That covers an uncaught std::bad_alloc, which
  // ends in abort.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AnalyzeMembersTest, LongestPathOfAMillionNodeChainStaysLinear) {
  // Keeping a whole path per node would need terabytes here.
  EXPECT_TRUE(passes_under_memory_cap(uint64_t{1} << 30, [] {
    // A full path per node would hold about 1,000,000 * 1,000,000 / 2 UUIDs of 16 bytes, some 8
    // TB, against an allowance of 1 GiB. The chain has 999,999 edges, each adding 1 to the cost.
    constexpr uint32_t kNodes = 1'000'000;
    std::vector<UuidBytes> nodes;
    std::vector<UuidTriple> edges;
    for (uint32_t k = 0; k < kNodes; ++k) {
      nodes.push_back(key_uuid(k));
      if (k > 0) edges.push_back({testing::edge_key_uuid(k), key_uuid(k - 1), key_uuid(k), 1.0});
    }
    const AlgorithmExecutionContext context;
    auto path = compute_dag_longest_path(nodes, edges, false, context);
    return path && path->cost == kNodes - 1 && path->path.size() == kNodes &&
           path->path.back() == key_uuid(kNodes - 1);
  }));
}

TEST(AnalyzeMembersTest, CycleListingIsBoundedByTheStateSpace) {
  // A hub joined to every node of a 3,000-node path: millions of long cycles inside the work
  // budget; the UUIDs kept are charged and the run stops at the state-space limit.
  EXPECT_TRUE(passes_under_memory_cap(uint64_t{3} << 29, [] {
    // Each pair i < j on the path closes one cycle through hub 0, so there are 3000 * 2999 / 2 =
    // 4,498,500 of them. Together they list about 4.5e9 UUIDs, or 72 GB, far beyond the 1.5 GiB
    // allowed here.
    constexpr uint32_t kPath = 3000;
    Edges edges;
    for (uint32_t k = 1; k < kPath; ++k) edges.emplace_back(k, k + 1);
    for (uint32_t k = 1; k <= kPath; ++k) edges.emplace_back(0, k);
    auto batch = run(ix::kFindCycles, make_projection(kPath + 1, edges, false));
    // Succeeding would also be wrong, so the body passes only on an error with this text. The
    // failure is tested first because the error may be read only when there is one.
    return !batch && batch.error().message().starts_with(
                         "algorithm state-space limit exceeded: observed 10000001, limit 10000000");
  }));
}

}  // namespace
}  // namespace kw::algorithms::analyze_members_test
