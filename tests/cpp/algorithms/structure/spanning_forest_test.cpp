/*
 * Checks build_spanning_forest against a table of small graphs, each written with one-byte node
 * and edge numbers. The run helper widens those numbers to 16-byte ids, builds the forest and
 * renders either its edges or the error into one string, so successes and refusals are compared in
 * the same way. The expected strings fix the order of the forest's edges as well as the choice of
 * them.
 */
#include "algorithms/structure/spanning_forest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kw::algorithms::spanning_forest_test {
namespace {

// The number goes into the last byte and the rest stay zero, so reading byte 15 of a result gives
// the number back.
UuidBytes id(uint8_t n) {
  UuidBytes u{};
  u[15] = n;
  return u;
}

WeightedEdge edge(uint8_t uuid, uint8_t a, uint8_t b, double w) {
  return {id(uuid), id(a), id(b), w};
}

// "edge:lo-hi" per forest edge, in forest order.
std::string run(std::vector<uint8_t> nodes, std::vector<WeightedEdge> edges, bool maximise) {
  std::vector<UuidBytes> ids;
  for (uint8_t n : nodes) ids.push_back(id(n));
  const AlgorithmExecutionContext context;
  auto forest = build_spanning_forest(ids, edges, maximise, context);
  if (!forest) return forest.error().fmt();
  std::string out;
  for (const auto& e : *forest) {
    if (!out.empty()) out += " ";
    out += std::to_string(e.edge_uuid[15]) + ":" + std::to_string(e.lo[15]) + "-" +
           std::to_string(e.hi[15]);
  }
  return out;
}

TEST(SpanningForestTest, KruskalOrderAndTieBreaks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> nodes;
    std::vector<WeightedEdge> edges;
    bool maximise;
    std::string expected;
  };
  // Ties go by endpoints before edge UUID. In the five-node case all weights are 1.0, so the order
  // is 1-2, 1-3, 2-3, 4-5: edge 3 is taken, edge 2 would close the triangle, and 5 - 2 = 3 edges
  // remain. The UUID decides between parallel edges, whose endpoints agree. When minimising, -0.0
  // puts edge 2 ahead of edge 1 despite its greater endpoints, so the sign of zero counts as part
  // of the weight.
  const std::vector<Case> cases = {
      {"no nodes", {}, {}, false, ""},
      {"no edges", {1, 2}, {}, false, ""},
      {"a self-loop is never taken", {1, 2}, {edge(9, 1, 1, -5.0), edge(8, 1, 2, 3.0)}, false,
       "8:1-2"},
      {"the lighter of two parallel edges", {1, 2}, {edge(7, 1, 2, 2.0), edge(8, 2, 1, 1.0)},
       false, "8:1-2"},
      {"the heavier of two parallel edges", {1, 2}, {edge(7, 1, 2, 2.0), edge(8, 2, 1, 1.0)},
       true, "7:1-2"},
      {"equal weights take the smaller edge UUID", {1, 2},
       {edge(8, 1, 2, 1.0), edge(7, 2, 1, 1.0)}, false, "7:1-2"},
      {"n nodes in c components give n - c edges", {1, 2, 3, 4, 5},
       {edge(1, 1, 2, 1.0), edge(2, 2, 3, 1.0), edge(3, 3, 1, 1.0), edge(4, 4, 5, 1.0)}, false,
       "1:1-2 3:1-3 4:4-5"},
      {"rows in weight order, the smaller endpoint first", {1, 2, 3},
       {edge(1, 3, 1, 2.0), edge(2, 3, 2, 1.0)}, false, "2:2-3 1:1-3"},
      {"-0.0 before 0.0 when minimising", {1, 2, 3},
       {edge(1, 1, 2, 0.0), edge(2, 2, 3, -0.0), edge(3, 1, 3, -1.0)}, false, "3:1-3 2:2-3"},
      {"-0.0 after 0.0 when maximising", {1, 2, 3},
       {edge(1, 1, 2, 0.0), edge(2, 2, 3, -0.0), edge(3, 1, 3, -1.0)}, true, "1:1-2 2:2-3"},
      {"an edge listed from both ends counts once", {1, 2},
       {edge(5, 1, 2, 1.0), edge(5, 2, 1, 1.0)}, false, "5:1-2"},
      {"an edge outside the selection", {1}, {edge(5, 1, 2, 1.0)}, false,
       "C++ algorithm execution failed: weighted graph edge endpoint is outside node selection"},
      {"a weight that is not finite", {1, 2}, {edge(5, 1, 2, INFINITY)}, false,
       "C++ algorithm execution failed: weighted graph requires finite edge weights"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.nodes, c.edges, c.maximise), c.expected) << c.what;
}

}  // namespace
}  // namespace kw::algorithms::spanning_forest_test
