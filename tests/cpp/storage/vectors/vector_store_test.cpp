/*
 * Checks the rules for stored vectors apart from the publishing of artifacts: snapshot validation,
 * sorted upsert, cosine terms, the Arrow schema, manifest checks and file sync. Most failures are
 * compared by their whole message, which pins down which check reports first when input breaks
 * several rules. The tests share no state, but within the upsert test a single snapshot passes
 * from call to call, so the order of its steps matters.
 */
#include <cmath>
#include <limits>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "storage/catalog/workspace_fixture.h"
#include "storage/vectors/vector_store.h"

namespace kw::storage::vector_store_test {
namespace {

// Ids differ only in the last byte, so they sort in the order of the small numbers given.
NodeUuid uuid(uint8_t last) {
  NodeUuid u{};
  u[15] = last;
  return u;
}

StoredVector row(uint8_t id, std::vector<float> values, int64_t at = 0) {
  return StoredVector{uuid(id), std::move(values), at};
}

// An empty string stands for success, matching the empty `message` of the valid cases.
std::string message_of(const SearchResult<void>& r) { return r ? "" : r.error().to_string(); }

TEST(VectorStoreTest, SnapshotChecksInOrder) {
  const VectorLimits limits;
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<StoredVector> rows;
    // With no value given, the rows are measured against the first one; a given value is checked
    // even when there are no rows.
    std::optional<uint64_t> dimension;
    std::string message;  // empty: valid
  };
  // Where a case breaks two rules, the message shows which check comes first: ids 2, 1 with a NaN
  // report the NaN, not the order. Row numbers count from 0, so the short third row is "row 2".
  // The largest floats square to about 1.2e77, past Float32 but within double, and must still
  // pass.
  const Case cases[] = {
      {"empty", {}, std::nullopt, ""},
      {"empty with zero dimension", {}, 0,
       "invalid search vector: dimension must be greater than zero"},
      {"short third row", {row(1, {1, 2}), row(2, {1, 2}), row(3, {1})}, std::nullopt,
       "corrupt primary vector data at snap.parquet: row 2 dimension 1 does not match 2"},
      {"non-finite before sort order", {row(2, {1, 2}), row(1, {kNan, 1})}, std::nullopt,
       "corrupt primary vector data at snap.parquet: invalid search vector: values must be "
       "finite Float32"},
      {"duplicate", {row(1, {1}), row(1, {2})}, std::nullopt,
       "corrupt primary vector data at snap.parquet: duplicate node_uuid"},
      {"descending", {row(2, {1}), row(1, {2})}, std::nullopt,
       "corrupt primary vector data at snap.parquet: rows are not sorted by ascending node_uuid"},
      {"zero vector", {row(1, {0, -0.0f})}, std::nullopt,
       "corrupt primary vector data at snap.parquet: invalid search vector: norm must be non-zero"},
      {"largest floats", {row(1, std::vector<float>(8, std::numeric_limits<float>::max()))},
       std::nullopt, ""},
      {"dimension at limit", {}, 4096, ""},
      {"dimension past limit", {}, 4097,
       "search resource limit exceeded for vector_dimensions: limit 4096"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(read_vector_snapshot(c.rows, c.dimension, limits, "snap.parquet")),
              c.message)
        << c.name;
  }
  // The limits are set so that each call below breaks just one of them.
  const VectorLimits small{.vector_dimensions = 4, .stored_vectors = 2, .vector_cells = 4};
  // Three rows of one value make 3 cells, within the limit of 4, so only the row count is
  // exceeded.
  EXPECT_EQ(message_of(read_vector_snapshot({row(1, {1}), row(2, {1}), row(3, {1})}, {}, small,
                                            "p")),
            "search resource limit exceeded for stored_vectors: limit 2");
  // Two rows of three values keep to the row and dimension limits, but 2 * 3 = 6 cells exceed 4.
  EXPECT_EQ(message_of(read_vector_snapshot({row(1, {1, 1, 1}), row(2, {1, 1, 1})}, {}, small,
                                            "p")),
            "search resource limit exceeded for vector_cells: limit 4");
}

TEST(VectorStoreTest, UpsertKeepsOrderAndReportsChange) {
  const VectorLimits limits{.vector_dimensions = 8, .stored_vectors = 2, .vector_cells = 100};
  std::vector<StoredVector> snapshot;
  EXPECT_TRUE(*upsert_stored_vector(snapshot, uuid(5), std::vector<float>{1, 0}, 10, limits));
  EXPECT_TRUE(*upsert_stored_vector(snapshot, uuid(2), std::vector<float>{0, 1}, 11, limits));
  // Node 2 was added second yet comes first: an insert goes to its sorted place, not to the end.
  EXPECT_EQ(snapshot, (std::vector<StoredVector>{row(2, {0, 1}, 11), row(5, {1, 0}, 10)}));

  // Same values, and -0.0 over 0.0, change nothing (not even the time).
  EXPECT_FALSE(*upsert_stored_vector(snapshot, uuid(2), std::vector<float>{-0.0f, 1}, 99, limits));
  // The time stays 11, not 99, because an upsert that changes no value leaves the whole row alone.
  EXPECT_EQ(snapshot[0].updated_at, 11);
  // A full snapshot still replaces, but takes no new node.
  EXPECT_TRUE(*upsert_stored_vector(snapshot, uuid(5), std::vector<float>{2, 0}, 12, limits));
  const auto full = upsert_stored_vector(snapshot, uuid(7), std::vector<float>{1, 1}, 13, limits);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().to_string(), "search resource limit exceeded for stored_vectors: limit 2");
  // Another dimension fails at the first row; the snapshot is left as it was.
  const auto other = upsert_stored_vector(snapshot, uuid(1), std::vector<float>{1, 1, 1}, 0, limits);
  ASSERT_FALSE(other.has_value());
  // The stored rows are measured against the new vector's length, hence "dimension 2 does not
  // match 3". Node 1 would also be one row too many for the full snapshot, so the dimension is
  // checked before the row limit.
  EXPECT_EQ(other.error().to_string(),
            "corrupt primary vector data at <memory>: row 0 dimension 2 does not match 3");
  EXPECT_EQ(snapshot.size(), 2u);
}

