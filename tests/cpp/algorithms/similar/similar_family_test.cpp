/*
 * Runs similarity requests end to end over small graphs written to a temporary directory, and
 * checks both the refusals and the rows returned. write_people stores one vector per node,
 * request_of fills in a request, and run opens the stored graph and hands both to
 * run_similar_family. The graph must be on disk before run is called, since the source is built
 * from its path. Refusals are compared by their full message, and results by their node pairs in
 * row order, so a change in wording or in ranking shows up here.
 */
#include "algorithms/similar/similar_family.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "algorithms/similar/similar_implementations.h"
#include "exec/adjacency/adjacency_construction.h"
#include "exec/graph_fixture.h"

namespace kw::algorithms::similar_family_test {
namespace {

using exec::testing::EdgeSpec;
using exec::testing::NodeSpec;
using exec::testing::TempDir;
using exec::testing::write_graph;
using storage::PropertyValue;

// Both sides use this label: write_people puts it on every node and run selects by it unless told
// otherwise.
constexpr uint32_t kPerson = 0x80000001u;

PropertyValue floats(std::vector<double> values) {
  std::vector<PropertyValue> items;
  for (double v : values) items.push_back(PropertyValue::floating(v));
  return PropertyValue::list(std::move(items));
}

// Nodes 1..n labelled Person with property "emb" = vectors[i], edges as given.
void write_people(const std::filesystem::path& root, const std::vector<std::vector<double>>& vectors,
                  const std::vector<EdgeSpec>& edges) {
  std::vector<NodeSpec> specs;
  for (const auto& v : vectors) {
    NodeSpec spec{{kPerson}, {}, std::nullopt};
    spec.properties.emplace("emb", floats(v));
    // Position decides identity: the vector at index 0 belongs to node 1, and the edges refer to
    // nodes by those numbers.
    specs.push_back(std::move(spec));
  }
  // The node count is narrowed to eight bits, so a graph written here can have at most 255 nodes.
  write_graph(root, static_cast<uint8_t>(vectors.size()), edges, false, specs);
}

Result<std::shared_ptr<arrow::RecordBatch>> run(const std::filesystem::path& root,
                                                const SimilarRequest& request,
                                                std::optional<uint32_t> label = kPerson) {
  // The adjacency and the source are given the same root, so relationships and vectors come from
  // one stored graph.
  const exec::TopologyAdjacencySource adjacency(root, false);
  const SimilarSource source{adjacency, root, false, label, {"_untyped"}};
  return run_similar_family(source, request);
}

SimilarRequest request_of(uint8_t algorithm, std::optional<std::string> vector_property,
                          std::optional<std::string> via, uint64_t k = 10) {
  SimilarRequest r;
  r.algorithm = algorithm;
  r.vector_property = std::move(vector_property);
  r.via = std::move(via);
  r.k = k;
  return r;
}

// Each check in the order the entry makes them: the first failing one answers.
TEST(SimilarFamilyTest, RequestChecksInOrder) {
  TempDir dir;
  // Node 2 has a zero vector on purpose. The knn rows with a faulty request must still answer with
  // the request's message, which shows that those checks come before the norms are looked at; only
  // the last case gets as far as the norm.
  write_people(dir.path(), {{1, 0}, {0, 0}}, {{"R", 1, 2}});
  struct Case {
    std::string name;
    SimilarRequest request;
    std::string message;
    // No case below overrides this, so every refusal is expected to be a validation error, the
    // zero norm included.
    KwError::Kind kind = KwError::Kind::kValidation;
  };
  // The first case breaks two rules at once, a malformed property and a via that knn refuses; the
  // property must win. Reordering the checks would change which message comes back.
  const std::vector<Case> cases = {
      {"property with a leading blank, knn with via", request_of(kKnnIndex, " emb", "R"),
       "invalid similar vector property \" emb\""},
      {"property with a control character", request_of(kKnnIndex, "e\nb", std::nullopt),
       "invalid similar vector property \"e\\nb\""},
      {"node_similarity refuses a property", request_of(kNodeSimilarityIndex, "emb", std::nullopt),
       "similar.node_similarity does not accept vector_property"},
      {"filtered_node_similarity refuses a property",
       request_of(kFilteredNodeSimilarityIndex, "emb", std::nullopt),
       "similar.filtered_node_similarity does not accept vector_property"},
      {"knn refuses via", request_of(kKnnIndex, "emb", "R"), "similar.knn does not accept via"},
      {"cosine refuses via", request_of(kCosineIndex, "emb", "*"),
       "similar.cosine does not accept via"},
      {"filtered_knn needs a property", request_of(kFilteredKnnIndex, std::nullopt, "R"),
       "similar.filtered_knn requires vector_property"},
      {"empty via", request_of(kNodeSimilarityIndex, std::nullopt, ""),
       "invalid similar relationship selector \"\""},
      {"via with a leading blank", request_of(kFilteredKnnIndex, "emb", " R"),
       "invalid similar relationship selector \" R\""},
      {"k zero after the selector", request_of(kNodeSimilarityIndex, std::nullopt, "R", 0),
       "similar k must be positive"},
      {"zero norm", request_of(kKnnIndex, "emb", std::nullopt),
       "similar.knn vector property \"emb\" has zero norm"},
  };
  for (const auto& c : cases) {
    const auto result = run(dir.path(), c.request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    // The descriptor form makes the same checks.
    const exec::TopologyAdjacencySource adjacency(dir.path(), false);
    const SimilarSource source{adjacency, dir.path(), false, kPerson, {"_untyped"}};
    // Preparing a descriptor must refuse the same requests with the same text, including the zero
    // norm, which can only be found by reading the stored vectors.
    const auto digest = prepare_similar_descriptor(source, c.request);
    ASSERT_FALSE(digest) << c.name;
    EXPECT_EQ(digest.error().message(), c.message) << c.name;
  }
}

TEST(SimilarFamilyTest, VectorNorms) {
  struct Case {
    std::string name;
    std::vector<std::vector<double>> vectors;
    std::string message;
  };
  // 1e200 is finite, but its square would be 1e400, past the largest double of about 1.8e308, so
  // the sum of squares becomes infinite. One bad vector out of two is enough, in either position.
  const std::vector<Case> cases = {
      {"overflowing squares", {{1e200, 1}, {1, 1}}, "similar.cosine vector property \"emb\" has infinite norm"},
      {"all zeros", {{1, 1}, {0, 0}}, "similar.cosine vector property \"emb\" has zero norm"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_people(dir.path(), c.vectors, {});
    const auto result = run(dir.path(), request_of(kCosineIndex, "emb", std::nullopt));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

std::vector<std::pair<uint8_t, uint8_t>> pairs(const arrow::RecordBatch& batch) {
  const auto& a = static_cast<const arrow::FixedSizeBinaryArray&>(*batch.column(0));
  const auto& b = static_cast<const arrow::FixedSizeBinaryArray&>(*batch.column(1));
  std::vector<std::pair<uint8_t, uint8_t>> out;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    // Takes the last byte of each 16-byte UUID as the node number, which is enough to tell apart
    // the four nodes used here. The cast keeps bytes above 127 from turning negative.
    out.emplace_back(static_cast<uint8_t>(a.GetView(i)[15]), static_cast<uint8_t>(b.GetView(i)[15]));
  }
  return out;
}

// Nodes 1 and 2 both point at 3, which makes them the one similar pair by neighbours. Over S only
// node 4 has a target, so nothing is shared. The filtered form over R keeps (1, 2) because 1 -> 2
// exists, and drops (2, 1) because no relationship runs that way.
TEST(SimilarFamilyTest, EndToEnd) {
  TempDir dir;
  // 1 and 2 point at 3; 4 points at 1. Vectors: 1 ≈ 2, 3 opposite to 1, 4 orthogonal.
  write_people(dir.path(), {{1, 0}, {2, 0.1}, {-1, 0}, {0, 1}},
               {{"R", 1, 3}, {"R", 2, 3}, {"S", 4, 1}, {"R", 1, 2}});
  struct Case {
    std::string name;
    SimilarRequest request;
    std::vector<std::pair<uint8_t, uint8_t>> expected;
  };
  // The cosines are about 0.9988 for 1 and 2, 0.05 for 2 and 4, 0 for 1 and 4 and for 3 and 4,
  // -0.9988 for 2 and 3, and -1 for 1 and 3. So node 3's nearest is 4, and node 4 lists 2 first,
  // then 1 before 3 on a tie. filtered_knn scores only the stored relationships: 1 -> 3 and 2 -> 3
  // are negative and drop out, while 4 -> 1 stays with 0.
  const std::vector<Case> cases = {
      {"node_similarity", request_of(kNodeSimilarityIndex, std::nullopt, std::nullopt),
       {{1, 2}, {2, 1}}},
      {"node_similarity over S only", request_of(kNodeSimilarityIndex, std::nullopt, "S"), {}},
      {"knn, k = 1", request_of(kKnnIndex, "emb", std::nullopt, 1),
       {{1, 2}, {2, 1}, {3, 4}, {4, 2}}},
      {"cosine keeps the negatives", request_of(kCosineIndex, "emb", std::nullopt, 3),
       {{1, 2}, {1, 4}, {1, 3}, {2, 1}, {2, 4}, {2, 3}, {3, 4}, {3, 2}, {3, 1}, {4, 2}, {4, 1},
        {4, 3}}},
      {"filtered_knn follows relationships", request_of(kFilteredKnnIndex, "emb", std::nullopt),
       {{1, 2}, {4, 1}}},
      {"filtered_node_similarity", request_of(kFilteredNodeSimilarityIndex, std::nullopt, "R"),
       {{1, 2}}},
  };
  for (const auto& c : cases) {
    const auto batch = run(dir.path(), c.request);
    ASSERT_TRUE(batch) << c.name << ": " << batch.error().to_string();
    EXPECT_EQ((*batch)->schema()->field(0)->name(), "node1_uuid");
    EXPECT_EQ((*batch)->schema()->field(2)->name(), "similarity");
    // An ordered comparison: the rows must come grouped by first node, with the best match first.
    EXPECT_EQ(pairs(**batch), c.expected) << c.name;
  }
  // A label that selects nothing gives the three columns and no row.
  for (uint8_t algorithm : {kNodeSimilarityIndex, kKnnIndex}) {
    // Passing no label selects no node. knn still needs its property here, or the request check
    // would refuse it before the empty selection is reached.
    const auto empty = run(dir.path(),
                           request_of(algorithm, algorithm == kKnnIndex
                                                     ? std::optional<std::string>("emb")
                                                     : std::nullopt,
                                      std::nullopt),
                           std::nullopt);
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_EQ((*empty)->num_rows(), 0);
    EXPECT_EQ((*empty)->num_columns(), 3);
  }
}

}  // namespace
}  // namespace kw::algorithms::similar_family_test
