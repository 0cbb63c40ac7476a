// Walktrap, fastgreedy and Infomap against the partitions and checkpoint counts their plain
// forms (ordered maps, a scan of every candidate per merge, the whole codelength per move) gave
// on seeded random graphs and on symmetric ones, where equal and nearly equal costs decide every
// choice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_test_graph.h"
#include "test_data_dir.h"

namespace kw::algorithms::cluster_replay_test {
namespace {

using testing::EdgeList;
using testing::make_projection;

TEST(ClusterReplayTest, SearchesKeepTheirChoices) {
  std::ifstream in(kw::test_data_dir() / "algorithms" / "cluster" / "seeded_searches.json");
  ASSERT_TRUE(in);
  const auto golden = nlohmann::json::parse(in);
  struct Member {
    uint8_t index;
    std::string key;
    bool directed;
  };
  const std::vector<Member> members = {{kClusterWalktrap, "walktrap", false},
                                       {kClusterFastgreedy, "fastgreedy", false},
                                       {kClusterInfomap, "infomap", false},
                                       {kClusterInfomap, "infomap_directed", true}};
  for (const auto& c : golden.at("cases")) {
    const std::string name = c.at("name");
    EdgeList edges;
    for (const auto& e : c.at("edges")) {
      edges.emplace_back(e[0].get<uint64_t>(), e[1].get<uint64_t>());
    }
    for (const auto& m : members) {
      const AlgorithmExecutionContext context;
      const auto out =
          execute_cluster_member(m.index, make_projection(c.at("n"), edges, m.directed), context);
      ASSERT_TRUE(out.has_value()) << name << " " << m.key << ": " << out.error().fmt();
      EXPECT_EQ(testing::communities(*out), c.at(m.key).get<std::vector<int64_t>>())
          << name << " " << m.key;
      EXPECT_EQ(context.iterations_used(), c.at(m.key + "_checkpoints").get<uint64_t>())
          << name << " " << m.key;
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::cluster_replay_test
