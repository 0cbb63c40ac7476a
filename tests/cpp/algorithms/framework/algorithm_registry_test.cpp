/*
 * Tests how AlgorithmRegistry registers implementations and runs them under the limits and cancel
 * flag of an AlgorithmExecutionContext. Stub algorithms return outputs of a chosen size, and a
 * stub shape reports any graph size, so limits are reached without building a graph. A run passes
 * through checks before the algorithm starts and again on its output. Later tests call the
 * context's own counters directly and compare the capability records of two families.
 */
#include "algorithms/framework/algorithm_registry.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/similar/similar_implementations.h"

namespace kw::algorithms::algorithm_registry_test {
namespace {

constexpr AlgorithmId kDegree{AlgorithmFamily::kRank, 4};
// No test here registers an implementation under this id, so a request for it reaches the
// "unavailable" error unless an earlier check stops it.
const AlgorithmId kCosine = *parse_algorithm(AlgorithmFamily::kSimilar, "cosine");

// Reports sizes with no graph behind them, which lets a test claim 100,000,001 adjacency entries
// at no cost in memory.
struct StubShape final : ProjectionShape {
  uint64_t nodes = 0;
  uint64_t edges = 0;
  uint64_t node_count() const override { return nodes; }
  uint64_t adjacency_entry_count() const override { return edges; }
};

// Answers under `id` with `rows` empty rows; optionally sets the cancel flag while running.
class StubAlgorithm final : public AlgorithmImplementation {
 public:
  StubAlgorithm(AlgorithmId id, size_t rows, std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                double marker = 0.0)
      : id_(id), rows_(rows), cancel_(std::move(cancel)), marker_(marker) {}
  AlgorithmCapability capability() const override { return built_in_capability("none", id_); }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection&,
                                      const AlgorithmExecutionContext&) const override {
    // This happens after the registry's checks before the run, so only a check made after
    // execute() returns can notice the flag.
    if (cancel_) cancel_->store(true);
    AlgorithmOutput out = empty_output(id_);
    // Each row holds just the marker, although the degree schema has two columns. That is enough
    // here because the registry counts rows and does not compare them with the schema.
    out.rows.assign(rows_, AlgorithmRow{AlgorithmValue(marker_)});
    return out;
  }

 private:
  AlgorithmId id_;
  size_t rows_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  double marker_;
};

// The cases fix the order of the checks as well as their bounds, since callers see only the first
// failure.
TEST(AlgorithmRegistryTest, LimitsAndChecksInOrder) {
  const AlgorithmLimits defaults;
  // The fields not named keep their default values, so only the row limit is lowered.
  const AlgorithmLimits small_rows{.max_output_rows = 3};
  struct Case {
    std::string name;
    uint64_t nodes;
    uint64_t edges;
    size_t rows;
    AlgorithmId id;
    bool cancelled;
    std::string error;  // empty: succeeds
  };
  // Limits are inclusive: 10,000,000 nodes pass and 10,000,001 fail. Cases with several faults
  // show the order: cancellation wins over everything, and the node limit is reported before an
  // unknown id. The largest 64-bit edge count must be reported as it is; if it wrapped round to a
  // small number, the graph would pass the limit.
  const std::vector<Case> cases = {
      {"nodes at limit", 10'000'000, 0, 0, kDegree, false, ""},
      {"nodes over", 10'000'001, 0, 0, kDegree, false,
       "algorithm node limit exceeded: observed 10000001, limit 10000000"},
      {"edges at limit", 1, 100'000'000, 0, kDegree, false, ""},
      {"edges over", 1, 100'000'001, 0, kDegree, false,
       "algorithm edge limit exceeded: observed 100000001, limit 100000000"},
      {"rows at limit", 1, 0, 3, kDegree, false, ""},
      {"rows over", 1, 0, 4, kDegree, false,
       "algorithm output row limit exceeded: observed 4, limit 3"},
      {"unknown id behind the node limit", 10'000'001, 0, 0, kCosine, false,
       "algorithm node limit exceeded: observed 10000001, limit 10000000"},
      {"unknown id", 1, 0, 0, kCosine, false,
       "C++ algorithm capability is unavailable: similar.cosine"},
      {"cancel before everything", 10'000'001, 100'000'001, 0, kCosine, true,
       "algorithm execution cancelled"},
      {"edge sum saturates", 1, UINT64_MAX, 0, kDegree, false,
       "algorithm edge limit exceeded: observed 18446744073709551615, limit 100000000"},
  };
  for (const auto& c : cases) {
    // A fresh registry per case is needed, because registering kDegree a second time would be
    // refused.
    AlgorithmRegistry registry;
    ASSERT_TRUE(registry.register_implementation(std::make_shared<StubAlgorithm>(kDegree, c.rows)));
    auto flag = std::make_shared<std::atomic<bool>>(c.cancelled);
    // Only the two cases that return rows use the lowered limit; with the others the default
    // limits are what is being tested.
    const AlgorithmExecutionContext context(c.rows > 0 ? small_rows : defaults, flag);
    StubShape shape;
    shape.nodes = c.nodes;
    shape.edges = c.edges;
    // The sizes come from shape while the projection itself stays empty, so the limits are judged
    // by the shape alone.
    const auto out = registry.execute_on(c.id, shape, AlgorithmProjection{}, context);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().fmt();
      EXPECT_EQ(out->rows.size(), c.rows) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().fmt(), c.error) << c.name;
    }
  }
}

