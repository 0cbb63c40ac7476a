#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/properties/property_value.h"

namespace kw::storage {

// Ordered by the 16 bytes compared as unsigned bytes.
using UuidSelection = std::set<EntityUuid>;
// The order of `UuidSelection` (bytes as unsigned, first to last), as two big-endian words.
inline bool uuid_less(const EntityUuid& a, const EntityUuid& b) {
  uint64_t x[2];
  uint64_t y[2];
  std::memcpy(x, a.data(), 16);
  std::memcpy(y, b.data(), 16);
  const uint64_t a0 = __builtin_bswap64(x[0]);
  const uint64_t b0 = __builtin_bswap64(y[0]);
  if (a0 != b0) return a0 < b0;
  return __builtin_bswap64(x[1]) < __builtin_bswap64(y[1]);
}


// A hash of the 16 bytes, for lookups of a few identities among millions of rows.
struct EntityUuidHash {
  size_t operator()(const EntityUuid& uuid) const {
    uint64_t w[2];
    std::memcpy(w, uuid.data(), 16);
    uint64_t h = (w[0] * 0x9E3779B97F4A7C15ull) ^ w[1];
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

// Appends the identities of a FixedSizeBinary(16) column in row order; a null fails.
Status append_graph_uuids(const arrow::Array& column, std::vector<EntityUuid>& out);

// A graph table file read whole, under its stored schema.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_graph_parquet(
    const std::filesystem::path& path);

// Only the named columns of a graph table file, each of which it must have.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_graph_columns(
    const std::filesystem::path& path, const std::vector<std::string>& names);

// The "*.parquet" files directly inside `dir`, sorted by name bytes; a missing directory gives
// none; a symbolic link anywhere in it fails.
Result<std::vector<std::filesystem::path>> list_graph_parquet_files(
    const std::filesystem::path& dir);

// Writes the batch in place with the Parquet writer's defaults and the Arrow schema stored.
Status write_graph_parquet(const std::filesystem::path& path,
                           const std::shared_ptr<arrow::RecordBatch>& batch);

// Copies the rows whose key UUID is selected, ordered by UUID then source position.
Status project_graph_table(const std::filesystem::path& source,
                           const std::filesystem::path& target, std::string_view key_column,
                           const UuidSelection& selection);
Status project_graph_table_dir(const std::filesystem::path& source_dir,
                               const std::filesystem::path& target_dir,
                               std::string_view key_column, const UuidSelection& selection);

Status require_empty_graph_table(const std::filesystem::path& path);
// Removes "topology", "properties", "edge_properties", "knotwright.yaml" and "ontology.yaml".
Status clear_projection_target(const std::filesystem::path& target);
KwError missing_endpoint_error();

// Registers Arrow's compute kernels (take) once per process.
Status ensure_compute();

}  // namespace kw::storage