TEST(VectorStoreTest, CosineTermsAndSchema) {
  const auto terms = cosine_terms(std::vector<float>{1, 2}, std::vector<float>{3, 4});
  ASSERT_TRUE(terms.has_value());
  // 1 * 3 + 2 * 4 = 11.
  EXPECT_EQ(terms->dot, 11.0);
  // The norm belongs to the second, stored vector and is left squared: 9 + 16 = 25, with no root
  // taken.
  EXPECT_EQ(terms->norm, 25.0);
  EXPECT_EQ(cosine_terms(std::vector<float>{1}, std::vector<float>{0}).error().to_string(),
            "corrupt primary vector data at <memory>: stored vector has zero norm");
  // The NaN is in the first vector and the stored one is fine, so it is the accumulated sum that
  // gets refused.
  EXPECT_EQ(cosine_terms(std::vector<float>{std::nanf("")}, std::vector<float>{1})
                .error()
                .to_string(),
            "corrupt primary vector data at <memory>: cosine accumulation exceeds supported range");

  const auto schema = validate_vector_batch(3, VectorLimits{});
  ASSERT_TRUE(schema.has_value());
  // Comparing the printed schema fixes names, order, types, the list size of 3 and the absence of
  // nulls all at once.
  EXPECT_EQ((*schema)->ToString(),
            "node_uuid: fixed_size_binary[16] not null\n"
            "vector: fixed_size_list<item: float not null>[3] not null\n"
            "updated_at: timestamp[us, tz=UTC] not null");
  EXPECT_FALSE(validate_vector_batch(0, VectorLimits{}).has_value());
}

TEST(VectorStoreTest, ManifestKeyChecks) {
  const std::filesystem::path path = "/idx/manifest.json";
  // A complete, valid manifest; the cases below copy it and spoil one field each, so each message
  // has a single cause.
  SearchIndexManifest good;
  good.index_kind = SearchIndexKind::kVector;
  good.label = "Doc";
  good.space = "space";
  good.dimension = 768;
  good.backend_version = kVectorBackendVersion;
  good.contract_version = kVectorContractVersion;
  good.completed = true;
  EXPECT_EQ(*vector_manifest_dimension(path, good), 768u);
  const auto key = canonical_vector_key("Doc", "space").value();
  // A wrong dimension in the request is reported as an invalid vector, not as corrupt data, since
  // the manifest itself is sound.
  EXPECT_EQ(check_vector_manifest_key(path, good, key, 384).error().to_string(),
            "invalid search vector: dimension 384 does not match stored dimension 768");

  SearchIndexManifest incomplete = good;
  incomplete.completed = false;
  // Dimension 768 matches here, which leaves the unset `completed` as the only reason for refusal.
  EXPECT_EQ(check_vector_manifest_key(path, incomplete, key, 768).error().to_string(),
            "corrupt primary vector data at /idx/manifest.json: vector manifest does not match "
            "the requested backend key");
  SearchIndexManifest no_space = good;
  no_space.space.reset();
  EXPECT_EQ(vector_manifest_dimension(path, no_space).error().to_string(),
            "corrupt primary vector data at /idx/manifest.json: vector manifest omits its space");
  SearchIndexManifest no_dimension = good;
  no_dimension.dimension.reset();
  EXPECT_EQ(vector_manifest_dimension(path, no_dimension).error().to_string(),
            "corrupt primary vector data at /idx/manifest.json: vector manifest omits its fixed "
            "dimension");
}

TEST(VectorStoreTest, SyncReportsMissingFiles) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "v.parquet", "x");
  // One byte of text is no Parquet file, yet the sync succeeds: it does not look at the content.
  EXPECT_TRUE(sync_vector_snapshot(dir.path() / "v.parquet").has_value());
  const auto missing = sync_vector_snapshot(dir.path() / "none.parquet");
  ASSERT_FALSE(missing.has_value());
  // Only the start is compared, as the temporary path that follows differs from run to run.
  EXPECT_TRUE(missing.error().to_string().starts_with("search storage sync vector snapshot failed at "));
}

}  // namespace
}  // namespace kw::storage::vector_store_test
