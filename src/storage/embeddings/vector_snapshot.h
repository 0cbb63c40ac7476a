// vectors.parquet of an embedding generation or a vector artifact: one row per node, ascending by
// node UUID, checked whole before it is written and again after it is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "contract/uuid.h"
#include "storage/records/search_storage_error.h"
#include "storage/vectors/vector_store.h"

namespace kw::storage {

// Rows held flat: `dimension` values per row, so a million rows are three allocations, not a
// million.
struct VectorSnapshotRows {
  std::vector<Uuid> uuids;
  std::vector<float> values;
  std::vector<int64_t> updated_at;  // microseconds since the Unix epoch, UTC
  size_t size() const { return uuids.size(); }
  bool operator==(const VectorSnapshotRows&) const = default;
};

// Consulted at fixed points; an error ends the operation with it.
using VectorProgressCheck = std::function<SearchResult<void>()>;

// The stored-vector rules over rows held in memory: counts, dimension, values, strictly
// ascending UUIDs. Failures name `path`.
SearchResult<void> validate_stored_vector_rows(const VectorSnapshotRows& rows, uint64_t dimension,
                                               const VectorLimits& limits,
                                               const std::filesystem::path& path);

// The file is opened without following a link, bounded by `vector_parquet_bytes` before it is
// read, and every count is checked before the memory it sizes is taken.
SearchResult<VectorSnapshotRows> load_vector_snapshot(const std::filesystem::path& dir,
                                                      uint64_t dimension,
                                                      const VectorLimits& limits,
                                                      const VectorProgressCheck& check = {});

// Writes dir/vectors.parquet (replacing one there) and flushes it; returns its path.
SearchResult<std::filesystem::path> write_vector_snapshot(const std::filesystem::path& dir,
                                                          const VectorSnapshotRows& rows,
                                                          uint64_t dimension,
                                                          const VectorLimits& limits,
                                                          const VectorProgressCheck& check = {});

}  // namespace kw::storage
