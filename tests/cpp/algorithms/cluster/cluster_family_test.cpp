/*
 * Writes small graphs to a temporary directory, runs the cluster family on them from storage and
 * checks what comes back: the record batch, the refusal or the projection's fingerprint. Most
 * tests go through run_cluster, which opens an adjacency source on the directory, selects the
 * nodes of one label and passes the request on; ids then reads the communities out of the batch.
 * Nodes are numbered from 1 in the edges given to write_graph, while community ids start at 0 and
 * follow node order. Each test has its own directory, so no graph is shared between them.
 */
#include "algorithms/cluster/cluster_family.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "exec/adjacency/adjacency_construction.h"
#include "exec/graph_fixture.h"

namespace kw::algorithms::cluster_family_test {
namespace {

using exec::testing::EdgeSpec;
using exec::testing::NodeSpec;
using exec::testing::TempDir;
using exec::testing::write_graph;
using storage::PropertyValue;

// Both the label that person() gives a node and the one run_cluster selects by default. The two
// have to match, or the selection comes out empty.
constexpr uint32_t kPerson = 0x80000001u;

Result<std::shared_ptr<arrow::RecordBatch>> run_cluster(const std::filesystem::path& root,
                                                        ClusterRequest request,
                                                        std::optional<uint32_t> label = kPerson) {
  const exec::TopologyAdjacencySource source(root, false);
  return run_cluster_family(source, root, false, label, {"_untyped"}, request);
}

std::vector<int64_t> ids(const arrow::RecordBatch& batch) {
  // The cast is unchecked: the batch must have a community_id column of type int64. The values are
  // copied, so the returned vector does not depend on the batch.
  const auto& column =
      static_cast<const arrow::Int64Array&>(*batch.GetColumnByName("community_id"));
  return {column.raw_values(), column.raw_values() + column.length()};
}

NodeSpec person(storage::PropertyMap properties = {}) {
  return NodeSpec{{kPerson}, std::move(properties), std::nullopt};
}

// Leaves every other field at its default, so a test sets only what it varies.
ClusterRequest request_for(uint8_t algorithm) {
  ClusterRequest request;
  request.algorithm = algorithm;
  return request;
}

TEST(ClusterFamilyTest, RequestRefusals) {
  TempDir dir;
  write_graph(dir.path(), 1, {}, false, {person()});
  struct Case {
    uint8_t algorithm;
    std::optional<std::string> vector_property;
    std::optional<std::string> via;
    std::string message;
  };
  // An empty {} is an absent option, while {""} is a present empty string, which is refused and
  // not taken as absent. Some cases break two rules to pin the order of the checks: hdbscan
  // without a property but with via reports the property, and the last one reports the malformed
  // property name before the via that k_means does not accept.
  const std::vector<Case> cases = {
      {kClusterKMeans, {}, {}, "cluster.k_means requires vector_property"},
      {kClusterHdbscan, {}, {"R"}, "cluster.hdbscan requires vector_property"},
      {kClusterLouvain, {}, {""}, "invalid cluster relationship selector \"\""},
      {kClusterLouvain, {}, {" R"}, "invalid cluster relationship selector \" R\""},
      {kClusterLouvain, {""}, {}, "invalid cluster vector property \"\""},
      {kClusterLouvain, {"emb"}, {}, "cluster.louvain does not accept vector_property"},
      {kClusterKMeans, {"emb"}, {"R"}, "cluster.k_means does not accept via"},
      {kClusterKMeans, {"e\x01"}, {"R"}, "invalid cluster vector property \"e\\u{1}\""},
  };
  for (const auto& c : cases) {
    ClusterRequest request = request_for(c.algorithm);
    request.vector_property = c.vector_property;
    request.via = c.via;
    const auto batch = run_cluster(dir.path(), request);
    ASSERT_FALSE(batch) << c.message;
    EXPECT_EQ(batch.error().code(), "KW_VALIDATION") << c.message;
    EXPECT_EQ(batch.error().message(), c.message);
  }
}

TEST(ClusterFamilyTest, DirectionReachesOnlyTheDirectedMembers) {
  // a->b, b->a, b->c: strongly connected differs by direction; louvain does not.
  TempDir dir;
  write_graph(dir.path(), 3, {{"R", 1, 2}, {"R", 2, 1}, {"R", 2, 3}}, false,
              std::vector<NodeSpec>(3, person()));
  struct Case {
    uint8_t algorithm;
    std::vector<int64_t> undirected;
    std::vector<int64_t> directed;
  };
  // Following direction, a and b reach each other but c has no way back, hence 0, 0, 1. Ignoring
  // it, all three hang together.
  const std::vector<Case> cases = {
      {kClusterStronglyConnected, {0, 0, 0}, {0, 0, 1}},
      {kClusterComponents, {0, 0, 0}, {0, 0, 0}},
      {kClusterLouvain, {0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    for (const bool directed : {false, true}) {
      ClusterRequest request = request_for(c.algorithm);
      request.directed = directed;
      const auto batch = run_cluster(dir.path(), request);
      ASSERT_TRUE(batch) << batch.error().to_string();
      EXPECT_EQ(ids(**batch), directed ? c.directed : c.undirected) << int(c.algorithm);
    }
  }
}

TEST(ClusterFamilyTest, TableCarriesTheLabelPropertiesBehindTheResult) {
  TempDir dir;
  auto props = [](std::string name) {
    storage::PropertyMap m;
    m.emplace("name", PropertyValue::string(std::move(name)));
    return m;
  };
  // Edge 3 to 2 joins bob and the unnamed node, so the ids are 0, 1, 1. The third node has no
  // name, yet the column is still expected.
  write_graph(dir.path(), 3, {{"R", 3, 2}}, false,
              {person(props("ann")), person(props("bob")), person()});
  const auto batch = run_cluster(dir.path(), request_for(kClusterComponents));
  ASSERT_TRUE(batch) << batch.error().to_string();
  EXPECT_EQ((*batch)->schema()->field_names(),
            (std::vector<std::string>{"node_uuid", "community_id", "name"}));
  EXPECT_EQ((*batch)->schema()->field(1)->type()->id(), arrow::Type::INT64);
  EXPECT_EQ(ids(**batch), (std::vector<int64_t>{0, 1, 1}));
  // ValueOrDie aborts the whole test program if the key is missing.
  EXPECT_EQ((*batch)->schema()->metadata()->Get("knotwright.verb").ValueOrDie(), "cluster");
  EXPECT_EQ((*batch)->schema()->metadata()->Get("knotwright.algorithm").ValueOrDie(),
            "components");
}

TEST(ClusterFamilyTest, EmptySelections) {
  TempDir dir;
  // The nodes are written without specs, so none is a person() node. A label that selects nothing
  // and no label at all must both give a batch of zero rows, not an error.
  write_graph(dir.path(), 2, {{"R", 1, 2}});
  for (const std::optional<uint32_t> label :
       {std::optional<uint32_t>(kPerson), std::optional<uint32_t>()}) {
    for (const uint8_t algorithm : {kClusterLouvain, kClusterModularityOptimization,
                                    kClusterComponents, kClusterStronglyConnected,
                                    kClusterKCoreDecomposition}) {
      const auto batch = run_cluster(dir.path(), request_for(algorithm), label);
      ASSERT_TRUE(batch) << batch.error().to_string();
      EXPECT_EQ((*batch)->num_rows(), 0);
    }
  }
}

TEST(ClusterFamilyTest, FingerprintFollowsTheProjection) {
  TempDir dir;
  write_graph(dir.path(), 3, {{"R", 1, 2}, {"S", 2, 3}}, false, std::vector<NodeSpec>(3, person()));
  const exec::TopologyAdjacencySource source(dir.path(), false);
  const auto print = [&](uint8_t algorithm, bool directed, std::optional<std::string> via) {
    ClusterRequest request = request_for(algorithm);
    request.directed = directed;
    request.via = std::move(via);
    auto digest = fingerprint_cluster_projection(source, dir.path(), false, kPerson,
                                                 {"_untyped"}, request);
    // A failure is recorded here and the default digest returned, so the remaining members are
    // still checked.
    EXPECT_TRUE(digest) << digest.error().to_string();
    return digest.value_or(Sha256Digest{});
  };
  // Only the five direction-following members get an outgoing projection for directed runs.
  for (uint8_t index = 0; index < kClusterKCoreDecomposition; ++index) {
    // These two refuse a request without vector_property, and print sets none.
    if (index == kClusterHdbscan || index == kClusterKMeans) continue;
    // Written out by hand as a second source: a member that starts or stops following direction
    // has to be changed here as well.
    const bool follows = index == kClusterInfomap || index == kClusterLeadingEigenvector ||
                         index == kClusterWalktrap || index == kClusterComponents ||
                         index == kClusterStronglyConnected;
    EXPECT_EQ(cluster_member_honours_direction(index), follows) << int(index);
    EXPECT_EQ(print(index, true, {}) != print(index, false, {}), follows) << int(index);
  }
  // Restricting to R drops the S edge between nodes 2 and 3, so the projection and its digest must
  // change.
  EXPECT_NE(print(kClusterLouvain, false, {"R"}), print(kClusterLouvain, false, {}));
}

}  // namespace
}  // namespace kw::algorithms::cluster_family_test
