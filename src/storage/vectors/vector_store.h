#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "storage/records/search_storage_error.h"
#include "storage/search/search_manifest.h"

namespace kw::storage {

using NodeUuid = std::array<uint8_t, 16>;

// One node's stored vector.
struct StoredVector {
  NodeUuid node_uuid{};
  std::vector<float> values;
  int64_t updated_at = 0;  // microseconds since the Unix epoch, UTC
  bool operator==(const StoredVector&) const = default;
};

struct VectorLimits {
  uint64_t vector_dimensions = 4096;
  uint64_t stored_vectors = 1000000;
  uint64_t vector_cells = 100000000;
  uint64_t eligible_nodes = 1000000;
  uint64_t search_results = 10000;
  uint64_t vector_parquet_bytes = 4294967296;
};

// The path text of checks over a snapshot held in memory.
inline constexpr char kMemoryPath[] = "<memory>";
// Written into every vector manifest by the publisher of vector indexes.
inline constexpr char kVectorBackendVersion[] = "arrow-parquet-58";
inline constexpr char kVectorContractVersion[] = "knotwright_vector_v1";

// The stored-vector table schema for dimension d, after checking d.
SearchResult<std::shared_ptr<arrow::Schema>> validate_vector_batch(uint64_t dimension,
                                                                   const VectorLimits& limits);
// Sum of squares of a vector (fused multiply-add per element), after checking it.
// True when `check_vector_values` passes every row of `dimension` values in `values`: every
// value finite and no row all zeros. Decided from the bits in one pass, so that batches of
// millions of rows are checked at memory speed; false sends the caller to the per-row check
// for the error of the first failing row.
bool vector_rows_pass_value_checks(std::span<const float> values, uint64_t dimension,
                                   const VectorLimits& limits);

SearchResult<double> check_vector_values(std::span<const float> values,
                                         const VectorLimits& limits);
// Checks rows as a valid snapshot: limits, dimensions, values, strictly ascending UUIDs.
SearchResult<void> read_vector_snapshot(const std::vector<StoredVector>& rows,
                                        std::optional<uint64_t> expected_dimension,
                                        const VectorLimits& limits, const std::string& path);
// Inserts or replaces one node's vector keeping the snapshot sorted; false when nothing changed.
SearchResult<bool> upsert_stored_vector(std::vector<StoredVector>& snapshot,
                                        const NodeUuid& node_uuid, std::span<const float> values,
                                        int64_t updated_at, const VectorLimits& limits);

struct CosineTerms {
  double dot = 0;
  double norm = 0;  // sum of squares of the stored vector
};
SearchResult<CosineTerms> cosine_terms(std::span<const float> query,
                                       std::span<const float> stored);

// Flushes a written snapshot file to stable storage.
SearchResult<void> sync_vector_snapshot(const std::filesystem::path& path);

// A loaded vector manifest (read from `path`) against the key and dimension asked for.
SearchResult<void> check_vector_manifest_key(const std::filesystem::path& path,
                                             const SearchIndexManifest& manifest,
                                             const SearchArtifactKey& key, uint32_t dimension);
SearchResult<uint32_t> vector_manifest_dimension(const std::filesystem::path& path,
                                                 const SearchIndexManifest& manifest);

}  // namespace kw::storage
