// vectors.parquet of an embedding generation or a vector artifact: one row per node, ascending by
// node UUID, checked whole before it is written and again after it is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "contract/hashing/sha256.h"
#include "contract/unfilled_allocator.h"
#include "contract/uuid/uuid.h"
#include "storage/records/search_storage_error.h"
#include "storage/vectors/vector_blocks.h"
#include "storage/vectors/vector_store.h"

namespace arrow {
class Buffer;
}  // namespace arrow

namespace kw::storage {

// Rows held flat: `dimension` values per row, so a million rows are three allocations, not a
// million. Values are left unset when sized: a load fills them on several threads.
struct VectorSnapshotRows {
  std::vector<Uuid> uuids;
  std::vector<float, UnfilledAllocator<float>> values;
  std::vector<int64_t> updated_at;  // microseconds since the Unix epoch, UTC
  size_t size() const { return uuids.size(); }
  bool operator==(const VectorSnapshotRows&) const = default;
};

// Rows held elsewhere, read in place: the values of row i at `values[i * dimension ...]`, or,
// when `rows_in_place` is given, at `rows_in_place[i]` (then `values` is empty).
struct VectorSnapshotView {
  std::span<const Uuid> uuids;
  std::span<const float> values;
  std::span<const int64_t> updated_at;
  std::span<const float* const> rows_in_place = {};
  // The values passed the stored-vector value checks already, as a publication batch's rows do
  // when it is built: only counts and order are checked again.
  bool values_checked = false;
  size_t size() const { return uuids.size(); }
};

inline VectorSnapshotView view_of(const VectorSnapshotRows& rows) {
  return VectorSnapshotView{rows.uuids, rows.values, rows.updated_at};
}

// Consulted at fixed points; an error ends the operation with it.
using VectorProgressCheck = std::function<SearchResult<void>()>;

// The stored-vector rules over rows held in memory: counts, dimension, values, strictly
// ascending UUIDs. Failures name `path`.
SearchResult<void> validate_stored_vector_rows(const VectorSnapshotView& rows, uint64_t dimension,
                                               const VectorLimits& limits,
                                               const std::filesystem::path& path);
inline SearchResult<void> validate_stored_vector_rows(const VectorSnapshotRows& rows,
                                                      uint64_t dimension,
                                                      const VectorLimits& limits,
                                                      const std::filesystem::path& path) {
  return validate_stored_vector_rows(view_of(rows), dimension, limits, path);
}

// The file is opened without following a link, bounded by `vector_parquet_bytes` before it is
// read, and every count is checked before the memory it sizes is taken. Without a progress
// check, row groups are decoded side by side; a file that fails there is read again in order,
// so its error is the one the in-order read meets first. With `content_digest`, also the
// canonical UUID/vector digest of the rows (`embedding_content_digest`), hashed as they arrive.
SearchResult<VectorSnapshotRows> load_vector_snapshot(const std::filesystem::path& dir,
                                                      uint64_t dimension,
                                                      const VectorLimits& limits,
                                                      const VectorProgressCheck& check = {},
                                                      Sha256Digest* content_digest = nullptr);

// The same rows, checks, errors and digest as `load_vector_snapshot` without a progress check,
// decoded straight into the scoring layout with its norms: a batch of rows at a time passes
// through flat, never the whole table.
SearchResult<VectorBlocks> load_vector_snapshot_blocks(const std::filesystem::path& dir,
                                                       uint64_t dimension,
                                                       const VectorLimits& limits,
                                                       Sha256Digest* content_digest = nullptr);

// An open vectors.parquet mapped read-only, so that the SHA-256 of its bytes and the decoding of
// its rows read it at the same time without copying it: the disk is read once. Each reader drops
// the pages it has finished with, so the file never lies in memory whole beside its rows. The
// generation files it serves are never rewritten in place.
class MappedVectorFile final {
 public:
  // None when the file cannot be mapped (it is empty, or the system refuses): it is then read.
  static std::optional<MappedVectorFile> map(int fd, uint64_t size);

  std::span<const uint8_t> bytes() const;
  // The SHA-256 of every byte in order, the pages dropped behind it.
  Sha256Digest hash() const;
  // Drops the whole pages of [begin, end); they are read back from the file if touched again.
  void release(uint64_t begin, uint64_t end) const;
  const std::shared_ptr<arrow::Buffer>& buffer() const { return mapping_; }

 private:
  explicit MappedVectorFile(std::shared_ptr<arrow::Buffer> mapping)
      : mapping_(std::move(mapping)) {}
  std::shared_ptr<arrow::Buffer> mapping_;
};

// `load_vector_snapshot_blocks` of dir/vectors.parquet over its mapping: the same rows, checks,
// errors and digest, the row groups decoded from the mapped pages without a read.
SearchResult<VectorBlocks> load_vector_snapshot_blocks(const MappedVectorFile& file,
                                                       const std::filesystem::path& dir,
                                                       uint64_t dimension,
                                                       const VectorLimits& limits,
                                                       Sha256Digest* content_digest = nullptr);

// Writes dir/vectors.parquet (replacing one there) and flushes it; returns its path. With
// `written`, also the SHA-256 of the bytes written, which is the file's as it was written.
SearchResult<std::filesystem::path> write_vector_snapshot(const std::filesystem::path& dir,
                                                          const VectorSnapshotView& rows,
                                                          uint64_t dimension,
                                                          const VectorLimits& limits,
                                                          const VectorProgressCheck& check = {},
                                                          Sha256Digest* written = nullptr);
inline SearchResult<std::filesystem::path> write_vector_snapshot(
    const std::filesystem::path& dir, const VectorSnapshotRows& rows, uint64_t dimension,
    const VectorLimits& limits, const VectorProgressCheck& check = {}) {
  return write_vector_snapshot(dir, view_of(rows), dimension, limits, check);
}

}  // namespace kw::storage