// Answers under kDegree with one prebuilt column of `rows` values.
class ColumnStub final : public AlgorithmImplementation {
 public:
  explicit ColumnStub(int64_t rows) : rows_(rows) {}
  AlgorithmCapability capability() const override { return built_in_capability("none", kDegree); }
  AlgoResult<AlgorithmOutput> execute(const AlgorithmProjection&,
                                      const AlgorithmExecutionContext&) const override {
    AlgorithmOutput out = empty_output(kDegree);
    // A single column of nulls would not pass as a degree result, but only its length matters to
    // the row limit.
    out.columns = {arrow::MakeArrayOfNull(arrow::float64(), rows_).ValueOrDie()};
    return out;
  }

 private:
  int64_t rows_;
};

// With prebuilt columns rows stays empty, so a limit that looked at rows.size() would see 0 and
// let any size through. Three values pass a limit of 3 and four are refused.
TEST(AlgorithmRegistryTest, ColumnsCountAgainstTheRowLimit) {
  for (const int64_t rows : {3, 4}) {
    AlgorithmRegistry registry;
    ASSERT_TRUE(registry.register_implementation(std::make_shared<ColumnStub>(rows)));
    const AlgorithmExecutionContext context(AlgorithmLimits{.max_output_rows = 3});
    const auto out = registry.execute(kDegree, AlgorithmProjection{}, context);
    if (rows == 3) {
      ASSERT_TRUE(out);
      EXPECT_EQ(out->row_count(), 3u);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().fmt(), "algorithm output row limit exceeded: observed 4, limit 3");
    }
  }
}

// The two stubs share an id and differ only in their marker, so the value in the output tells
// which one ran. After the refused second registration it must still be 1.0.
TEST(AlgorithmRegistryTest, DuplicateKeepsTheFirstImplementation) {
  AlgorithmRegistry registry;
  ASSERT_TRUE(registry.register_implementation(
      std::make_shared<StubAlgorithm>(kDegree, 1, nullptr, 1.0)));
  const auto second =
      registry.register_implementation(std::make_shared<StubAlgorithm>(kDegree, 1, nullptr, 2.0));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().fmt(), "duplicate C++ algorithm capability: rank.degree");
  const auto out = registry.execute(kDegree, AlgorithmProjection{}, AlgorithmExecutionContext{});
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<double>(out->rows[0][0]), 1.0);
}

