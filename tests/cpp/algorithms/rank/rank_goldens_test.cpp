// Every rank member against values computed once by an independent implementation.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include <arrow/api.h>

#include "algorithms/rank/rank_family.h"
#include "contract/algorithm_catalog.h"
#include "exec/adjacency/adjacency_construction.h"
#include "exec/graph_fixture.h"
#include "rank_test_graph.h"
#include "test_data_dir.h"

namespace kw::algorithms::rank_goldens_test {
namespace {

using testing::Edge;
using testing::rank_projection;

// The two parts are added: the bound is absolute + relative * |expected|. With {1e-15, 1e-12} an
// expected score of 1000 may be off by about 1e-9, while an expected 0 still leaves 1e-15 of room.
struct Tolerance {
  double absolute;
  double relative;
};

// The iterative members stop within their own tolerances, the reference ran to 1e-12 or beyond;
// the others differ from the reference only by rounding (and, for Adamic-Adar, libm's log).
Tolerance tolerance_for(const std::string& by) {
  if (by == "pagerank") return {1e-9, 0};
  if (by == "eigenvector" || by == "hits_hub" || by == "hits_authority") return {1e-7, 0};
  return {1e-15, 1e-12};
}

// A function that returns a value cannot use ASSERT, so a failure is recorded with EXPECT and an
// empty vector returned. The size check in expect_scores then stops the comparison.
std::vector<double> run_member(const std::string& by, const AlgorithmProjection& projection) {
  const auto id = parse_algorithm(AlgorithmFamily::kRank, by);
  EXPECT_TRUE(id) << by;
  if (!id) return {};
  // The registry is filled afresh for each run because it takes the implementations by move.
  AlgorithmRegistry registry;
  for (auto& implementation : rank_implementations()) {
    EXPECT_TRUE(registry.register_implementation(std::move(implementation)));
  }
  const AlgorithmExecutionContext context;
  const auto output = registry.execute(*id, projection, context);
  EXPECT_TRUE(output) << by << ": " << (output ? "" : output.error().fmt());
  if (!output) return {};
  return testing::output_scores(*output);
}

constexpr uint32_t kPerson = 0x80000001u;

// If the file is missing, the EXPECT records it and the parse of the unreadable stream then
// throws, which ends the test.
nlohmann::json read_goldens() {
  std::ifstream file(kw::test_data_dir() / "algorithms/rank/goldens.json");
  EXPECT_TRUE(file) << "goldens missing";
  return nlohmann::json::parse(file);
}

// The ASSERT leaves only this helper, so the caller goes on with its next member. Scores are
// matched by position, which requires them in node order.
void expect_scores(const std::vector<double>& actual, const std::vector<double>& expected,
                   const std::string& by, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what << " " << by;
  const auto tolerance = tolerance_for(by);
  for (size_t i = 0; i < expected.size(); ++i) {
    const double bound = tolerance.absolute + tolerance.relative * std::abs(expected[i]);
    EXPECT_NEAR(actual[i], expected[i], bound) << what << " " << by << " node " << i;
  }
}

TEST(RankGoldensTest, MembersMatchStoredReferenceValues) {
  const auto goldens = read_goldens();
  // Without this check an empty list of graphs would pass, as the loop below would compare
  // nothing.
  ASSERT_FALSE(goldens.at("graphs").empty());
  for (const auto& graph : goldens.at("graphs")) {
    const std::string name = graph.at("name");
    std::vector<Edge> edges;
    // Stored edges are pairs of positions counted from 0, as rank_projection takes them.
    for (const auto& edge : graph.at("edges")) edges.emplace_back(edge.at(0), edge.at(1));
    const auto projection =
        rank_projection(graph.at("nodes").get<uint64_t>(), edges, graph.at("directed"));
    for (const auto& [by, values] : graph.at("expected").items()) {
      expect_scores(run_member(by, projection), values.get<std::vector<double>>(), by, name);
    }
  }
}

// The same graphs stored as topology and run through the family entry: the projection the
// engine builds gives the same scores as the one built by hand.
TEST(RankGoldensTest, FamilyEntryOverStoredTopology) {
  const auto goldens = read_goldens();
  ASSERT_FALSE(goldens.at("graphs").empty());
  for (const auto& graph : goldens.at("graphs")) {
    const std::string name = graph.at("name");
    // The fixture names nodes by one byte starting at 1, so the golden edge [0, 1] is written as
    // {1, 2} and a golden graph must stay within 255 nodes.
    const auto nodes = graph.at("nodes").get<uint8_t>();
    std::vector<exec::testing::EdgeSpec> edges;
    for (const auto& edge : graph.at("edges")) {
      edges.push_back({"R", static_cast<uint8_t>(edge.at(0).get<int>() + 1),
                       static_cast<uint8_t>(edge.at(1).get<int>() + 1)});
    }
    exec::testing::TempDir dir;
    // Each node gets the label that the run selects. The selection therefore keeps the whole
    // graph, and row i can be compared with golden value i.
    exec::testing::write_graph(dir.path(), nodes, edges, false,
                               std::vector<exec::testing::NodeSpec>(nodes, {{kPerson}}));
    const exec::TopologyAdjacencySource source(dir.path(), false);
    for (const auto& [by, values] : graph.at("expected").items()) {
      RankRequest request;
      request.algorithm = parse_algorithm(AlgorithmFamily::kRank, by)->index;
      // The stored edges are the same for both readings; direction is applied only by the request,
      // so it has to come from the golden graph.
      request.directed = graph.at("directed");
      const auto batch = run_rank_family(source, dir.path(), false, kPerson, {"_untyped"}, request);
      ASSERT_TRUE(batch) << name << " " << by << ": " << batch.error().to_string();
      const auto& column =
          static_cast<const arrow::DoubleArray&>(*(*batch)->GetColumnByName("score"));
      const std::vector<double> actual(column.raw_values(), column.raw_values() + column.length());
      expect_scores(actual, values.get<std::vector<double>>(), by, name + " (stored)");
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::rank_goldens_test
