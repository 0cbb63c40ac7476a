/*
 * Pins the arithmetic that predicts memory and work for each embedding algorithm, and the budget
 * check that turns an estimate into acceptance or refusal. Estimators take plain counts and return
 * either five memory terms with one work total, or an error when the shape is inconsistent or the
 * sums leave the 64-bit range. The budget check then adds the memory terms and compares them with
 * the limits. A last test covers the text and code with which HashGNN errors reach the caller.
 */
#include "algorithms/embeddings/embedding_resources.h"

#include <gtest/gtest.h>

namespace kw::algorithms::embedding_resources_test {
namespace {

TEST(EmbeddingResourcesTest, Node2vecExample) {
  const auto estimate = estimate_node2vec_resources({10, 20}, 8, 2, 5, 3, 1, 1);
  ASSERT_TRUE(estimate);
  // The memory terms are compared by position, so moving a charge from one slot to another fails
  // here even if the sum of 1888 stays the same.
  EXPECT_EQ(estimate->memory, (std::array<uint64_t, 5>{800, 320, 640, 128, 0}));
  EXPECT_EQ(estimate->work, 2370u);
}

TEST(EmbeddingResourcesTest, OtherEstimators) {
  const auto one_weight = estimate_fastrp_resources({10, 20}, 4, 1, 0);
  ASSERT_TRUE(one_weight);
  // With a single iteration weight the 20 entries cost nothing, hence the middle 0: 40 for the
  // initial vectors plus 40 for the one iteration gives 80.
  EXPECT_EQ(one_weight->work, 10u * 4 + 0 + 10u * 1 * 4);
  const auto hashgnn = estimate_hashgnn_resources({3, 0}, 100, 1, 1);
  ASSERT_TRUE(hashgnn);
  EXPECT_EQ(hashgnn->memory[2], 24u * 3 * 2);
  const uint64_t sizes[] = {10, 5};
  const uint64_t two[] = {8, 4};
  const uint64_t three[] = {8, 8, 4};
  const auto sage = estimate_graphsage_resources(sizes, two, {1, 0}, 4, 2, 1, 1);
  ASSERT_TRUE(sage);
  // The products add up to 2 + 61 + 4 = 67 values of 8 bytes, or 536.
  EXPECT_EQ(sage->memory[2], 8u * (1 * 2 + 61 + 1 * 4));
  // Three items in the second list do not fit the two sizes in the first, and the estimator must
  // refuse this before combining them.
  const auto uneven = estimate_graphsage_resources(sizes, three, {1, 0}, 4, 2, 1, 1);
  ASSERT_FALSE(uneven);
  EXPECT_EQ(uneven.error().fmt(), "embedding resource shape is inconsistent");
  // About 2^63 nodes times 8 dimensions passes 2^64, so an error is expected rather than a
  // wrapped, small estimate.
  const auto huge = estimate_node2vec_resources({UINT64_MAX / 2, 0}, 8, 2, 5, 3, 1, 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_kw_error().message(),
            "embedding resource accounting exceeds UInt64 range");
}

// Values the node2vec work term cannot carry are refused as overflows even where the products
// would still fit.
TEST(EmbeddingResourcesTest, Node2vecRangeRules) {
  struct Case {
    uint64_t n, d, w, l, r, neg, e;
    bool accepted;
  };
  const uint64_t max = UINT64_MAX;
  // In the rows with n = 0, products with the node count are zero, so only a check on the values
  // themselves can refuse them. For r the border lies where doubling stops fitting: 2 * 2^63 is
  // 2^64, while 2 * (2^63 - 1) still fits. In the third row n * D is 2^61 - 4096, just under the
  // refused 2^61.
  const Case cases[] = {
      {1, 8, 1, 1, 1, 1, 1, true},
      {uint64_t{1} << 49, 4096, 1, 1, 1, 1, 1, false},  // n * D = 2^61
      {(uint64_t{1} << 49) - 1, 4096, 1, 1, 1, 1, 1, true},
      {0, 8, 1, max, 1, 1, 1, false},  // walk_length at the top
      {0, 8, 1, 1, 1, max, 1, false},  // negative_samples at the top
      {0, 8, 1, 1, 1, 1, max, false},  // epochs at the top
      {0, 8, 1, 1, uint64_t{1} << 63, 1, 1, false},
      {0, 8, 1, 1, (uint64_t{1} << 63) - 1, 1, 1, true},
  };
  for (const auto& c : cases) {
    const auto estimate = estimate_node2vec_resources({c.n, 0}, c.d, c.w, c.l, c.r, c.neg, c.e);
    EXPECT_EQ(estimate.has_value(), c.accepted) << c.n << " " << c.l << " " << c.r;
  }
}

TEST(EmbeddingResourcesTest, BudgetChecksMemoryBeforeWork) {
  // The five terms sum to 1000 + 2000 + 1000 + 96 + 0 = 4096, the observed figure in the messages.
  const ResourceEstimate estimate{{1000, 2000, 1000, 96, 0}, 5000};
  struct Case {
    uint64_t memory_limit;
    uint64_t work_limit;
    std::string error;
  };
  // Both limits are inclusive, so 4096 against 4096 passes. In the third case both limits are
  // broken and memory is the one reported.
  const std::vector<Case> cases = {
      {4096, 5000, ""},
      {4095, 5000, "embedding memory limit exceeded: observed 4096, limit 4095"},
      {4095, 10, "embedding memory limit exceeded: observed 4096, limit 4095"},
      {4096, 4999, "embedding work limit exceeded: observed 5000, limit 4999"},
  };
  const AlgorithmExecutionContext context;
  for (const auto& c : cases) {
    const auto st = check_resource_budget({&context, c.memory_limit, c.work_limit}, estimate);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().fmt(), c.error);
      EXPECT_EQ(st.error().to_kw_error().code(), "KW_EXECUTION");
    }
  }
  auto flag = std::make_shared<std::atomic<bool>>(true);
  const AlgorithmExecutionContext cancelled({}, flag);
  // Both limits are zero and would refuse the estimate, so this message proves that cancellation
  // is tested before either of them.
  EXPECT_EQ(check_resource_budget({&cancelled, 0, 0}, estimate).error().fmt(),
            "algorithm execution cancelled");
}

}  // namespace
}  // namespace kw::algorithms::embedding_resources_test

