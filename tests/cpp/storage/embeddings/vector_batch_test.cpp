#include "storage/embeddings/vector_batch.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kw::storage::vector_batch_test {
namespace {

constexpr uint32_t kWide = 4096;  // many rows per parallel piece would hide the piece edges

Uuid uuid_of(uint32_t n) {
  Uuid::Bytes b{};
  b[0] = static_cast<uint8_t>((n * 37) % 251);  // not in row order
  b[1] = static_cast<uint8_t>(n >> 8);
  b[2] = static_cast<uint8_t>(n);
  return Uuid(b);
}

// Rows copied (and normalised) in UUID order on several threads are the rows, values and
// digest that the same steps one row at a time give.
TEST(VectorBatchTest, LargeBatchesMatchTheRowByRowResult) {
  constexpr uint32_t n = 300;
  std::vector<Uuid> uuids;
  std::vector<std::vector<float>> vectors(n);
  std::vector<const float*> rows;
  for (uint32_t i = 0; i < n; ++i) {
    uuids.push_back(uuid_of(i));
    for (uint32_t k = 0; k < kWide; ++k) {
      vectors[i].push_back(static_cast<float>((i * 13 + k * 7) % 101) - 50.5f);
    }
    rows.push_back(vectors[i].data());
  }
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](uint32_t x, uint32_t y) { return uuids[x].bytes() < uuids[y].bytes(); });
  for (const auto normalization : {EmbeddingNormalization::kNone, EmbeddingNormalization::kL2}) {
    auto batch = build_vector_batch_of_rows(uuids, rows, kWide, normalization,
                                            EmbeddingArtifactLimits{});
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    std::vector<Uuid> want_uuids;
    std::vector<float> want_values;
    for (const uint32_t i : order) {
      want_uuids.push_back(uuids[i]);
      double sum = 0;
      for (const float x : vectors[i]) sum = sum + static_cast<double>(x) * x;
      const double norm = std::sqrt(sum);
      for (const float x : vectors[i]) {
        want_values.push_back(normalization == EmbeddingNormalization::kL2
                                  ? static_cast<float>(x / norm)
                                  : x);
      }
    }
    EXPECT_EQ(batch->uuids, want_uuids);
    ASSERT_EQ(batch->values.size(), want_values.size());
    EXPECT_EQ(std::memcmp(batch->values.data(), want_values.data(), 4 * want_values.size()), 0);
    const Sha256Digest want_digest = embedding_content_digest(want_uuids, want_values, kWide);
    EXPECT_EQ(batch->content_digest, want_digest);
    // The caller's own order, right or wrong, a digest still hashing when the batch comes back
    // and rows read where the caller holds them give the same batch; moves keep the digest.
    const auto values_of = [&](const EmbeddingVectorBatch& b) {
      if (b.rows_in_place.empty()) return std::vector<float>(b.values.begin(), b.values.end());
      std::vector<float> out;
      for (const float* row : b.rows_in_place) out.insert(out.end(), row, row + kWide);
      return out;
    };
    std::vector<uint32_t> reversed(order.rbegin(), order.rend());
    std::vector<uint32_t> repeated(n, order[0]);
    std::vector<uint32_t> outside = order;
    outside.back() = n;
    const std::pair<std::string, std::span<const uint32_t>> hints[] = {
        {"none", {}},       {"sorted", order},        {"reversed", reversed},
        {"one row", repeated}, {"past the rows", outside}, {"too short", {order.data(), n - 1}},
    };
    for (const bool in_place : {false, true}) {
      for (const auto& [hint_name, hint] : hints) {
        const std::string name = hint_name + (in_place ? ", in place" : "");
        auto hinted = build_vector_batch_of_rows(
            uuids, rows, kWide, normalization, EmbeddingArtifactLimits{},
            BatchOfRowsOptions{.hash_in_background = true,
                               .rows_in_uuid_order = hint,
                               .read_rows_in_place = in_place});
        ASSERT_TRUE(hinted.has_value()) << name << ": " << hinted.error().to_string();
        EXPECT_EQ(hinted->uuids, want_uuids) << name;
        // Normalised rows are new values: only rows taken as they are can be read in place.
        EXPECT_EQ(hinted->rows_in_place.empty(),
                  !in_place || normalization == EmbeddingNormalization::kL2)
            << name;
        // Checked once here, so the file writer checks only counts and order.
        EXPECT_TRUE(hinted->values_checked) << name;
        const std::vector<float> got = values_of(*hinted);
        ASSERT_EQ(got.size(), want_values.size()) << name;
        EXPECT_EQ(std::memcmp(got.data(), want_values.data(), 4 * want_values.size()), 0)
            << name;
        EmbeddingVectorBatch taken(std::move(*hinted));
        EmbeddingVectorBatch moved;
        moved = std::move(taken);
        EXPECT_EQ(batch_content_digest(moved), want_digest) << name;
        EXPECT_EQ(moved.uuids, want_uuids) << name;
        EXPECT_EQ(values_of(moved), want_values) << name;
      }
    }
  }
}

