// Results against networkx on random graphs, stored once by scripts/goldens/paths.py.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "algorithms/paths/flow_min_cut.h"
#include "algorithms/paths/gomory_hu_tree.h"
#include "algorithms/paths/paths_bellman_ford.h"
#include "algorithms/paths/paths_dijkstra.h"
#include "algorithms/paths/paths_hop_search.h"
#include "algorithms/paths/steiner_minimum.h"
#include "paths_test_graph.h"
#include "test_data_dir.h"

namespace kw::algorithms::paths_golden_test {
namespace {

using nlohmann::json;
using testing::edge_id_uuid;
using testing::node_id_uuid;
using testing::paths_graph;
using testing::TestEdge;

// Uses EXPECT because ASSERT cannot appear in a function that returns a value. If the file is
// missing, the failure names it and json::parse then throws on the empty input.
json golden(const std::string& name) {
  std::ifstream in(kw::test_data_dir() / "algorithms" / "paths" / name);
  EXPECT_TRUE(in) << name;
  return json::parse(in);
}

// Each stored edge is a [source, target, weight] triple; file order is kept.
std::vector<TestEdge> edges_of(const json& c) {
  std::vector<TestEdge> out;
  for (const auto& e : c["edges"]) out.push_back({e[0].get<uint64_t>(), e[1].get<uint64_t>(), e[2].get<double>()});
  return out;
}

std::vector<FlowEdge> flow_edges_of(const json& c, bool directed) {
  std::vector<FlowEdge> out;
  uint64_t k = 0;
  for (const auto& e : c["edges"]) {
    UuidBytes a = node_id_uuid(e[0].get<uint64_t>());
    UuidBytes b = node_id_uuid(e[1].get<uint64_t>());
    // Undirected edges are stored with the smaller UUID first, so a-b and b-a in the data give the
    // same endpoints. Edge ids count from 1 in file order, whichever way the ends are swapped.
    if (!directed && b < a) std::swap(a, b);
    out.push_back({edge_id_uuid(++k), a, b, e[2].get<double>()});
  }
  return out;
}

// Nodes are numbered 0 to n - 1, the same numbers the stored edges use.
std::vector<UuidBytes> node_list(uint64_t n) {
  std::vector<UuidBytes> out;
  for (uint64_t i = 0; i < n; ++i) out.push_back(node_id_uuid(i));
  return out;
}

// Paths equal, costs within summation-order rounding.
void expect_same_paths(const std::vector<PathRecord>& got, const json& want, const std::string& label) {
  // Keeps the indexing below in range. A failure here returns from this helper only, not from the
  // calling test, so callers must not rely on equal sizes afterwards. Each wanted row is [target,
  // cost, path]; the source is not in it and is not checked here.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].target, want[i][0].get<uint64_t>()) << label;
    EXPECT_NEAR(got[i].cost, want[i][1].get<double>(), 1e-9) << label;
    EXPECT_EQ(got[i].path, want[i][2].get<std::vector<uint64_t>>()) << label;
  }
}

TEST(PathsGoldenTest, ShortestPathsMatchNetworkx) {
  int index = 0;
  for (const auto& c : golden("shortest.json")) {
    const auto projection = paths_graph(c["n"].get<uint64_t>(), edges_of(c), c["directed"].get<bool>());
    for (const auto& [source, want] : c["paths"].items()) {
      // JSON object keys are strings, so the source number has to be parsed back.
      const uint64_t s = std::stoull(source);
      const std::string label = "case " + std::to_string(index) + " source " + source;
      const AlgorithmExecutionContext context;
      const auto dijkstra = dijkstra_shortest_paths(projection, s, std::nullopt, context);
      ASSERT_TRUE(dijkstra) << label;
      expect_same_paths(*dijkstra, want, label + " dijkstra");
      // Each algorithm gets a fresh context, so the iterations one run uses are not charged to the
      // next.
      const AlgorithmExecutionContext bf_context;
      const auto bf = bellman_ford_shortest_paths(projection, s, std::nullopt, bf_context);
      ASSERT_TRUE(bf) << label;
      expect_same_paths(*bf, want, label + " bellman_ford");
      const AlgorithmExecutionContext delta_context;
      const auto delta = delta_stepping_shortest_paths(projection, s, std::nullopt, delta_context);
      ASSERT_TRUE(delta) << label;
      expect_same_paths(*delta, want, label + " delta_stepping");
    }
    // The all-pairs bodies: every (source, target) pair but the trivial ones, source-major.
    json pairs = json::array();
    // Holds the source of each row in pairs, index for index, because the stored rows do not carry
    // it.
    std::vector<uint64_t> sources;
    // Counts by number instead of iterating over the object, whose keys sort as text and would put
    // "10" before "2". Each number below n must be a key, since c is const and a lookup cannot
    // insert.
    for (uint64_t s = 0; s < c["n"].get<uint64_t>(); ++s) {
      for (const auto& row : c["paths"][std::to_string(s)]) {
        // The single-source results include the source itself at cost 0; the all-pairs results
        // leave such rows out.
        if (row[0].get<uint64_t>() == s) continue;
        pairs.push_back(row);
        sources.push_back(s);
      }
    }
    for (const bool floyd : {false, true}) {
      const AlgorithmExecutionContext context;
      const auto all = floyd ? floyd_warshall_all_pairs(projection, context)
                             : dijkstra_all_pairs_paths(projection, context);
      ASSERT_TRUE(all) << index << ": " << all.error().fmt();
      expect_same_paths(*all, pairs, "case " + std::to_string(index) + (floyd ? " floyd" : " all pairs"));
      // Bounded by both sizes, because a size mismatch in the helper above does not stop this
      // test.
      for (size_t i = 0; i < all->size() && i < sources.size(); ++i) EXPECT_EQ((*all)[i].source, sources[i]);
    }
    ++index;
  }
}

TEST(PathsGoldenTest, NegativeWeightsMatchNetworkx) {
  for (const auto& c : golden("negative.json")) {
    const auto projection = paths_graph(c["n"].get<uint64_t>(), edges_of(c));
    const AlgorithmExecutionContext context;
    // Bellman-Ford runs alone here: Dijkstra and delta-stepping rely on non-negative weights. Only
    // source 0 is stored for these graphs.
    const auto bf = bellman_ford_shortest_paths(projection, 0, std::nullopt, context);
    ASSERT_TRUE(bf) << bf.error().fmt();
    expect_same_paths(*bf, c["paths"]["0"], "bellman_ford");
  }
}

TEST(PathsGoldenTest, YensMatchesShortestSimplePaths) {
  for (const auto& c : golden("yens.json")) {
    const uint64_t n = c["n"].get<uint64_t>();
    const auto projection = paths_graph(n, edges_of(c));
    const AlgorithmExecutionContext context;
    // Searches from the first node to the last. There may be fewer than k paths, so the expected
    // count comes from the stored list. These rows are [cost, path], and their rank order is
    // checked too.
    const auto found = yens_k_shortest_paths(projection, 0, n - 1, c["k"].get<uint64_t>(), context);
    ASSERT_TRUE(found) << found.error().fmt();
    const auto& want = c["paths"];
    ASSERT_EQ(found->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR((*found)[i].cost, want[i][0].get<double>(), 1e-9);
      EXPECT_EQ((*found)[i].path, want[i][1].get<std::vector<uint64_t>>());
    }
  }
}

TEST(PathsGoldenTest, FlowsAndCutsMatchNetworkx) {
  int index = 0;
  for (const auto& c : golden("flows.json")) {
    const bool directed = c["directed"].get<bool>();
    const auto nodes = node_list(c["n"].get<uint64_t>());
    const auto edges = flow_edges_of(c, directed);
    const UuidBytes source = node_id_uuid(c["source"].get<uint64_t>());
    const UuidBytes sink = node_id_uuid(c["sink"].get<uint64_t>());
    const std::string label = "case " + std::to_string(index++);
    AlgorithmLimits limits;
    // Raised limit for the whole case: the flow and the cut below run under the same context.
    limits.max_iterations = 1'000'000;
    const AlgorithmExecutionContext context(limits);
    const auto flow = maximum_flow(nodes, edges, source, sink, directed, context);
    ASSERT_TRUE(flow) << label << ": " << flow.error().fmt();
    EXPECT_NEAR(flow->total_flow, c["max_flow"].get<double>(), 1e-9) << label;
    const auto cut = minimum_cut(nodes, edges, source, sink, directed, context);
    ASSERT_TRUE(cut) << label << ": " << cut.error().fmt();
    // The flow and the cut value are equal in theory, but each is compared with its own stored
    // number.
    EXPECT_NEAR(cut->cut_value, c["min_cut"].get<double>(), 1e-9) << label;
  }
}

TEST(PathsGoldenTest, SteinerCostsMatchBruteForce) {
  for (const auto& c : golden("steiner.json")) {
    std::vector<UuidBytes> terminals;
    for (const auto& t : c["terminals"]) terminals.push_back(node_id_uuid(t.get<uint64_t>()));
    AlgorithmLimits limits;
    limits.max_iterations = 1'000'000;
    const AlgorithmExecutionContext context(limits);
    const auto tree = minimum_steiner_tree(node_list(c["n"].get<uint64_t>()), flow_edges_of(c, false),
                                           terminals, context);
    ASSERT_TRUE(tree) << tree.error().fmt();
    double cost = 0.0;
    for (const auto& e : *tree) cost += e.weight;
    // Only the total is compared, so a different tree of equal cost passes. The match is exact,
    // which needs weights whose sum does not depend on the order of addition.
    EXPECT_EQ(cost, c["cost"].get<double>());
  }
}

// The smallest tree weight on the path between two nodes is their minimum cut.
TEST(PathsGoldenTest, GomoryHuTreeAnswersEveryPairCut) {
  for (const auto& c : golden("gomory_hu.json")) {
    const uint64_t n = c["n"].get<uint64_t>();
    AlgorithmLimits limits;
    limits.max_iterations = 1'000'000;
    const AlgorithmExecutionContext context(limits);
    const auto rows = gomory_hu_forest(node_list(n), flow_edges_of(c, false), false, context);
    ASSERT_TRUE(rows) << rows.error().fmt();
    // A tree over n nodes has n - 1 edges, so this also requires the result to be in one piece.
    ASSERT_EQ(rows->size(), n - 1);
    std::vector<std::vector<std::pair<uint64_t, double>>> tree(n);
    for (const auto& row : *rows) {
      // Reads the node number back from the last byte of the UUID, which can tell apart at most
      // 256 nodes.
      const uint64_t a = row.source_uuid[15];
      const uint64_t b = row.target_uuid[15];
      // Each edge is entered from both ends, since the walk below may cross it either way.
      tree[a].emplace_back(b, row.cut_value);
      tree[b].emplace_back(a, row.cut_value);
    }
    for (const auto& [key, want] : c["pair_cuts"].items()) {
      // Keys have the form "a,b": "3,7" asks for the cut between nodes 3 and 7.
      const uint64_t a = std::stoull(key.substr(0, key.find(',')));
      const uint64_t b = std::stoull(key.substr(key.find(',') + 1));
      // Depth-first over the tree from a, carrying the smallest weight so far.
      std::vector<std::pair<uint64_t, double>> stack = {{a, std::numeric_limits<double>::infinity()}};
      std::vector<bool> seen(n, false);
      // Stays at -1 if b is never reached, so a broken tree shows up as a mismatch.
      double found = -1.0;
      while (!stack.empty()) {
        // Copies the entry, not a reference to it, because pop_back destroys the element on the
        // next line.
        const auto [v, low] = stack.back();
        stack.pop_back();
        if (seen[v]) continue;
        seen[v] = true;
        if (v == b) found = low;
        // Edges of 5, 3 and 4 on the way give min(5, 3) = 3 and then min(3, 4) = 3. A tree has one
        // path to b, so the value found does not depend on the visiting order.
        for (const auto& [w, cut] : tree[v]) stack.emplace_back(w, std::min(low, cut));
      }
      EXPECT_EQ(found, want.get<double>()) << key;
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::paths_golden_test