// The stub and the context share one flag. It is false at the start, so the run begins, and the
// stub sets it while running. The stub itself returns a valid output, so the cancelled error has
// to come from the registry.
TEST(AlgorithmRegistryTest, CancelDuringTheRunDiscardsTheOutput) {
  AlgorithmRegistry registry;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(registry.register_implementation(std::make_shared<StubAlgorithm>(kDegree, 1, flag)));
  const AlgorithmExecutionContext context({}, flag);
  const auto out = registry.execute(kDegree, AlgorithmProjection{}, context);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), AlgorithmError::Kind::kCancelled);
}

TEST(AlgorithmRegistryTest, CheckpointBudget) {
  const AlgorithmExecutionContext context;
  // The context is const, yet each checkpoint uses up part of its budget. The default allows
  // 10,000 calls; the next one fails and reports itself as 10001.
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(context.checkpoint()) << i;
  const auto over = context.checkpoint();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().fmt(), "algorithm iteration limit exceeded: observed 10001, limit 10000");

  auto flag = std::make_shared<std::atomic<bool>>(true);
  const AlgorithmExecutionContext cancelled({}, flag);
  EXPECT_EQ(cancelled.checkpoint().error().kind(), AlgorithmError::Kind::kCancelled);
  // Cancellation is tested before the call is counted, so a cancelled checkpoint leaves the count
  // at 0.
  EXPECT_EQ(cancelled.iterations_used(), 0u);
}

// With a limit of 2 the third charge is refused and reports 3, the total it would have reached,
// but the stored count stays at 2. A refused charge must not be recorded.
TEST(AlgorithmRegistryTest, StateSpaceNeverPassesTheLimit) {
  const AlgorithmExecutionContext context(AlgorithmLimits{.max_state_space = 2});
  ASSERT_TRUE(context.charge_state_space());
  ASSERT_TRUE(context.charge_state_space());
  const auto over = context.charge_state_space();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().fmt(), "algorithm state-space limit exceeded: observed 3, limit 2");
  EXPECT_EQ(context.state_space_used(), 2u);
}

// Records of one family share every text and differ only in id; the family sets the contract.
TEST(AlgorithmRegistryTest, CapabilityRecordsDifferOnlyInId) {
  // Compares the eight text fields and leaves out id. A text field added to the record must be
  // added here too, or a difference in it goes unnoticed.
  const auto same_texts = [](const AlgorithmCapability& a, const AlgorithmCapability& b) {
    return a.language == b.language && a.implementation == b.implementation &&
           a.license == b.license && a.maintainer == b.maintainer && a.audit == b.audit &&
           a.dependency == b.dependency && a.determinism == b.determinism &&
           a.platform == b.platform;
  };
  const AlgorithmCapability knn = similar_capability(kKnnIndex);
  const AlgorithmCapability cosine = similar_capability(kCosineIndex);
  EXPECT_TRUE(same_texts(knn, cosine));
  EXPECT_EQ(knn.id, (AlgorithmId{AlgorithmFamily::kSimilar, kKnnIndex}));
  EXPECT_EQ(cosine.id, (AlgorithmId{AlgorithmFamily::kSimilar, kCosineIndex}));
  EXPECT_EQ(knn.implementation, "knotwright-exec built-in");
  EXPECT_EQ(knn.dependency, "no additional dependency");
  EXPECT_EQ(knn.language, "c++");
  EXPECT_EQ(knn.determinism, "topology-ordered sources with score-descending stable target ties");

  const AlgorithmCapability louvain = cluster_capability(0);
  // The families differ in their determinism text, which is enough to make the comparison false,
  // while the implementation text is the same for both.
  EXPECT_FALSE(same_texts(knn, louvain));
  EXPECT_EQ(louvain.determinism, "surrogate-ordered traversals, moves, rows, and community IDs");
  EXPECT_EQ(louvain.implementation, knn.implementation);
}

}  // namespace
}  // namespace kw::algorithms::algorithm_registry_test
