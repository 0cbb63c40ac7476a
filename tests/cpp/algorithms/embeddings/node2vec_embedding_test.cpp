#include <functional>

#include <gtest/gtest.h>

#include "algorithms/embeddings/embedding_test_graph.h"
#include "algorithms/embeddings/node2vec_training.h"

namespace kw::algorithms::node2vec_embedding_test {
namespace {

using testing::projection_from_json;
using testing::read_embedding_reference;
using testing::small_uuid;
using testing::uuid_from_json;

Node2VecOptions options_of(const nlohmann::json& j) {
  Node2VecOptions o;
  o.dimensions = j["dimensions"];
  o.walk_length = j["walk_length"];
  o.walks_per_node = j["walks_per_node"];
  o.p = j["p"];
  o.q = j["q"];
  o.window_size = j["window_size"];
  o.negative_samples = j["negative_samples"];
  o.epochs = j["epochs"];
  o.learning_rate = j["learning_rate"];
  o.seed = j["seed"];
  return o;
}

// Walks are exact everywhere; the vectors are bit-exact against the reference computed with
// the same libm (glibc's expf and pow), the library the reference file names.
TEST(Node2VecEmbeddingTest, WalksAndVectorsMatchReference) {
  const auto reference = read_embedding_reference("node2vec.json");
  for (const auto& c : reference["cases"]) {
    SCOPED_TRACE(c["graph"].get<std::string>() + " seed " + c["options"]["seed"].dump());
    const auto projection =
        projection_from_json(reference["graphs"][c["graph"].get<std::string>()]);
    const Node2VecOptions o = options_of(c["options"]);
    AlgorithmExecutionContext context;
    EmbeddingBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
    const auto vocabulary = node2vec_vocabulary(projection);
    auto walks = generate_node2vec_walks(projection, vocabulary, o, budget);
    ASSERT_TRUE(walks.has_value()) << walks.error().fmt();
    ASSERT_EQ(walks->walk_count(), c["walks"].size());
    for (uint64_t i = 0; i < walks->walk_count(); ++i) {
      std::vector<UuidBytes> got;
      for (uint64_t t = walks->offsets[i]; t < walks->offsets[i + 1]; ++t) {
        got.push_back(projection.node_uuids[vocabulary.positions[walks->tokens[t]]]);
      }
      std::vector<UuidBytes> want;
      for (const auto& u : c["walks"][i]) want.push_back(uuid_from_json(u));
      EXPECT_EQ(got, want) << "walk " << i;
    }
    AlgorithmExecutionContext context2;
    EmbeddingBudget budget2(context2, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
    auto rows = run_node2vec(projection, o, budget2);
    ASSERT_TRUE(rows.has_value()) << rows.error().fmt();
    ASSERT_EQ(rows->size(), c["rows"].size());
    for (size_t i = 0; i < rows->size(); ++i) {
      EXPECT_EQ((*rows)[i].node_uuid, uuid_from_json(c["rows"][i]["uuid"]));
      EXPECT_EQ((*rows)[i].vector, c["rows"][i]["vector"].get<std::vector<float>>()) << i;
    }
  }
}

// a -> b; b -> a (w 1), b -> c (w 1, c -> a exists), b -> d (w 1, d has no edge to a).
AlgorithmProjection biased_graph(double weight_to_d) {
  AlgorithmProjection p;
  p.nodes = {1, 2, 3, 4};
  p.node_uuids = {small_uuid(1), small_uuid(2), small_uuid(3), small_uuid(4)};
  const auto edge = [](uint8_t id, uint64_t target, double w) {
    ProjectedEdge e;
    e.edge_uuid = small_uuid(id, 0xEE);
    e.target = target;
    e.weight = w;
    return e;
  };
  p.entries = {edge(1, 1, 1.0), edge(2, 0, 1.0), edge(3, 2, 1.0), edge(4, 3, weight_to_d),
               edge(5, 0, 1.0)};
  p.offsets = {0, 1, 4, 5, 5};
  p.index_uuids();
  return p;
}

TEST(Node2VecEmbeddingTest, TransitionMasses) {
  const auto p = biased_graph(1.0);
  Node2VecOptions o;
  o.p = 2.0;
  o.q = 0.5;
  struct Case {
    std::optional<uint64_t> previous;
    size_t entry;
    double mass;
  };
  const Case cases[] = {
      {0, 1, 0.5},             // back to a: 1/p
      {0, 2, 1.0},             // c lists a: 1
      {0, 3, 2.0},             // d does not: 1/q
      {std::nullopt, 3, 1.0},  // first step: 1
  };
  for (const auto& c : cases) {
    auto mass = node2vec_transition_mass(p, c.previous, p.entries[c.entry], o);
    ASSERT_TRUE(mass.has_value());
    EXPECT_EQ(*mass, c.mass);
  }
  auto bad = biased_graph(-1.0);
  EXPECT_EQ(node2vec_transition_mass(bad, 0, bad.entries[3], o).error().fmt(),
            "node2vec edge weight must be finite and non-negative");
  auto huge = biased_graph(1.7e308);
  EXPECT_EQ(node2vec_transition_mass(huge, 0, huge.entries[3], o).error().fmt(),
            "node2vec transition mass must be finite");
  // -0.0 counts as zero, not as negative.
  auto zero = biased_graph(-0.0);
  EXPECT_TRUE(node2vec_transition_mass(zero, 0, zero.entries[3], o).has_value());
}

TEST(Node2VecEmbeddingTest, IsolatedNodesAndCharges) {
  AlgorithmProjection p;
  p.nodes = {1};
  p.node_uuids = {small_uuid(1)};
  p.offsets = {0, 0};
  p.index_uuids();
  Node2VecOptions o;
  o.dimensions = 4;
  o.walks_per_node = 3;
  AlgorithmExecutionContext context;
  EmbeddingBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  const auto vocabulary = node2vec_vocabulary(p);
  auto walks = generate_node2vec_walks(p, vocabulary, o, budget);
  ASSERT_TRUE(walks.has_value());
  EXPECT_EQ(walks->offsets, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(walks->counts, (std::vector<uint64_t>{3}));
  // One unit per walk and one per step attempt.
  EXPECT_EQ(budget.work_used(), 6u);
  // The node keeps its seeded initial vector: no pair trains it.
  auto rows = run_node2vec(p, o, budget);
  ASSERT_TRUE(rows.has_value());
  for (float x : (*rows)[0].vector) {
    EXPECT_GE(x, -0.125f);
    EXPECT_LT(x, 0.125f);
  }
}

TEST(Node2VecEmbeddingTest, RefusalsAndDeterminism) {
  const auto p = biased_graph(1.0);
  Node2VecOptions o;
  o.dimensions = 8;
  o.walk_length = 4;
  o.walks_per_node = 2;
  const auto run = [&](const Node2VecOptions& options, uint64_t work_limit = kEmbeddingWorkLimit,
                       bool cancelled = false) {
    AlgorithmExecutionContext context(AlgorithmLimits{},
                                      std::make_shared<std::atomic<bool>>(cancelled));
    EmbeddingBudget budget(context, kEmbeddingMemoryLimit, work_limit);
    return run_node2vec(p, options, budget);
  };
  auto first = run(o);
  auto second = run(o);
  ASSERT_TRUE(first && second);
  for (size_t i = 0; i < first->size(); ++i) EXPECT_EQ((*first)[i].vector, (*second)[i].vector);
  Node2VecOptions other = o;
  other.seed = 1;
  EXPECT_NE((*run(other))[0].vector, (*first)[0].vector);
  EXPECT_EQ(run(o, kEmbeddingWorkLimit, true).error().fmt(), "algorithm execution cancelled");
  EXPECT_EQ(run(o, 1).error().fmt(), "embedding work limit exceeded: observed 2, limit 1");
  Node2VecOptions wild = o;
  wild.learning_rate = 1e30;
  EXPECT_EQ(run(wild).error().fmt(), "node2vec training produced a non-finite embedding");
}

}  // namespace
}  // namespace kw::algorithms::node2vec_embedding_test
