// Articulation points and bridges against the definitions themselves: a node whose removal
// splits its component, a relationship whose removal does. Multigraphs with loops, parallel
// relationships, isolated nodes and shuffled positions.
#include "algorithms/analyze/analyze_lowlink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <string>

#include "algorithms/framework/stepped_checkpoint.h"
#include "analyze_test_graph.h"

namespace kw::algorithms::analyze_lowlink_test {
namespace {

using testing::make_projection;
using Edges = std::vector<std::pair<uint32_t, uint32_t>>;

// Components over the nodes not `skipped_node`, through the edges not `skipped_edge`.
size_t components(uint32_t nodes, const Edges& edges, uint32_t skipped_node,
                  size_t skipped_edge) {
  std::vector<uint32_t> root(nodes);
  std::iota(root.begin(), root.end(), 0u);
  const auto find = [&](uint32_t x) {
    while (root[x] != x) x = root[x] = root[root[x]];
    return x;
  };
  for (size_t i = 0; i < edges.size(); ++i) {
    const auto [a, b] = edges[i];
    if (i == skipped_edge || a == skipped_node || b == skipped_node) continue;
    root[find(a)] = find(b);
  }
  size_t count = 0;
  for (uint32_t v = 0; v < nodes; ++v) count += v != skipped_node && find(v) == v;
  return count;
}

struct Graph {
  std::string what;
  uint32_t nodes;
  Edges edges;
};

Graph random_graph(uint32_t nodes, size_t edges, uint32_t seed) {
  Graph g{"random " + std::to_string(nodes) + "/" + std::to_string(edges) + " seed " +
              std::to_string(seed),
          nodes,
          {}};
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 7;
  const auto next = [&](uint32_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((state >> 33) % bound);
  };
  for (size_t i = 0; i < edges; ++i) {
    const uint32_t a = next(nodes);
    // Mostly short hops, so that chains, cycles and cut nodes all occur.
    const uint32_t b = next(8) == 0 ? next(nodes) : (a + next(3)) % nodes;
    g.edges.emplace_back(a, b);
  }
  return g;
}

TEST(AnalyzeLowLinkTest, CutNodesAndBridgesMatchTheirDefinitions) {
  std::vector<Graph> graphs = {
      {"no edges", 3, {}},
      {"one edge", 2, {{0, 1}}},
      {"parallel pair bridges nothing", 2, {{0, 1}, {1, 0}}},
      {"loops only", 2, {{0, 0}, {1, 1}}},
      {"path with a loop and an isolated node", 5, {{0, 1}, {1, 1}, {1, 2}, {2, 3}}},
      {"two triangles sharing a node", 5, {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}, {4, 2}}},
      {"star", 5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}},
  };
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    graphs.push_back(random_graph(10 + seed * 5, 12 + seed * 6, seed));
  }
  // Listings past one checkpoint stride.
  graphs.push_back(random_graph(1600, 8500, 99));
  // Each relationship listed at both ends (the search reads the projection's rows), or at its
  // source only (the search builds rows of its own).
  struct Layout {
    uint32_t shuffle;
    bool at_source_only;
  };
  for (const auto& g : graphs) {
    for (const auto [shuffle, at_source_only] : {Layout{0, false}, Layout{3, false},
                                                 Layout{5, true}}) {
      const auto projection = make_projection(
          g.nodes, g.edges, at_source_only,
          shuffle == 0 ? std::vector<uint32_t>{} : testing::shuffled_positions(g.nodes, shuffle));
      const AlgorithmExecutionContext context;
      const auto result = analyze_lowlink(projection, context);
      ASSERT_TRUE(result.has_value()) << g.what << ": " << result.error().fmt();

      const size_t whole = components(g.nodes, g.edges, UINT32_MAX, SIZE_MAX);
      std::vector<uint64_t> cut;  // surrogates, ascending key (= node UUID order)
      for (uint32_t key = 0; key < g.nodes; ++key) {
        if (components(g.nodes, g.edges, key, SIZE_MAX) > whole) {
          cut.push_back(*projection.position_of_uuid(testing::key_uuid(key)) + 100);
        }
      }
      EXPECT_EQ(result->articulation_points, cut) << g.what << " shuffle " << shuffle;

      std::vector<std::pair<std::pair<uint32_t, uint32_t>, uint64_t>> bridges;
      for (size_t i = 0; i < g.edges.size(); ++i) {
        const auto [a, b] = g.edges[i];
        if (a != b && components(g.nodes, g.edges, UINT32_MAX, i) > whole) {
          bridges.push_back({{std::min(a, b), std::max(a, b)}, 1000 + i});
        }
      }
      std::ranges::sort(bridges);
      std::vector<uint64_t> expected;
      for (const auto& [ends, surrogate] : bridges) expected.push_back(surrogate);
      EXPECT_EQ(result->bridges, expected) << g.what << " shuffle " << shuffle;

      // One step per listing, then one per node taken and per neighbour met (each relationship
      // other than a loop at both ends), whichever rows the search read: a checkpoint before
      // every 16384th.
      uint64_t loops = 0;
      for (const auto& [a, b] : g.edges) loops += a == b;
      const uint64_t taken = projection.entries.size() + g.nodes +
                             2 * (g.edges.size() - loops);
      EXPECT_EQ(context.iterations_used(), (taken + kStride16384 - 1) / kStride16384) << g.what;

      const auto rows = Bridges().execute(projection, context);
      ASSERT_TRUE(rows.has_value()) << g.what;
      std::set<UuidBytes> listed;
      for (const auto& row : rows->rows) listed.insert(std::get<UuidBytes>(row[0]));
      std::set<UuidBytes> wanted;
      for (const auto& [ends, surrogate] : bridges) {
        wanted.insert(testing::edge_key_uuid(static_cast<uint32_t>(surrogate - 1000)));
      }
      EXPECT_EQ(listed, wanted) << g.what << " shuffle " << shuffle;
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::analyze_lowlink_test
