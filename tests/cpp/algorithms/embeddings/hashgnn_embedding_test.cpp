#include "algorithms/embeddings/hashgnn_embedding.h"

#include <functional>

#include <gtest/gtest.h>

#include "algorithms/embeddings/embedding_test_graph.h"

namespace kw::algorithms::hashgnn_embedding_test {
namespace {

using testing::projection_from_json;
using testing::read_embedding_reference;
using testing::small_uuid;
using testing::uuid_from_json;

HashGnnOptions options_of(const nlohmann::json& c) {
  HashGnnOptions o;
  o.dimensions = c["dimensions"];
  o.iterations = c["iterations"];
  o.embedding_density = c["density"];
  o.seed = c["seed"];
  o.heterogeneous = c.contains("node_types");
  return o;
}

TEST(HashGnnEmbeddingTest, MatchesReferenceBitForBit) {
  const auto reference = read_embedding_reference("hashgnn.json");
  for (const auto& c : reference["cases"]) {
    SCOPED_TRACE(c.dump().substr(0, 80));
    const auto projection = projection_from_json(reference["graphs"][c["graph"].get<std::string>()]);
    const HashGnnOptions options = options_of(c);
    HashGnnTypeLabels labels;
    if (options.heterogeneous) {
      for (size_t i = 0; i < projection.node_uuids.size(); ++i) {
        labels.nodes[projection.node_uuids[i]] = c["node_types"][i];
      }
      for (const auto& r : c["rel_types"]) labels.relationships[uuid_from_json(r[0])] = r[1];
    }
    AlgorithmExecutionContext context;
    EmbeddingBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
    auto rows = run_hashgnn(projection, options, budget, options.heterogeneous ? &labels : nullptr);
    ASSERT_TRUE(rows.has_value()) << rows.error().fmt();
    ASSERT_EQ(rows->size(), c["rows"].size());
    for (size_t i = 0; i < rows->size(); ++i) {
      EXPECT_EQ((*rows)[i].node_uuid, uuid_from_json(c["rows"][i]["uuid"]));
      EXPECT_EQ((*rows)[i].vector, c["rows"][i]["vector"].get<std::vector<float>>());
    }
  }
}

AlgorithmProjection two_nodes() {
  AlgorithmProjection p;
  p.nodes = {1, 2};
  p.node_uuids = {small_uuid(2), small_uuid(1)};
  ProjectedEdge e;
  e.edge_uuid = small_uuid(9, 0xEE);
  e.target = 1;
  p.entries = {e};
  p.offsets = {0, 1, 1};
  p.index_uuids();
  return p;
}

TEST(HashGnnEmbeddingTest, Refusals) {
  const std::string node1 = "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]";
  struct Case {
    std::string name;
    std::function<void(HashGnnOptions&, HashGnnTypeLabels&, bool&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"zero iterations", [](auto& o, auto&, bool&) { o.iterations = 0; },
       "hashgnn iterations must be greater than zero"},
      {"zero dimensions", [](auto& o, auto&, bool&) { o.dimensions = 0; o.iterations = 0; },
       "hashgnn dimensions must be greater than zero"},
      {"density", [](auto& o, auto&, bool&) { o.embedding_density = 2.0; },
       "hashgnn embedding_density must be finite and in (0, 1]"},
      {"memory before options",
       [](auto& o, auto&, bool&) { o.dimensions = 1ULL << 40; o.iterations = 0; },
       "embedding memory limit exceeded: observed 9620726743104, limit 1073741824"},
      {"homogeneous with tokens",
       [](auto&, auto& l, bool& use) { use = true; l.nodes[small_uuid(1)] = "integer:1"; },
       "homogeneous hashgnn does not accept type tokens"},
      {"homogeneous with empty maps", [](auto&, auto&, bool& use) { use = true; }, ""},
      {"heterogeneous without labels", [](auto& o, auto&, bool&) { o.heterogeneous = true; },
       "heterogeneous hashgnn is missing a node type for UUID [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 2]"},
      {"heterogeneous missing second node",
       [](auto& o, auto& l, bool& use) {
         o.heterogeneous = true;
         use = true;
         l.nodes[small_uuid(2)] = "string:1:a";
       },
       "heterogeneous hashgnn is missing a node type for UUID " + node1},
      {"heterogeneous missing relationship",
       [](auto& o, auto& l, bool& use) {
         o.heterogeneous = true;
         use = true;
         l.nodes[small_uuid(2)] = "string:1:a";
         l.nodes[small_uuid(1)] = "string:1:a";
       },
       "heterogeneous hashgnn is missing a relationship type for UUID [238, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 9]"},
  };
  const auto projection = two_nodes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HashGnnOptions o;
    o.dimensions = 8;
    HashGnnTypeLabels labels;
    bool use_labels = false;
    c.edit(o, labels, use_labels);
    AlgorithmExecutionContext context;
    EmbeddingBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
    auto rows = run_hashgnn(projection, o, budget, use_labels ? &labels : nullptr);
    if (c.message.empty()) {
      EXPECT_TRUE(rows.has_value());
    } else {
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().fmt(), c.message);
    }
  }
}