#include "algorithms/embeddings/hashgnn_error.h"

namespace kw::algorithms::embedding_resources_test {
namespace {

TEST(EmbeddingResourcesTest, HashGnnErrorsDisplayEveryLayer) {
  using K = HashGnnError::Kind;
  // Only the last byte is set, which shows in the expected text that all 16 bytes are printed, in
  // order and in decimal.
  UuidBytes node{};
  node[15] = 1;
  const std::vector<std::pair<HashGnnError, std::string>> cases = {
      {HashGnnError::embedding(EmbeddingError::memory_limit_exceeded(5000, 4096)),
       "embedding memory limit exceeded: observed 5000, limit 4096"},
      {HashGnnError::embedding(EmbeddingError::algorithm(
           AlgorithmError::capability_unavailable("analyze.hashgnn"))),
       "C++ algorithm capability is unavailable: analyze.hashgnn"},
      {HashGnnError::plain(K::kZeroDimensions), "hashgnn dimensions must be greater than zero"},
      {HashGnnError::plain(K::kInvalidEmbeddingDensity),
       "hashgnn embedding_density must be finite and in (0, 1]"},
      {HashGnnError::missing_node_type(node),
       "heterogeneous hashgnn is missing a node type for UUID "
       "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]"},
      {HashGnnError::plain(K::kNodeWithoutUuid),
       "hashgnn graph contains a node without UUID identity"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.fmt(), text);
    // Even the capability variants reach the caller as execution errors on this path.
    EXPECT_EQ(error.to_kw_error().code(), "KW_EXECUTION");
  }
}

}  // namespace
}  // namespace kw::algorithms::embedding_resources_test
