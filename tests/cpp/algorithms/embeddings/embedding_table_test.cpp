/*
 * Builds the Arrow output of an embedding run from hand-made rows and checks its schema, metadata,
 * row order and refusals. A validated request supplies the dimension, seed and version, the rows
 * supply UUIDs and vectors, and the budget supplies the memory limit and the cancellation flag.
 * Rows may arrive in any order and leave sorted by UUID. Each refusal case starts from valid input
 * and changes as little as it needs, so the message identifies the rule that was broken.
 */
#include "algorithms/embeddings/embedding_table.h"

#include <cmath>
#include <functional>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "algorithms/embeddings/embedding_test_graph.h"

namespace kw::algorithms::embedding_table_test {
namespace {

using testing::small_uuid;

// The version is fixed to that of node2vec, so a test for another algorithm must replace it or
// expect a mismatch. The dimension must equal the vector width of the rows passed along with it.
ValidatedEmbeddingRequest request_with(uint64_t dimensions, uint64_t seed = 0) {
  ValidatedEmbeddingRequest r;
  Node2VecOptions o;
  o.dimensions = dimensions;
  o.seed = seed;
  r.options = o;
  r.algorithm_version = "node2vec-v1";
  return r;
}

// Values keep counting across rows, so no two coordinates are equal and a vector attached to the
// wrong UUID is noticed. For {3, 1, 2} with d = 2, UUID 3 gets 0.5 and 1.5, UUID 1 gets 2.5 and
// 3.5, and UUID 2 gets 4.5 and 5.5.
std::vector<EmbeddingRow> rows_of(std::initializer_list<uint8_t> uuids, size_t d) {
  std::vector<EmbeddingRow> rows;
  float next = 0.5f;
  for (uint8_t u : uuids) {
    EmbeddingRow row{small_uuid(u), std::vector<float>(d)};
    for (auto& v : row.vector) v = next++;
    rows.push_back(row);
  }
  return rows;
}

TEST(EmbeddingTableTest, TypeOrderAndMetadata) {
  AlgorithmExecutionContext context;
  EmbeddingBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  auto rows = rows_of({3, 1, 2}, 2);
  auto batch = build_embedding_table(kNode2VecIndex, request_with(2, 42), rows, budget);
  ASSERT_TRUE(batch.has_value()) << batch.error().fmt();
  const auto& schema = *(*batch)->schema();
  // Passing false leaves the metadata out of the text; it is compared entry by entry below.
  EXPECT_EQ(schema.ToString(false),
            "node_uuid: fixed_size_binary[16] not null\n"
            "embedding: fixed_size_list<item: float not null>[2] not null");
  const std::vector<std::pair<std::string, std::string>> metadata = {
      {"knotwright.algorithm", "node2vec"},
      {"knotwright.verb", "analyze"},
      {"knotwright.algorithm_version", "node2vec-v1"},
      {"knotwright.algorithm_schema_version", "1"},
      {"knotwright.dimensions", "2"},
      {"knotwright.seed", "42"},
      {"knotwright.rng_version", "splitmix64-v1"},
      {"knotwright.rng_derivation", "knotwright-embedding-substream-v1"}};
  // The size check comes first so that the loop cannot miss surplus keys. Keys are compared by
  // index, which makes their order part of the contract, and numbers are stored as text.
  ASSERT_EQ(schema.metadata()->size(), static_cast<int64_t>(metadata.size()));
  for (size_t i = 0; i < metadata.size(); ++i) {
    EXPECT_EQ(schema.metadata()->key(i), metadata[i].first);
    EXPECT_EQ(schema.metadata()->value(i), metadata[i].second);
  }
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*(*batch)->column(0));
  const auto& lists = static_cast<const arrow::FixedSizeListArray&>(*(*batch)->column(1));
  // The child array holds all vectors end to end, so row i of width 2 starts at position i * 2.
  const auto& values = static_cast<const arrow::FloatArray&>(*lists.values());
  // Rows ascending by UUID, each vector travelling with its row.
  const uint8_t expected_order[] = {1, 2, 3};
  for (int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(uuids.GetValue(i)[15], expected_order[i]);
    // Input order was 3, 1, 2: UUID 3 sits at index 0, while 1 and 2 happen to sit at the index
    // equal to their UUID.
    const auto& source = rows[expected_order[i] == 3 ? 0 : expected_order[i]];
    EXPECT_EQ(values.Value(i * 2), source.vector[0]);
    EXPECT_EQ(values.Value(i * 2 + 1), source.vector[1]);
  }
}

TEST(EmbeddingTableTest, EmptyTableKeepsSchema) {
  AlgorithmExecutionContext context;
  EmbeddingBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  // With no rows to measure, the list width has to come from the request, here 128. Seed 0 is
  // written out like any other seed.
  auto batch = build_embedding_table(kNode2VecIndex, request_with(128), {}, budget);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ((*batch)->num_rows(), 0);
  EXPECT_EQ((*batch)->num_columns(), 2);
  EXPECT_EQ((*batch)->schema()->metadata()->Get("knotwright.dimensions").ValueOrDie(), "128");
  EXPECT_EQ((*batch)->schema()->metadata()->Get("knotwright.seed").ValueOrDie(), "0");
}

TEST(EmbeddingTableTest, RowErrorsInCheckOrder) {
  const float nan = std::nanf("");
  struct Case {
    std::string name;
    uint8_t algorithm;
    std::function<void(ValidatedEmbeddingRequest&, std::vector<EmbeddingRow>&)> edit;
    std::string message;
  };
  // Versions are compared exactly, so one trailing blank is a mismatch. For the duplicate, row 4
  // takes the UUID of row 1, which is 4; the two are not neighbours in the input and their vectors
  // differ, yet the UUID alone decides.
  const std::vector<Case> cases = {
      {"not embedding", 5, [](auto&, auto&) {}, "find_cycles is not an embedding algorithm"},
      {"version with blank", kNode2VecIndex,
       [](auto& r, auto&) { r.algorithm_version = "node2vec-v1 "; },
       "node2vec does not match normalized version node2vec-v1 "},
      {"version of another", kFastRpIndex, [](auto& r, auto&) {
         // Only the options change to FastRP; the version string stays that of node2vec, and this
         // is the mismatch reported.
         FastRpOptions o;
         o.dimensions = 3;
         r.options = o;
       },
       "fast_random_projection does not match normalized version node2vec-v1"},
      {"short row before later errors", kNode2VecIndex,
       [&](auto&, auto& rows) {
         // Row 3 is one value short and row 4 holds a NaN. The message must name row 3, the
         // earlier of the two.
         rows[3].vector.pop_back();
         rows[4].vector[0] = nan;
       },
       "embedding row 3 has dimension 2, but the invocation requires 3"},
      {"nan at 0", kNode2VecIndex, [&](auto&, auto& rows) { rows[0].vector[0] = nan; },
       "embedding row 0 contains a non-finite value at coordinate 0"},
      {"inf at 2", kNode2VecIndex,
       [](auto&, auto& rows) { rows[1].vector[2] = std::numeric_limits<float>::infinity(); },
       "embedding row 1 contains a non-finite value at coordinate 2"},
      {"duplicate with other vectors", kNode2VecIndex,
       [](auto&, auto& rows) { rows[4].node_uuid = rows[1].node_uuid; },
       "embedding output contains duplicate node UUID [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Request and rows are rebuilt for each case because the edit changes them in place.
    auto request = request_with(3);
    auto rows = rows_of({5, 4, 3, 2, 1}, 3);
    c.edit(request, rows);
    AlgorithmExecutionContext context;
    EmbeddingBudget budget(context, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
    auto batch = build_embedding_table(c.algorithm, request, rows, budget);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().fmt(), c.message);
    EXPECT_EQ(batch.error().to_kw_error().kind(), KwError::Kind::kExecution);
  }
}

TEST(EmbeddingTableTest, MemoryLimitAndCancellation) {
  AlgorithmExecutionContext context;
  // 3 rows of 3 floats: 36 bytes; a limit of 35 refuses before any column is filled.
  EmbeddingBudget tight(context, 35, kEmbeddingWorkLimit);
  auto batch = build_embedding_table(kNode2VecIndex, request_with(3), rows_of({1, 2, 3}, 3), tight);
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().fmt(), "embedding memory limit exceeded: observed 36, limit 35");
  // The limit is inclusive. The 48 bytes of the three UUIDs are not part of the charge, or 36
  // would not be enough.
  EmbeddingBudget exact(context, 36, kEmbeddingWorkLimit);
  EXPECT_TRUE(
      build_embedding_table(kNode2VecIndex, request_with(3), rows_of({1, 2, 3}, 3), exact));
  // The flag is already set when the context is created, so the build must notice it without any
  // row to process.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  AlgorithmExecutionContext cancelled(AlgorithmLimits{}, flag);
  EmbeddingBudget budget(cancelled, kEmbeddingMemoryLimit, kEmbeddingWorkLimit);
  EXPECT_EQ(build_embedding_table(kNode2VecIndex, request_with(3), {}, budget).error().fmt(),
            "algorithm execution cancelled");
}

}  // namespace
}  // namespace kw::algorithms::embedding_table_test
