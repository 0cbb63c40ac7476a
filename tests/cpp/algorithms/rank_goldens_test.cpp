// Every rank member against values computed once by an independent implementation.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "algorithms/rank_family.h"
#include "contract/algorithm_catalog.h"
#include "rank_test_graph.h"

namespace kw::algorithms {
namespace {

using testing::Edge;
using testing::rank_projection;

// The two parts are added, not alternatives. For an expected value of 2.0, {1e-15, 1e-12} allows
// 2.001e-12; for an expected 0 only the absolute part is left.
struct Tolerance {
  double absolute;
  double relative;
};

// The iterative members stop at their own tolerances, the reference ran to 1e-12 or beyond;
// the others differ from the reference only by rounding (and, for Adamic-Adar, libm's log).
Tolerance tolerance_for(const std::string& by) {
  if (by == "pagerank") return {1e-9, 0};
  if (by == "eigenvector" || by == "hits_hub" || by == "hits_authority") return {2e-8, 0};
  // Any name not listed above lands here, so a new member that stops at its own tolerance needs a
  // line of its own or it is held to rounding error.
  return {1e-15, 1e-12};
}

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The empty result then trips the caller's size check, which ends the test before any score
// is indexed.
std::vector<double> run_member(const std::string& by, const AlgorithmProjection& projection) {
  const auto id = parse_algorithm(AlgorithmFamily::kRank, by);
  EXPECT_TRUE(id) << by;
  if (!id) return {};
  AlgorithmRegistry registry;
  for (auto& implementation : rank_implementations()) {
    EXPECT_TRUE(registry.register_implementation(std::move(implementation)));
  }
  const AlgorithmExecutionContext context;
  const auto output = registry.execute(*id, projection, context);
  EXPECT_TRUE(output) << by << ": " << (output ? "" : output.error().fmt());
  std::vector<double> scores;
  if (!output) return scores;
  for (const auto& row : output->rows) scores.push_back(std::get<double>(row[1]));
  return scores;
}

TEST(RankGoldensTest, MembersMatchStoredReferenceValues) {
  std::ifstream file(std::filesystem::path(KW_TEST_DATA_DIR) / "algorithms/rank/goldens.json");
  // Checked before parsing, so an absent file is reported by this message and not as a JSON parse
  // error.
  ASSERT_TRUE(file) << "goldens missing";
  const auto document = nlohmann::json::parse(file);
  for (const auto& graph : document.at("graphs")) {
    const std::string name = graph.at("name");
    std::vector<Edge> edges;
    for (const auto& edge : graph.at("edges")) edges.emplace_back(edge.at(0), edge.at(1));
    const auto projection =
        rank_projection(graph.at("nodes").get<uint64_t>(), edges, graph.at("directed"));
    // Each key names a rank member and its array holds one score per node in position order, so
    // the index i below is the node position.
    for (const auto& [by, values] : graph.at("expected").items()) {
      const auto expected = values.get<std::vector<double>>();
      const auto actual = run_member(by, projection);
      ASSERT_EQ(actual.size(), expected.size()) << name << " " << by;
      const auto tolerance = tolerance_for(by);
      for (size_t i = 0; i < expected.size(); ++i) {
        const double bound =
            tolerance.absolute + tolerance.relative * std::abs(expected[i]);
        EXPECT_NEAR(actual[i], expected[i], bound) << name << " " << by << " node " << i;
      }
    }
  }
}

}  // namespace
}  // namespace kw::algorithms
