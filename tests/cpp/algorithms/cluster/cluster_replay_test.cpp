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

// A member run on every case of a golden file, whose stored partition is under `key` and its
// checkpoint count under `key` + "_checkpoints".
struct Member {
  uint8_t index;
  std::string key;
  bool directed;
};

void expect_replayed(const std::string& file, const std::vector<Member>& members) {
  std::ifstream in(kw::test_data_dir() / "algorithms" / "cluster" / file);
  ASSERT_TRUE(in) << file;
  const auto golden = nlohmann::json::parse(in);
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

TEST(ClusterReplayTest, SearchesKeepTheirChoices) {
  expect_replayed("seeded_searches.json", {{kClusterWalktrap, "walktrap", false},
                                           {kClusterFastgreedy, "fastgreedy", false},
                                           {kClusterInfomap, "infomap", false},
                                           {kClusterInfomap, "infomap_directed", true}});
}

// Infomap's plain form (the whole codelength summed in module order for every candidate) on a
// few hundred nodes: enough live modules and passes that most choices are taken from estimates
// and most nodes are passed over as settled, on planted, noisy and sparse graphs and on a
// lattice full of equal costs.
TEST(InfomapReplayTest, LargerSearchesKeepTheirChoices) {
  expect_replayed("infomap_searches.json", {{kClusterInfomap, "undirected", false},
                                            {kClusterInfomap, "directed", true}});
}

}  // namespace
}  // namespace kw::algorithms::cluster_replay_test
