/*
 * Checks that a projection's fingerprint depends on the graph it stands for and not on how that
 * graph was stored. Graphs are written to temporary directories, projected and digested through
 * fingerprint_hex, and the hex digests are compared with fixed values or with each other. The last
 * test skips storage and fills an AlgorithmProjection by hand, because it needs adjacency lists
 * whose two sides disagree.
 */
#include "algorithms/projection/projection_fingerprint.h"

#include <gtest/gtest.h>

#include "exec/adjacency/adjacency_construction.h"
#include "exec/graph_fixture.h"

namespace kw::algorithms::projection_fingerprint_test {
namespace {

using exec::testing::edge_uuid;
using exec::testing::EdgeSpec;
using exec::testing::node_uuid;
using exec::testing::TempDir;
using exec::testing::write_graph;
using storage::PropertyValue;

// A failure is recorded with EXPECT and gives an empty string, since ASSERT cannot be used in a
// function that returns a value. Two failed calls would compare equal, so a caller that tests for
// equality has to rule out an empty result first.
std::string fingerprint_hex(const std::filesystem::path& root, ProjectionDirection direction,
                            std::optional<std::string> weight = {}) {
  const exec::TopologyAdjacencySource source(root, false);
  ProjectionRequest request;
  request.direction = direction;
  request.weight_property = std::move(weight);
  const auto projection = build_algorithm_projection(source, root, false, request);
  EXPECT_TRUE(projection) << projection.error().to_string();
  if (!projection) return {};
  const auto digest = algorithm_projection_fingerprint(*projection);
  EXPECT_TRUE(digest) << digest.error().to_string();
  return digest ? digest_hex(*digest) : std::string();
}

storage::PropertyMap weighted(double w) {
  storage::PropertyMap m;
  m.emplace("w", PropertyValue::floating(w));
  return m;
}

// Nodes 1..3 and edges 1: 1->2 (w 1.5), 2: 2->3 (w 2.5), 3: 3->3 (w 1), written in the given
// order, so that surrogates and storage order follow it.
void write_ordered(const std::filesystem::path& root, const std::vector<uint8_t>& node_order,
                   const std::vector<int>& edge_order, double first_weight = 1.5) {
  struct Edge {
    uint8_t k, src, dst;
    double w;
  };
  const std::vector<Edge> edges = {{1, 1, 2, first_weight}, {2, 2, 3, 2.5}, {3, 3, 3, 1.0}};
  auto builder = storage::TopologyBuilder::open(root, false, 1700000000000000);
  ASSERT_TRUE(builder);
  for (uint8_t n : node_order) builder->add_topology_node_with_types(node_uuid(n), {});
  // edge_order holds zero-based indices into edges, while node_order holds node keys: {2, 0, 1}
  // writes edge 3, then edge 1, then edge 2.
  for (int i : edge_order) {
    const auto& e = edges[static_cast<size_t>(i)];
    ASSERT_TRUE(builder->add_topology_edge(edge_uuid(e.k), "R", node_uuid(e.src), node_uuid(e.dst)));
    ASSERT_TRUE(builder->add_edge_properties(edge_uuid(e.k), "R", weighted(e.w)));
  }
  ASSERT_TRUE(storage::flush_topology_builder(*builder));
}

TEST(ProjectionFingerprintTest, Goldens) {
  TempDir empty;
  write_graph(empty.path(), 0, {});
  // The expected digest is fixed text, so a change in what is hashed, or in which order, fails
  // here even when the comparisons between graphs still hold.
  EXPECT_EQ(fingerprint_hex(empty.path(), ProjectionDirection::kOutgoing),
            "dd58a391810521773c6376aff5897125a0516506b37643f6f263011058844a2b");
  TempDir loop;
  write_graph(loop.path(), 1, {{"R", 1, 1}});
  EXPECT_EQ(fingerprint_hex(loop.path(), ProjectionDirection::kOutgoing),
            "535e113d225e2f23ddebe39ca8adf8fc7ca9787920e5cf5e9cd0ba7a11eb4e26");
}

TEST(ProjectionFingerprintTest, IndependentOfSurrogatesAndStorageOrder) {
  TempDir a;
  TempDir b;
  TempDir c;
  TempDir d;
  write_ordered(a.path(), {1, 2, 3}, {0, 1, 2});
  write_ordered(b.path(), {3, 1, 2}, {2, 0, 1});
  // Same rows in the same order as a, but edge 1 weighs 1.25 instead of 1.5, so a differing digest
  // can come from the weight alone.
  write_ordered(c.path(), {1, 2, 3}, {0, 1, 2}, 1.25);
  for (const auto direction : {ProjectionDirection::kOutgoing, ProjectionDirection::kBoth}) {
    const auto base = fingerprint_hex(a.path(), direction, "w");
    ASSERT_FALSE(base.empty());
    EXPECT_EQ(fingerprint_hex(b.path(), direction, "w"), base);
    EXPECT_NE(fingerprint_hex(c.path(), direction, "w"), base);
    EXPECT_NE(fingerprint_hex(a.path(), direction), base);
  }
  EXPECT_NE(fingerprint_hex(a.path(), ProjectionDirection::kOutgoing, "w"),
            fingerprint_hex(a.path(), ProjectionDirection::kBoth, "w"));
  // Reversing one edge of a directed projection changes the digest.
  write_graph(d.path(), 2, {{"R", 2, 1}});
  TempDir e;
  write_graph(e.path(), 2, {{"R", 1, 2}});
  EXPECT_NE(fingerprint_hex(d.path(), ProjectionDirection::kOutgoing),
            fingerprint_hex(e.path(), ProjectionDirection::kOutgoing));
}

TEST(ProjectionFingerprintTest, InconsistentMirrorsAreRefused) {
  AlgorithmProjection p;
  p.nodes = {1, 2};
  p.node_uuids = {node_uuid(1), node_uuid(2)};
  p.directed = false;
  p.offsets = {0, 1, 2};
  // One edge listed from both ends: the offsets give entry 0 to position 0 and entry 1 to position
  // 1, and each entry targets the other position. The UUID and id agree, but the weights are 1.0
  // and 2.0.
  p.entries = {{edge_uuid(1), 1, 1, 1.0}, {edge_uuid(1), 1, 0, 2.0}};
  p.index_uuids();
  auto digest = algorithm_projection_fingerprint(p);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(),
            "algorithm projection edge 20000000-0000-0000-0000-000000000001 has inconsistent "
            "adjacency identity");
  p.entries[1].weight = 1.0;
  EXPECT_TRUE(algorithm_projection_fingerprint(p));
  p.entries.pop_back();
  // Position 1 now owns the empty range from 1 to 1, so the edge is listed from position 0 alone.
  p.offsets = {0, 1, 1};
  digest = algorithm_projection_fingerprint(p);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(),
            "undirected algorithm projection edge is missing its mirrored adjacency");
}

}  // namespace
}  // namespace kw::algorithms::projection_fingerprint_test
