// The analyze bodies kept beside the path algorithms: conductance, dyad census, Euler scan.
#include <gtest/gtest.h>

#include "algorithms/analyze/conductance_partition.h"
#include "algorithms/analyze/dyad_census.h"
#include "algorithms/structure/euler_scan.h"
#include "paths_test_graph.h"

namespace kw::algorithms::paths_analyze_bodies_test {
namespace {

using testing::edge_id_uuid;
using testing::node_id_uuid;

// Selects ids 0 to n - 1, so a case puts an endpoint outside the selection by naming an id of n or
// more.
std::vector<UuidBytes> nodes_upto(uint64_t n) {
  std::vector<UuidBytes> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(node_id_uuid(i));
  return out;
}

TEST(ConductanceTest, RowsAndRefusals) {
  using Rows = std::vector<std::pair<std::string, double>>;
  const auto edge = [](uint64_t id, uint64_t a, uint64_t b, double w) {
    return ConductanceEdge{edge_id_uuid(id), node_id_uuid(a), node_id_uuid(b), w};
  };
  // Name i labels node i. A list shorter than the selection leaves the later nodes without a
  // label, which is how the "mapping differs" case is made.
  const auto labels = [](std::vector<std::string> names) {
    PartitionLabels out;
    for (size_t i = 0; i < names.size(); ++i) out.emplace(node_id_uuid(i), names[i]);
    return out;
  };
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<ConductanceEdge> edges;
    PartitionLabels partition;
    Rows rows;
    // Empty when the call must succeed; otherwise `rows` is not looked at.
    std::string message;
  };
  // A row is the crossing weight divided by the smaller of the partition's volume and the volume
  // of the rest. In "smaller volume below", p holds nodes 0 and 1 with volume 1 + 2 = 3, q has
  // volume 1, and the crossing weight is 1, so both rows are 1 / 1. In "isolated partition" b has
  // volume 0, which makes the denominator of a zero although a itself has volume 2.
  const std::vector<Case> cases = {
      {"two singletons", 2, {edge(1, 0, 1, 2.0)}, labels({"x", "y"}), {{"x", 1.0}, {"y", 1.0}}, ""},
      {"smaller volume below", 3, {edge(1, 0, 1, 1.0), edge(2, 1, 2, 1.0)}, labels({"p", "p", "q"}),
       {{"p", 1.0}, {"q", 1.0}}, ""},
      // Byte order of labels: "10" before "9"; a self-loop adds twice to the volume only.
      {"label order and self-loop", 2, {edge(1, 0, 1, 1.0), edge(2, 1, 1, 1.0)}, labels({"9", "10"}),
       {{"10", 1.0 / 1.0}, {"9", 1.0}}, ""},
      {"repeated identical edge counts once", 2, {edge(1, 0, 1, 2.0), edge(1, 1, 0, 2.0)},
       labels({"x", "y"}), {{"x", 1.0}, {"y", 1.0}}, ""},
      {"one partition", 2, {edge(1, 0, 1, 1.0)}, labels({"x", "x"}), {},
       "conductance requires two non-empty partitions"},
      {"mapping differs", 2, {}, labels({"x"}), {}, "partition mapping must exactly match selection"},
      {"isolated partition", 3, {edge(1, 0, 1, 1.0)}, labels({"a", "a", "b"}), {},
       "conductance is undefined for partition a: denominator volume is zero"},
      {"inconsistent edge", 2, {edge(1, 0, 1, 2.0), edge(1, 0, 1, 3.0)}, labels({"x", "y"}), {},
       "conductance edge UUID is inconsistent"},
      {"negative weight", 2, {edge(1, 0, 1, -1.0)}, labels({"x", "y"}), {},
       "conductance weights must be finite and nonnegative"},
      {"endpoint outside", 2, {edge(1, 0, 5, 1.0)}, labels({"x", "y"}), {},
       "conductance edge endpoint is outside selection"},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto rows = partition_conductance(nodes_upto(c.n), c.edges, false, c.partition, context);
    if (!c.message.empty()) {
      ASSERT_FALSE(rows) << c.label;
      // Execution failures that carry a message are compared by that bare message; errors of
      // another kind, or with an empty message, are compared by their formatted text.
      EXPECT_EQ(rows.error().message().empty() || rows.error().kind() != AlgorithmError::Kind::kExecutionFailed
                    ? rows.error().fmt()
                    : rows.error().message(),
                c.message)
          << c.label;
      continue;
    }
    ASSERT_TRUE(rows) << c.label << ": " << rows.error().fmt();
    EXPECT_EQ(*rows, c.rows) << c.label;
  }
  const AlgorithmExecutionContext context;
  // The third argument marks the graph as directed. That refusal has to come first, since the
  // empty partition mapping would otherwise be a reason to fail too.
  EXPECT_EQ(partition_conductance({}, {}, true, {}, context).error().message(),
            "conductance requires an undirected graph");
}

TEST(DyadCensusTest, Counts) {
  const auto edge = [](uint64_t id, uint64_t a, uint64_t b) {
    return DyadEdge{edge_id_uuid(id), node_id_uuid(a), node_id_uuid(b)};
  };
  struct Case {
    std::string label;
    uint64_t n;
    std::vector<DyadEdge> edges;
    DyadCounts counts;
    std::string message;
  };
  // Counts are ordered mutual, one-way, unconnected, and add up to n * (n - 1) / 2 pairs. For
  // "mutual", 3 nodes make 3 pairs: one joined both ways and two unconnected, so {1, 0, 2}. A
  // mutual pair takes two edge UUIDs; one UUID listed with swapped ends is refused.
  const std::vector<Case> cases = {
      {"no nodes", 0, {}, {0, 0, 0}, ""},
      {"no edges", 3, {}, {0, 0, 3}, ""},
      {"mutual", 3, {edge(1, 0, 1), edge(2, 1, 0)}, {1, 0, 2}, ""},
      {"parallel one way", 2, {edge(1, 0, 1), edge(2, 0, 1)}, {0, 1, 0}, ""},
      {"self-loop ignored", 2, {edge(1, 0, 0)}, {0, 0, 1}, ""},
      // An undirected listing repeats each edge with swapped ends.
      {"undirected listing", 2, {edge(1, 0, 1), edge(1, 1, 0)}, {},
       "dyad_census edge UUID has inconsistent adjacency entries"},
      {"endpoint outside", 2, {edge(1, 0, 4)}, {}, "dyad_census edge endpoint is outside node selection"},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto counts = count_dyads(nodes_upto(c.n), c.edges, context);
    if (!c.message.empty()) {
      ASSERT_FALSE(counts) << c.label;
      EXPECT_EQ(counts.error().message(), c.message) << c.label;
      continue;
    }
    ASSERT_TRUE(counts) << c.label;
    EXPECT_EQ(*counts, c.counts) << c.label;
  }
  const AlgorithmExecutionContext context;
  EXPECT_EQ(count_dyads({node_id_uuid(0), node_id_uuid(0)}, {}, context).error().message(),
            "dyad_census node UUIDs must be unique");
  AlgorithmLimits limits;
  // The census has three output rows whatever the graph, so a limit of 2 is exceeded even with no
  // nodes.
  limits.max_output_rows = 2;
  const AlgorithmExecutionContext narrow(limits);
  EXPECT_EQ(count_dyads({}, {}, narrow).error().fmt(),
            "algorithm output row limit exceeded: observed 3, limit 2");
}

TEST(EulerScanTest, UnvisitedActiveNodes) {
  struct Case {
    std::vector<uint8_t> active;
    std::vector<uint8_t> visited;
    bool expected;
  };
  // The two vectors are parallel, one flag per node position. The third case is true because node
  // 2 is active but unvisited; a visited inactive node does not matter. In the last case the flag
  // 2 does not count as active, so the unvisited node 1 is ignored.
  const std::vector<Case> cases = {
      {{}, {}, false},
      {{1, 0, 1}, {1, 0, 1}, false},
      {{1, 0, 1}, {1, 1, 0}, true},
      {{0, 0}, {0, 1}, false},
      {{1, 2}, {1, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(any_unvisited_active_node(c.active, c.visited), c.expected);
  }
}

}  // namespace
}  // namespace kw::algorithms::paths_analyze_bodies_test
