/*
 * Checks the separate steps of the embedding algorithms on inputs small enough to work out by
 * hand. Each test calls its functions directly, without a full run. The FastRP calls share one
 * work budget through a pointer in their context, so their charges add up across calls.
 */
#include "algorithms/embeddings/embedding_kernels.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "algorithms/embeddings/embedding_test_graph.h"

namespace kw::algorithms::embedding_kernels_test {
namespace {

using testing::small_uuid;

TEST(EmbeddingKernelsTest, FastRpInitialVector) {
  AlgorithmExecutionContext context;
  EmbeddingWorkBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  const std::vector<double> strength = {0.0, 2.0};
  FastRpInitialContext initial{16, 0.5, 7, strength, 2.0, 1.0, 16, &budget};
  // Filled with 9.0 so that the zeros expected below must have been written by the call.
  std::vector<double> out(16, 9.0);
  // beta != 0 and no outgoing strength: all zero, left unnormalised.
  ASSERT_TRUE(fastrp_initial_vector(0, {small_uuid(1), {}}, initial, out));
  for (double v : out) EXPECT_EQ(v, 0.0);
  // Sparsity 1: every component is +1 or -1 before normalisation, so all have one magnitude
  // and the vector has unit length.
  ASSERT_TRUE(fastrp_initial_vector(1, {small_uuid(2), {}}, initial, out));
  double sum = 0.0;
  for (double v : out) {
    // Sixteen equal components of unit length are each 1/sqrt(16) = 0.25, and 16 x 0.0625 = 1.
    EXPECT_EQ(std::fabs(v), 0.25);
    sum += v * v;
  }
  EXPECT_DOUBLE_EQ(sum, 1.0);
  // The vector follows the UUID, not the record index.
  std::vector<double> moved(16);
  FastRpInitialContext flat = initial;
  // At strength zero, the missing outgoing strength of record 0 no longer forces a zero vector.
  flat.normalization_strength = 0.0;
  ASSERT_TRUE(fastrp_initial_vector(0, {small_uuid(2), {}}, flat, moved));
  EXPECT_EQ(moved, out);
  // Three calls at 16 each, the all-zero one included. Copying the context also copied the budget
  // pointer, so the call through flat is counted here.
  EXPECT_EQ(budget.work_used(), 48u);

  // One unit less than a single call needs.
  EmbeddingWorkBudget tight(context, kEmbeddingMemoryLimit, 15);
  flat.budget = &tight;
  const auto refused = fastrp_initial_vector(0, {small_uuid(2), {}}, flat, moved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "embedding work limit exceeded: observed 16, limit 15");
}

TEST(EmbeddingKernelsTest, FastRpNodeInputsFollowTheGivenPositions) {
  AlgorithmProjection projection;
  projection.node_uuids = {small_uuid(1), small_uuid(2), small_uuid(3)};
  // Rows for the first two positions only: the third has none.
  projection.features = {{1.0, 2.0}, {3.0, 4.0}};
  // Output follows this order: entry 0 is position 2, which has no feature row, and entry 2 is
  // position 1, whose second feature is 4.0.
  const std::vector<uint64_t> positions = {2, 0, 1};
  const auto inputs = collect_fastrp_node_inputs(projection, positions);
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].uuid, small_uuid(3));
  EXPECT_TRUE(inputs[0].features.empty());
  EXPECT_EQ(inputs[1].uuid, small_uuid(1));
  EXPECT_EQ(std::vector<double>(inputs[1].features.begin(), inputs[1].features.end()),
            (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(inputs[2].features[1], 4.0);
}

TEST(EmbeddingKernelsTest, GraphSageDrawsAndChildOrder) {
  const std::vector<GraphSageNeighbor> one = {{small_uuid(5), small_uuid(9), 42}};
  // With a single candidate, drawing with replacement must return it every time, whatever the seed
  // and key.
  const std::vector<uint8_t> key = {1, 2, 3};
  EXPECT_EQ(sample_neighbor_with_replacement(one, 4, 11, {0, 3, key, 1}, small_uuid(1)),
            (std::vector<uint64_t>{42, 42, 42, 42}));

  GraphSageTree tree(4);
  // Keys compare as unsigned bytes and a prefix comes first: 01, 01 7f, 01 7f 05, 01 80, which are
  // indexes 2, 3, 1, 0. Signed bytes would put 0x80 before 0x7f.
  tree[0].key = std::string("\x01\x80", 2);
  tree[1].key = std::string("\x01\x7f\x05", 3);
  tree[2].key = std::string("\x01", 1);
  tree[3].key = std::string("\x01\x7f", 2);
  std::vector<uint32_t> order = {0, 1, 2, 3};
  sort_tree_nodes_by_key(order, tree);
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 1, 0}));
}

TEST(EmbeddingKernelsTest, Node2vecRowsAndHashGnnFeatures) {
  const std::vector<UuidBytes> uuids = {small_uuid(1), small_uuid(2)};
  // Rows lie one after another, so at width 2 the second node owns values 3.0 and 4.0.
  const std::vector<float> trained = {1.0f, 2.0f, 3.0f, 4.0f};
  const auto rows = node2vec_embedding_rows(uuids, trained, 2);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].node_uuid, small_uuid(2));
  EXPECT_EQ((*rows)[1].vector, (std::vector<float>{3.0f, 4.0f}));
  // One infinite value in the second row fails the whole call, although the first row is finite.
  const std::vector<float> broken = {1.0f, 2.0f, std::numeric_limits<float>::infinity(), 4.0f};
  const auto failed_rows = node2vec_embedding_rows(uuids, broken, 2);
  ASSERT_FALSE(failed_rows);
  EXPECT_EQ(failed_rows.error().fmt(), "node2vec training produced a non-finite embedding");

  // Bit 0 becomes feature 0, so 0b101 reads 1, 0, 1, 0. With 65 dimensions the last feature is bit
  // 64, the lowest bit of the second word.
  const std::vector<uint64_t> signature = {0b101, 1};
  EXPECT_EQ(hashgnn_signature_to_features(signature, 4),
            (std::vector<float>{1.0f, 0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(hashgnn_signature_to_features(signature, 65).back(), 1.0f);
}

}  // namespace
}  // namespace kw::algorithms::embedding_kernels_test