TEST(HashGnnEmbeddingTest, ActiveBitsAndIsolatedNodes) {
  EXPECT_EQ(hashgnn_active_bits(0.25, 256), 64u);
  EXPECT_EQ(hashgnn_active_bits(0.001, 8), 1u);
  EXPECT_EQ(hashgnn_active_bits(1.0, 8192), 8192u);
  auto projection = two_nodes();
  HashGnnOptions o;
  o.dimensions = 256;
  o.iterations = 3;
  AlgorithmExecutionContext context;
  EmbeddingBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  auto rows = run_hashgnn(projection, o, budget, nullptr);
  ASSERT_TRUE(rows.has_value());
  for (const auto& row : *rows) {
    const auto active = std::count(row.vector.begin(), row.vector.end(), 1.0f);
    // The isolated node (UUID ...1) keeps exactly k bits; the other at most k.
    if (row.node_uuid == small_uuid(1)) {
      EXPECT_EQ(active, 64);
    } else {
      EXPECT_LE(active, 64);
      EXPECT_GE(active, 1);
    }
  }
  // Another seed, other codes; the same seed, the same codes.
  AlgorithmExecutionContext c2;
  EmbeddingBudget b2(c2, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  auto again = run_hashgnn(projection, o, b2, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[0].vector, (*rows)[0].vector);
  o.seed = 1;
  AlgorithmExecutionContext c3;
  EmbeddingBudget b3(c3, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  auto other = run_hashgnn(projection, o, b3, nullptr);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)[0].vector, (*rows)[0].vector);
}

TEST(HashGnnEmbeddingTest, CancellationAndIterationLimit) {
  const auto projection = two_nodes();
  HashGnnOptions o;
  o.dimensions = 8;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  AlgorithmExecutionContext cancelled(AlgorithmLimits{}, flag);
  EmbeddingBudget budget(cancelled, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  EXPECT_EQ(run_hashgnn(projection, o, budget, nullptr).error().fmt(),
            "algorithm execution cancelled");
  AlgorithmLimits limits;
  limits.max_iterations = 1;
  AlgorithmExecutionContext limited(limits);
  EmbeddingBudget b2(limited, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  EXPECT_EQ(run_hashgnn(projection, o, b2, nullptr).error().fmt(),
            "algorithm iteration limit exceeded: observed 2, limit 1");
  // The estimate (n + e) * k^2 * iterations = 3 * 4 * 2 bounds the charges: a smaller limit
  // refuses the run before anything is charged, the estimate itself passes and charges less.
  AlgorithmExecutionContext plain;
  EmbeddingBudget small(plain, kEmbeddingMemoryLimit, 23);
  EXPECT_EQ(run_hashgnn(projection, o, small, nullptr).error().fmt(),
            "embedding work limit exceeded: observed 24, limit 23");
  EXPECT_EQ(small.work_used(), 0u);
  AlgorithmExecutionContext enough;
  EmbeddingBudget exact(enough, kEmbeddingMemoryLimit, 24);
  ASSERT_TRUE(run_hashgnn(projection, o, exact, nullptr).has_value());
  EXPECT_EQ(exact.work_used(), 16u);
}

}  // namespace
}  // namespace kw::algorithms::hashgnn_embedding_test
