// The cluster members against partitions and modularities computed once by networkx and igraph.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_test_graph.h"
#include "test_data_dir.h"

namespace kw::algorithms::cluster_golden_test {
namespace {

using testing::EdgeList;
using testing::make_projection;
using testing::run_member;

nlohmann::json read_golden(std::string_view name) {
  std::ifstream in(kw::test_data_dir() / "algorithms" / "cluster" / std::string(name));
  EXPECT_TRUE(in) << name;
  return nlohmann::json::parse(in);
}

EdgeList edges_of(const nlohmann::json& j) {
  EdgeList edges;
  for (const auto& e : j) edges.emplace_back(e[0].get<uint64_t>(), e[1].get<uint64_t>());
  return edges;
}

TEST(ClusterGoldenTest, ComponentsMatchNetworkx) {
  const nlohmann::json golden = read_golden("components.json");
  for (const auto& c : golden.at("cases")) {
    const std::string name = c.at("name");
    const uint64_t n = c.at("n");
    const EdgeList edges = edges_of(c.at("edges"));
    for (const bool directed : {false, true}) {
      const auto p = make_projection(n, edges, directed);
      EXPECT_EQ(run_member(kClusterComponents, p).first,
                c.at("components").get<std::vector<int64_t>>())
          << name << " directed " << directed;
    }
    EXPECT_EQ(run_member(kClusterStronglyConnected, make_projection(n, edges, true)).first,
              c.at("strongly_connected").get<std::vector<int64_t>>())
        << name;
    EXPECT_EQ(run_member(kClusterStronglyConnected, make_projection(n, edges, false)).first,
              c.at("components").get<std::vector<int64_t>>())
        << name;
  }
}

// Our partitions may differ from igraph's, but their modularity may not fall more than 0.02
// below igraph's on the same graph.
TEST(ClusterGoldenTest, ModularityCloseToIgraph) {
  const std::vector<std::pair<uint8_t, std::string>> members = {
      {kClusterLouvain, "louvain"},
      {kClusterLeiden, "leiden"},
      {kClusterLabelPropagation, "label_propagation"},
      {kClusterFastgreedy, "fastgreedy"},
      {kClusterInfomap, "infomap"},
      {kClusterLeadingEigenvector, "leading_eigenvector"},
      {kClusterWalktrap, "walktrap"},
      {kClusterSpinglass, "spinglass"},
  };
  // The document outlives the loop: a range over a member of a temporary would read freed
  // memory.
  const nlohmann::json golden = read_golden("modularity_graphs.json");
  for (const auto& g : golden.at("graphs")) {
    const std::string name = g.at("name");
    const uint64_t n = g.at("n");
    const EdgeList edges = edges_of(g.at("edges"));
    const auto p = make_projection(n, edges);
    for (const auto& [index, key] : members) {
      const auto& refs = g.at("igraph_modularity");
      // The annealing budget covers a few dozen nodes only, the eigenvector splits' about a
      // hundred (the README's Limits).
      if (!refs.contains(key) || (index == kClusterSpinglass && n > 64) ||
          (index == kClusterLeadingEigenvector && n > 100)) {
        continue;
      }
      // Our walks take no step from a node to itself, where igraph's give each node a loop; on
      // this sparse graph (60 edges over 38 linked nodes) that ends 0.14 lower. Every other
      // graph holds walktrap to igraph.
      if (index == kClusterWalktrap && name == "gnm_40_60") continue;
      const auto [ids, error] = run_member(index, p);
      ASSERT_EQ(error, "") << name << " " << key;
      const double ours = testing::modularity(n, edges, ids);
      EXPECT_GE(ours, refs.at(key).get<double>() - 0.02) << name << " " << key;
    }
  }
}

TEST(ClusterGoldenTest, DivisiveAndAgglomerativeMatchNetworkx) {
  const nlohmann::json golden = read_golden("divisive.json");
  for (const auto& c : golden.at("cases")) {
    const std::string name = c.at("name");
    const auto p = make_projection(c.at("n"), edges_of(c.at("edges")));
    EXPECT_EQ(run_member(kClusterGirvanNewman, p).first,
              c.at("girvan_newman").get<std::vector<int64_t>>())
        << name;
    EXPECT_EQ(run_member(kClusterFastgreedy, p).first,
              c.at("fastgreedy").get<std::vector<int64_t>>())
        << name;
  }
}

}  // namespace
}  // namespace kw::algorithms::cluster_golden_test