// A batch with a duplicate or a bad value fails with the first failure in UUID order, and with
// the input's own error, whether its rows are normalised or read in place.
TEST(VectorBatchTest, FirstFailureInUuidOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> good{1, 2};
  const std::vector<float> bad{nan, 1};
  const std::vector<float> zero{0, 0};
  struct Case {
    std::string name;
    std::vector<std::pair<uint32_t, const std::vector<float>*>> rows;  // uuid number, values
    std::string error;
  };
  // uuid_of orders 1 < 2 < 3 by their first byte.
  const Case cases[] = {
      {"duplicate before a bad value", {{3, &bad}, {1, &good}, {1, &good}},
       "contains duplicate node_uuid"},
      {"bad value before a duplicate", {{3, &good}, {1, &bad}, {3, &good}}, "finite"},
      {"only a duplicate", {{2, &good}, {2, &good}}, "contains duplicate node_uuid"},
      // Normalised, a zero row would read as not finite.
      {"a zero row after a good one", {{2, &zero}, {1, &good}}, "norm must be non-zero"},
  };
  for (const auto& c : cases) {
    std::vector<Uuid> uuids;
    std::vector<const float*> rows;
    for (const auto& [id, values] : c.rows) {
      uuids.push_back(uuid_of(id));
      rows.push_back(values->data());
    }
    for (const auto normalization : {EmbeddingNormalization::kNone, EmbeddingNormalization::kL2}) {
      for (const bool in_place : {false, true}) {
        const std::string name = c.name + (normalization == EmbeddingNormalization::kL2
                                               ? ", normalised"
                                               : "") +
                                 (in_place ? ", in place" : "");
        BatchOfRowsOptions options;
        options.read_rows_in_place = in_place;
        auto batch = build_vector_batch_of_rows(uuids, rows, 2, normalization,
                                                EmbeddingArtifactLimits{}, options);
        ASSERT_FALSE(batch.has_value()) << name;
        EXPECT_NE(batch.error().to_string().find(c.error), std::string::npos)
            << name << ": " << batch.error().to_string();
      }
    }
  }
}

// The checked form asks before anything else, before each row and before each row is hashed,
// and its check's own error ends the assembly; the dimension is refused before any bound.
TEST(VectorBatchTest, TheCheckedFormStopsWithItsChecksError) {
  UnsortedVectorRows rows{{uuid_of(2), uuid_of(1)}, {1, 0, 0, 1}};
  const std::set<Uuid> eligible{uuid_of(1), uuid_of(2)};
  const auto plain = build_complete_vector_batch(rows, eligible, 2, EmbeddingNormalization::kNone,
                                                 EmbeddingArtifactLimits{});
  ASSERT_TRUE(plain.has_value());
  for (int stop_at = 1; stop_at <= 6; ++stop_at) {
    int asked = 0;
    const VectorBatchCheck check = [&]() -> SearchResult<void> {
      if (++asked == stop_at) return search_fail(SearchStorageError::lock("here", "held"));
      return {};
    };
    const auto batch = build_complete_vector_batch(
        rows, eligible, uint64_t{2}, EmbeddingNormalization::kNone, EmbeddingArtifactLimits{}, check);
    if (stop_at == 6) {
      ASSERT_TRUE(batch.has_value());
      EXPECT_EQ(asked, 5);
      EXPECT_EQ(batch->content_digest, plain->content_digest);
      continue;
    }
    ASSERT_FALSE(batch.has_value()) << stop_at;
    EXPECT_EQ(batch.error().kind(), SearchStorageError::Kind::kLock) << stop_at;
  }
  EmbeddingArtifactLimits few;
  few.stored_vectors = 1;
  const auto never = [] { return SearchResult<void>{}; };
  EXPECT_EQ(build_complete_vector_batch(rows, eligible, uint64_t{1} << 31,
                                        EmbeddingNormalization::kNone, few, never)
                .error()
                .to_string(),
            SearchStorageError::resource_exhausted("vector_dimensions", few.vector_dimensions)
                .to_string());
  EXPECT_EQ(build_complete_vector_batch(rows, eligible, uint64_t{2}, EmbeddingNormalization::kNone,
                                        few, never)
                .error()
                .subject(),
            "embedding_rows");
}

}  // namespace
}  // namespace kw::storage::vector_batch_test
