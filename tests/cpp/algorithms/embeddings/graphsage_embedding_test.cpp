#include <cmath>
#include <functional>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "algorithms/embeddings/embedding_frame.h"
#include "algorithms/embeddings/embedding_test_graph.h"
#include "algorithms/embeddings/graphsage_model.h"

namespace kw::algorithms::graphsage_embedding_test {
namespace {

using testing::read_embedding_reference;
using testing::small_uuid;
using testing::uuid_from_json;

GraphSageOptions small_options() {
  GraphSageOptions o;
  o.feature_properties = {"f"};
  o.dimensions = 4;
  o.hidden_dimensions = 3;
  o.sample_sizes = {2, 2};
  o.negative_samples = 2;
  o.learning_rate = 0.01;
  return o;
}

// A path 1 - 2 - 3 plus an isolated node 4, and parallel edges 1 = 2.
GraphSageGraph small_graph() {
  std::vector<GraphSageNode> nodes = {{{1.0, 0.0}, small_uuid(3)},
                                      {{0.0, 1.0}, small_uuid(1)},
                                      {{0.5, 0.5}, small_uuid(2)},
                                      {{-1.0, 2.0}, small_uuid(4)}};
  std::vector<GraphSageEdge> edges = {{small_uuid(9, 0xEE), small_uuid(2), small_uuid(3)},
                                      {small_uuid(7, 0xEE), small_uuid(1), small_uuid(2)},
                                      {small_uuid(8, 0xEE), small_uuid(2), small_uuid(1)},
                                      {small_uuid(6, 0xEE), small_uuid(4), small_uuid(4)}};
  return *prepare_graphsage_graph(std::move(nodes), std::move(edges));
}

// Bit-exact against the pure-Python reference run with the same libm (glibc's exp and pow).
TEST(GraphSageEmbeddingTest, MatchesReference) {
  const auto reference = read_embedding_reference("graphsage.json");
  for (const auto& c : reference["cases"]) {
    SCOPED_TRACE(c["options"].dump());
    std::vector<GraphSageNode> nodes;
    for (const auto& n : reference["nodes"]) {
      nodes.push_back({n[0].get<std::vector<double>>(), uuid_from_json(n[1])});
    }
    std::vector<GraphSageEdge> edges;
    for (const auto& e : reference["edges"]) {
      edges.push_back({uuid_from_json(e[0]), uuid_from_json(e[1]), uuid_from_json(e[2])});
    }
    auto graph = prepare_graphsage_graph(nodes, edges);
    ASSERT_TRUE(graph.has_value());
    const auto& j = c["options"];
    GraphSageOptions o;
    o.feature_properties = {"f"};
    o.layers = j["layers"];
    o.sample_sizes = j["sample_sizes"].get<std::vector<uint64_t>>();
    o.dimensions = j["dimensions"];
    o.hidden_dimensions = j["hidden_dimensions"];
    o.epochs = j["epochs"];
    o.negative_samples = j["negative_samples"];
    o.learning_rate = j["learning_rate"];
    o.seed = j["seed"];
    for (bool cache : {true, false}) {
      AlgorithmExecutionContext context;
      EmbeddingBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
      auto rows = run_graphsage(*graph, o, budget, {cache});
      ASSERT_TRUE(rows.has_value()) << rows.error().fmt();
      ASSERT_EQ(rows->size(), c["rows"].size());
      for (size_t i = 0; i < rows->size(); ++i) {
        EXPECT_EQ((*rows)[i].node_uuid, uuid_from_json(c["rows"][i]["uuid"]));
        EXPECT_EQ((*rows)[i].vector, c["rows"][i]["vector"].get<std::vector<float>>()) << i;
      }
    }
  }
}

TEST(GraphSageEmbeddingTest, PreparedGraphOrder) {
  const auto graph = small_graph();
  ASSERT_EQ(graph.nodes.size(), 4u);
  EXPECT_EQ(graph.nodes[0].uuid, small_uuid(1));
  EXPECT_EQ(graph.feature_width, 2u);
  // Node 1: two parallel entries to node 2 by edge UUID; node 4: the self-loop adds nothing.
  ASSERT_EQ(graph.neighbors[0].size(), 2u);
  EXPECT_EQ(graph.neighbors[0][0].edge_uuid, small_uuid(7, 0xEE));
  EXPECT_EQ(graph.neighbors[0][1].edge_uuid, small_uuid(8, 0xEE));
  EXPECT_EQ(graph.neighbors[1].size(), 3u);
  EXPECT_EQ(graph.neighbors[1][2].neighbor, 2u);
  EXPECT_TRUE(graph.neighbors[3].empty());
}

TEST(GraphSageEmbeddingTest, PreparationRefusals) {
  struct Case {
    std::string name;
    std::vector<GraphSageNode> nodes;
    std::vector<GraphSageEdge> edges;
    std::string message;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"no nodes", {}, {}, "graphsage training is undefined because the projection produces no positive pair"},
      {"duplicate node", {{{1.0}, small_uuid(1)}, {{1.0}, small_uuid(1)}}, {},
       "graphsage contains duplicate node UUID"},
      {"empty features", {{{}, small_uuid(1)}}, {},
       "graphsage requires a non-empty numeric feature vector"},
      {"shape", {{{1.0}, small_uuid(1)}, {{1.0, 2.0}, small_uuid(2)}}, {},
       "graphsage feature vectors have inconsistent shape"},
      {"nan", {{{1.0}, small_uuid(1)}, {{nan}, small_uuid(2)}}, {},
       "graphsage features must be finite"},
      {"duplicate edge", {{{1.0}, small_uuid(1)}, {{1.0}, small_uuid(2)}},
       {{small_uuid(5), small_uuid(1), small_uuid(2)}, {small_uuid(5), small_uuid(2), small_uuid(1)}},
       "graphsage contains duplicate edge UUID"},
      {"endpoint", {{{1.0}, small_uuid(1)}}, {{small_uuid(5), small_uuid(1), small_uuid(2)}},
       "graphsage edge endpoint is not selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = prepare_graphsage_graph(c.nodes, c.edges);
    ASSERT_FALSE(graph.has_value());
    EXPECT_EQ(graph.error().fmt(), c.message);
  }
}

TEST(GraphSageEmbeddingTest, OptionChecksInOrder) {
  struct Case {
    std::function<void(GraphSageOptions&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& o) { o.layers = 0; o.dimensions = 5000; },
       "graphsage dimensions, layers, epochs, and sample counts must be positive"},
      {[](auto& o) { o.dimensions = 4097; }, "graphsage dimensions exceed the version-one maximum"},
      {[](auto& o) { o.layers = 3; }, "graphsage sample_sizes length must equal layers"},
      {[](auto& o) { o.sample_sizes = {0, 1}; }, "graphsage fanout must be positive"},
      {[](auto& o) { o.feature_properties.clear(); }, "graphsage requires explicit feature_properties"},
      {[](auto& o) { o.learning_rate = -0.0; }, "graphsage learning_rate must be finite and positive"},
      {[](auto& o) { o.learning_rate = 5e-324; }, ""},
  };
  for (const auto& c : cases) {
    auto o = small_options();
    c.edit(o);
    auto ok = check_graphsage_options(o);
    if (c.message.empty()) {
      EXPECT_TRUE(ok.has_value());
    } else {
      ASSERT_FALSE(ok.has_value());
      EXPECT_EQ(ok.error().fmt(), c.message);
    }
  }
}

TEST(GraphSageEmbeddingTest, TreesSampleWithAndWithoutReplacement) {
  const auto graph = small_graph();
  auto o = small_options();
  o.sample_sizes = {5, 1};
  AlgorithmExecutionContext context;
  EmbeddingBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  // Node 2 has 3 neighbours, fewer than 5: 5 children drawn with replacement.
  auto tree = build_computation_tree(graph, 1, o, 0, 0, graphsage_role_key("center"), budget);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ((*tree)[0].children.size(), 5u);
  EXPECT_EQ((*tree)[0].key.size(), 15u);
  EXPECT_EQ((*tree)[(*tree)[0].children[0]].key.size(), 15u + 42u);
  // Isolated root: one node.
  auto lone = build_computation_tree(graph, 3, o, 0, 0, graphsage_role_key("center"), budget);
  ASSERT_TRUE(lone.has_value());
  EXPECT_EQ(lone->size(), 1u);
  // With the fanout equal to the degree every neighbour entry is taken once.
  o.sample_sizes = {3, 1};
  auto all = build_computation_tree(graph, 1, o, 0, 0, graphsage_role_key("center"), budget);
  ASSERT_TRUE(all.has_value());
  std::vector<uint64_t> picked;
  for (uint32_t c : (*all)[0].children) picked.push_back((*all)[c].node);
  std::sort(picked.begin(), picked.end());
  EXPECT_EQ(picked, (std::vector<uint64_t>{0, 0, 2}));
  auto other_pair = build_computation_tree(graph, 1, o, 0, 1, graphsage_role_key("center"), budget);
  ASSERT_TRUE(other_pair.has_value());
  EXPECT_EQ(graphsage_negative_key(0).size(), 34u);
}

TEST(GraphSageEmbeddingTest, RunIsDeterministicAndCacheChangesNothing) {
  const auto graph = small_graph();
  const auto run = [&](const GraphSageOptions& o, bool cache) {
    AlgorithmExecutionContext context;
    EmbeddingBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
    auto rows = run_graphsage(graph, o, budget, {cache});
    EXPECT_TRUE(rows.has_value()) << rows.error().fmt();
    return std::make_pair(*rows, budget.work_used());
  };
  auto o = small_options();
  o.epochs = 2;
  const auto [first, work] = run(o, true);
  ASSERT_EQ(first.size(), 4u);
  for (const auto& row : first) {
    ASSERT_EQ(row.vector.size(), 4u);
    double q = 0.0;
    for (float v : row.vector) {
      EXPECT_GE(v, 0.0f);
      q += static_cast<double>(v) * v;
    }
    EXPECT_TRUE(q == 0.0 || std::abs(q - 1.0) < 1e-5);
  }
  EXPECT_EQ(run(o, true).first[2].vector, first[2].vector);
  auto reseeded = o;
  reseeded.seed = 5;
  EXPECT_NE(run(reseeded, true).first[2].vector, first[2].vector);
  // Deep trees of fanout 1: the same bytes and the same work with the cache off.
  auto deep = small_options();
  deep.layers = 6;
  deep.sample_sizes.assign(6, 1);
  deep.negative_samples = 1;
  const auto [cached, cached_work] = run(deep, true);
  const auto [plain, plain_work] = run(deep, false);
  EXPECT_EQ(cached_work, plain_work);
  for (size_t i = 0; i < cached.size(); ++i) EXPECT_EQ(cached[i].vector, plain[i].vector);
}

TEST(GraphSageEmbeddingTest, RunRefusals) {
  std::vector<GraphSageNode> lonely = {{{1.0}, small_uuid(1)}, {{2.0}, small_uuid(2)}};
  const auto isolated = *prepare_graphsage_graph(lonely, {});
  AlgorithmExecutionContext context;
  EmbeddingBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  auto o = small_options();
  EXPECT_EQ(run_graphsage(isolated, o, budget).error().fmt(),
            "graphsage training is undefined because the projection produces no positive pair");
  // 50 walks of one attempt per node.
  EXPECT_EQ(budget.work_used(), 100u);
  AlgorithmLimits limits;
  limits.max_iterations = 1;
  AlgorithmExecutionContext limited(limits);
  EmbeddingBudget b2(limited, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  o.epochs = 2;
  EXPECT_EQ(run_graphsage(small_graph(), o, b2).error().fmt(),
            "algorithm iteration limit exceeded: observed 2, limit 1");
  // Memory and work are refused before any weight is drawn or any work charged.
  AlgorithmExecutionContext c3;
  EmbeddingBudget tight(c3, 1000, kEmbeddingWorkLimit);
  o.epochs = 1;
  const std::string memory = run_graphsage(small_graph(), o, tight).error().fmt();
  EXPECT_EQ(memory.rfind("embedding memory limit exceeded: observed ", 0), 0u) << memory;
  EmbeddingBudget slow(c3, kEmbeddingMemoryLimit, 1000);
  const std::string work = run_graphsage(small_graph(), o, slow).error().fmt();
  EXPECT_EQ(work.rfind("embedding work limit exceeded: observed ", 0), 0u) << work;
  EXPECT_EQ(slow.work_used(), 0u);
}

TEST(GraphSageEmbeddingTest, BackwardCallsBoundTheWork) {
  struct Case {
    std::vector<uint64_t> sizes;
    std::optional<uint64_t> calls;
  };
  const std::vector<Case> cases = {
      {{}, 1},
      {{1}, 3},
      {{25, 10}, 328},
      {std::vector<uint64_t>(40, 1), (uint64_t{1} << 41) - 1},
      {std::vector<uint64_t>(64, 1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(graphsage_backward_calls(c.sizes), c.calls);
}

TEST(GraphSageEmbeddingTest, FrameFeatureChecks) {
  struct Case {
    std::string name;
    std::vector<std::vector<double>> features;
    std::string message;
    KwError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"missing rows", {}, "graphsage selected node has no resolved feature vector",
       KwError::Kind::kValidation},
      {"empty", {{}, {}}, "graphsage requires a non-empty numeric feature vector",
       KwError::Kind::kValidation},
      {"3 then 4", {{1, 2, 3}, {1, 2, 3, 4}}, "graphsage feature vectors have inconsistent shape",
       KwError::Kind::kValidation},
      {"nan", {{1}, {std::nan("")}}, "graphsage features must be finite",
       KwError::Kind::kValidation},
      {"no pair", {{1}, {2}},
       "graphsage training is undefined because the projection produces no positive pair",
       KwError::Kind::kExecution},
  };
  AlgorithmProjection p;
  p.nodes = {1, 2};
  p.node_uuids = {small_uuid(1), small_uuid(2)};
  p.offsets = {0, 0, 0};
  p.index_uuids();
  EmbeddingRequest r;
  r.algorithm = kGraphSageIndex;
  r.directed = false;
  r.options = small_options();
  const auto request = *validate_embedding_options(r);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.features = c.features;
    AlgorithmExecutionContext context;
    auto result = execute_embedding(p, request, {}, context, kEmbeddingMemoryLimit,
                                    kEmbeddingWorkLimit, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().kind(), c.kind);
  }
  // An empty selection needs no feature and yields an empty table.
  AlgorithmProjection empty;
  empty.offsets = {0};
  AlgorithmExecutionContext context;
  auto result = execute_embedding(empty, request, {}, context, kEmbeddingMemoryLimit,
                                  kEmbeddingWorkLimit, nullptr);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->table->num_rows(), 0);
}

}  // namespace
}  // namespace kw::algorithms::graphsage_embedding_test
