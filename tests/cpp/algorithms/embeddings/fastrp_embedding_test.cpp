/*
 * Runs FastRP on small projections and compares the vectors with reference results, then covers
 * refused input and the accounting of work. Projections come either from the reference file or
 * from a two-node helper whose weight and edges can be varied. Each run charges its work to a
 * budget, and ends in one row per node or in a single error. Options, features and edge weights
 * are all checked through the message of that error.
 */
#include "algorithms/embeddings/fastrp_embedding.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "algorithms/embeddings/embedding_test_graph.h"

namespace kw::algorithms::fastrp_embedding_test {
namespace {

using testing::projection_from_json;
using testing::read_embedding_reference;
using testing::small_uuid;
using testing::uuid_from_json;

// Every call gets its own context and budget, so charges from one run never count against the
// next. Only the work limit can be varied.
std::expected<std::vector<EmbeddingRow>, FastRpError> run(const AlgorithmProjection& p,
                                                          const FastRpOptions& o,
                                                          uint64_t work_limit = kEmbeddingWorkLimit) {
  AlgorithmExecutionContext context;
  EmbeddingBudget budget(context, kEmbeddingMemoryLimit, work_limit);
  return run_fastrp(p, o, budget);
}

TEST(FastRpEmbeddingTest, MatchesReferenceBitForBit) {
  const auto reference = read_embedding_reference("fastrp.json");
  for (const auto& c : reference["cases"]) {
    SCOPED_TRACE(c.dump().substr(0, 100));
    // A new projection is built for each case because features may be added to it below; sharing
    // one would carry them into later cases.
    auto projection = projection_from_json(reference["graphs"][c["graph"].get<std::string>()]);
    FastRpOptions o;
    o.dimensions = c["dimensions"];
    o.iteration_weights = c["weights"].get<std::vector<double>>();
    o.seed = c["seed"];
    if (c.contains("features")) {
      o.feature_properties = c["names"].get<std::vector<std::string>>();
      o.feature_weight = c["feature_weight"];
      projection.features = c["features"].get<std::vector<std::vector<double>>>();
    }
    auto rows = run(projection, o);
    ASSERT_TRUE(rows.has_value()) << rows.error().fmt();
    ASSERT_EQ(rows->size(), c["rows"].size());
    for (size_t i = 0; i < rows->size(); ++i) {
      EXPECT_EQ((*rows)[i].node_uuid, uuid_from_json(c["rows"][i]["uuid"]));
      // The reference numbers are read as floats and compared without tolerance, so even a change
      // in the order of additions can fail here.
      EXPECT_EQ((*rows)[i].vector, c["rows"][i]["vector"].get<std::vector<float>>()) << i;
    }
  }
}

// Builds two nodes with one edge from position 0 to position 1, plus the reverse edge unless an
// isolate is wanted. The entries of node i run from offsets[i] up to offsets[i + 1], so {0, 1, 1}
// gives the second node no outgoing edge and {0, 1, 2} gives each node one. The UUID index is
// built last, once the nodes are in place.
AlgorithmProjection chain(double weight, bool with_isolate) {
  AlgorithmProjection p;
  p.nodes = {1, 2};
  p.node_uuids = {small_uuid(1), small_uuid(2)};
  ProjectedEdge e;
  e.edge_uuid = small_uuid(7, 0xEE);
  e.target = 1;
  e.weight = weight;
  p.entries = {e};
  p.offsets = {0, 1, 1};
  if (!with_isolate) {
    ProjectedEdge back = e;
    back.edge_uuid = small_uuid(8, 0xEE);
    back.target = 0;
    p.entries.push_back(back);
    p.offsets = {0, 1, 2};
  }
  p.index_uuids();
  return p;
}

TEST(FastRpEmbeddingTest, Refusals) {
  struct Case {
    std::string name;
    AlgorithmProjection projection;
    std::function<void(FastRpOptions&)> edit;
    std::string message;
  };
  AlgorithmProjection no_edges = chain(1.0, true);
  no_edges.entries.clear();
  // Offsets need one more item than there are nodes, so they are zeroed rather than cleared along
  // with the entries.
  no_edges.offsets = {0, 0, 0};
  // Two weights of 1.7e308 are finite alone, but their sum exceeds the largest double, about
  // 1.8e308, and gets the same message as a bad weight. A negative beta would raise the isolate's
  // zero strength to a negative power. Beta zero needs no strength at all, so a graph without
  // edges passes. An iteration weight of 1e300 fits a double but not a float, so it fails only on
  // the result.
  const std::vector<Case> cases = {
      {"negative weight", chain(-1.0, true), [](auto&) {},
       "fastrp edge weight must be finite and non-negative"},
      {"nan weight", chain(std::nan(""), false), [](auto&) {},
       "fastrp edge weight must be finite and non-negative"},
      {"total strength overflows", chain(1.7e308, false), [](auto&) {},
       "fastrp edge weight must be finite and non-negative"},
      {"negative beta with isolate", chain(1.0, true),
       [](auto& o) { o.normalization_strength = -0.5; },
       "fastrp normalization is undefined for an isolate when beta is negative"},
      {"positive beta without edges", no_edges, [](auto& o) { o.normalization_strength = 0.5; },
       "fastrp total outgoing strength must be positive when beta is nonzero"},
      {"zero beta without edges", no_edges, [](auto&) {}, ""},
      {"missing features", chain(1.0, false),
       [](auto& o) { o.feature_properties = {"a"}; },
       "fastrp feature values must be finite and match the ordered feature properties"},
      {"huge weight overflows float", chain(1.0, false),
       [](auto& o) { o.iteration_weights = {1e300}; }, "fastrp produced a non-finite embedding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FastRpOptions o;
    o.dimensions = 16;
    c.edit(o);
    auto rows = run(c.projection, o);
    if (c.message.empty()) {
      EXPECT_TRUE(rows.has_value()) << rows.error().fmt();
    } else {
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().fmt(), c.message);
    }
  }
}

TEST(FastRpEmbeddingTest, SparseSignAndCharges) {
  // n = 16: scale 4, +-2 with probability 1/8 each.
  EXPECT_EQ(fastrp_sparse_sign(0.0, 4.0), 2.0);
  // The borders belong to the upper interval: 1/8 already gives 0 and 7/8 already gives -2. At
  // scale 1 the zero interval vanishes, so 0.5 goes straight to -1.
  EXPECT_EQ(fastrp_sparse_sign(0.125, 4.0), 0.0);
  EXPECT_EQ(fastrp_sparse_sign(0.875, 4.0), -2.0);
  EXPECT_EQ(fastrp_sparse_sign(0.5, 1.0), -1.0);
  // Charges: n*D + I*n*D + (I-1)*entries*D = 2*4 + 3*2*4 + 2*2*4 = 48.
  FastRpOptions o;
  o.dimensions = 4;
  AlgorithmExecutionContext context;
  // Created here instead of through the helper, because the work used is read from it after the
  // run.
  EmbeddingBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  ASSERT_TRUE(run_fastrp(chain(1.0, false), o, budget).has_value());
  EXPECT_EQ(budget.work_used(), 48u);
  // One unit less than the 48 needed is enough for refusal, and the error reports the full amount.
  auto refused = run(chain(1.0, false), o, 47);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().fmt(), "embedding work limit exceeded: observed 48, limit 47");
}

}  // namespace
}  // namespace kw::algorithms::fastrp_embedding_test
