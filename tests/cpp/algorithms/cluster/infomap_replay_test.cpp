// Infomap against the partitions and checkpoint counts its plain form (the whole codelength
// summed in module order for every candidate) gave on a few hundred nodes: enough live modules
// and passes that most choices are taken from estimates and most nodes are passed over as
// settled, on planted, noisy and sparse graphs and on a lattice full of equal costs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_test_graph.h"
#include "test_data_dir.h"

namespace kw::algorithms::infomap_replay_test {
namespace {

TEST(InfomapReplayTest, LargerSearchesKeepTheirChoices) {
  std::ifstream in(kw::test_data_dir() / "algorithms" / "cluster" / "infomap_searches.json");
  ASSERT_TRUE(in);
  const auto golden = nlohmann::json::parse(in);
  for (const auto& c : golden.at("cases")) {
    const std::string name = c.at("name");
    testing::EdgeList edges;
    for (const auto& e : c.at("edges")) {
      edges.emplace_back(e[0].get<uint64_t>(), e[1].get<uint64_t>());
    }
    for (const bool directed : {false, true}) {
      const std::string key = directed ? "directed" : "undirected";
      const AlgorithmExecutionContext context;
      const auto out = execute_cluster_member(
          kClusterInfomap, testing::make_projection(c.at("n"), edges, directed), context);
      ASSERT_TRUE(out.has_value()) << name << " " << key << ": " << out.error().fmt();
      EXPECT_EQ(testing::communities(*out), c.at(key).get<std::vector<int64_t>>())
          << name << " " << key;
      EXPECT_EQ(context.iterations_used(), c.at(key + "_checkpoints").get<uint64_t>())
          << name << " " << key;
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::infomap_replay_test
