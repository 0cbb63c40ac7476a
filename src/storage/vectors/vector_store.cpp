/*
 * Checks stored vectors and their manifests, keeps an in-memory snapshot sorted by UUID, and
 * accumulates the sums a cosine score needs. Dimension, finiteness and non-zero norm are checked
 * by shared helpers, so single vectors, batches and whole snapshots obey the same limits. An
 * upsert runs the value check and then the full snapshot check before it changes a row. Failures
 * come back as SearchStorageError values, and the functions hold no state between calls.
 */
#include "storage/vectors/vector_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <arrow/type.h>

#include "storage/project/file_io.h"
#include "storage/search/search_guards.h"

namespace kw::storage {

namespace {

// Arrow takes a fixed-size list's length as int32_t, so this cap keeps the cast in
// validate_vector_batch in range even when the configured limit is larger.
constexpr uint64_t kMaxDimension = 2147483647;  // 2^31 - 1

std::unexpected<SearchStorageError> err(SearchStorageError e) { return std::unexpected(std::move(e)); }

// Dimension checks shared by single vectors, batches and snapshots.
std::optional<SearchStorageError> check_dimension(uint64_t d, const VectorLimits& limits) {
  if (d == 0) {
    return SearchStorageError::invalid_selector("vector", "dimension must be greater than zero");
  }
  if (d > limits.vector_dimensions || d > kMaxDimension) {
    return SearchStorageError::resource_exhausted("vector_dimensions", limits.vector_dimensions);
  }
  return std::nullopt;
}

// rows * d within `vector_cells`, overflow included.
bool cells_fit(uint64_t rows, uint64_t d, const VectorLimits& limits) {
  // Dividing first avoids a wrapped product: with rows = 2^63 and d = 2 the product would wrap to
  // 0 and pass, while max / 2 = 2^63 - 1 is below rows and rejects it.
  if (d != 0 && rows > std::numeric_limits<uint64_t>::max() / d) return false;
  return rows * d <= limits.vector_cells;
}

std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " +
         std::to_string(error_number) + ")";
}

// Orders by unsigned bytes from the first one on. The snapshot check and the binary search in
// upsert_stored_vector must share this order, or lookups would miss rows.
bool uuid_less(const NodeUuid& a, const NodeUuid& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

SearchResult<std::shared_ptr<arrow::Schema>> validate_vector_batch(uint64_t dimension,
                                                                   const VectorLimits& limits) {
  if (auto e = check_dimension(dimension, limits)) return err(*e);
  return arrow::schema({
      arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("vector",
                   arrow::fixed_size_list(arrow::field("item", arrow::float32(), false),
                                          static_cast<int32_t>(dimension)),
                   false),
      arrow::field("updated_at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false),
  });
}

bool vector_rows_pass_value_checks(std::span<const float> values, uint64_t dimension,
                                   const VectorLimits& limits) {
  // The dimension check comes first, so a zero dimension never reaches the modulo. An empty batch
  // passes, having no row to fail.
  if (check_dimension(dimension, limits) || values.size() % dimension != 0) return false;
  const auto* bits = reinterpret_cast<const uint32_t*>(values.data());
  for (size_t start = 0; start < values.size(); start += dimension) {
    // Both masks gather a whole row without branching per value. Infinity's exponent 0x7f800000
    // plus 0x00800000 gives 0x80000000, while the largest finite exponent, 0x7f000000, gives only
    // 0x7f800000 and leaves the top bit clear. The magnitude mask drops the sign, so a row of -0.0
    // counts as all zeros.
    uint32_t non_finite = 0;
    uint32_t magnitude = 0;
    for (size_t j = start; j < start + dimension; ++j) {
      const uint32_t b = bits[j];
      // An all-ones exponent carries into the top bit.
      non_finite |= (b & 0x7f800000u) + 0x00800000u;
      magnitude |= b & 0x7fffffffu;
    }
    // A non-zero float squares to a positive double, so the norm is zero only for all zeros.
    if ((non_finite & 0x80000000u) != 0 || magnitude == 0) return false;
  }
  return true;
}

SearchResult<double> check_vector_values(std::span<const float> values,
                                         const VectorLimits& limits) {
  // The length is the dimension here, so an empty vector is refused before the loop.
  if (auto e = check_dimension(values.size(), limits)) return err(*e);
  double sum = 0;
  for (const float v : values) {
    if (!std::isfinite(v)) {
      return err(SearchStorageError::invalid_selector("vector", "values must be finite Float32"));
    }
    // Widening to double keeps the sum exact enough to test: the smallest float, 2^-149, squares
    // to 2^-298, which a double holds, and squares of the largest floats cannot overflow at any
    // permitted dimension.
    const double x = v;
    sum = std::fma(x, x, sum);
  }
  if (sum == 0) return err(SearchStorageError::invalid_selector("vector", "norm must be non-zero"));
  return sum;
}

SearchResult<void> read_vector_snapshot(const std::vector<StoredVector>& rows,
                                        std::optional<uint64_t> expected_dimension,
                                        const VectorLimits& limits, const std::string& path) {
  if (rows.size() > limits.stored_vectors) {
    return err(SearchStorageError::resource_exhausted("stored_vectors", limits.stored_vectors));
  }
  // With no rows and no expected dimension there is nothing to check against. An empty snapshot
  // with an expected dimension still has that dimension checked.
  if (!expected_dimension && rows.empty()) return {};
  const uint64_t d = expected_dimension ? *expected_dimension : rows.front().values.size();
  if (auto e = check_dimension(d, limits)) return err(*e);
  if (!cells_fit(rows.size(), d, limits)) {
    return err(SearchStorageError::resource_exhausted("vector_cells", limits.vector_cells));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const uint64_t n = rows[i].values.size();
    if (n != d) {
      return err(SearchStorageError::corrupt_primary_vectors(
          path, "row " + std::to_string(i) + " dimension " + std::to_string(n) +
                    " does not match " + std::to_string(d)));
    }
    const auto checked = check_vector_values(rows[i].values, limits);
    if (!checked) return err(wrap_primary_vector_error(path, checked.error()));
  }
  // Comparing neighbours is enough, since the order is transitive; requiring strictly less also
  // catches duplicates.
  for (size_t i = 1; i < rows.size(); ++i) {
    if (!uuid_less(rows[i - 1].node_uuid, rows[i].node_uuid)) {
      return err(SearchStorageError::corrupt_primary_vectors(
          path, rows[i - 1].node_uuid == rows[i].node_uuid
                    ? "duplicate node_uuid"
                    : "rows are not sorted by ascending node_uuid"));
    }
  }
  return {};
}

SearchResult<bool> upsert_stored_vector(std::vector<StoredVector>& snapshot,
                                        const NodeUuid& node_uuid, std::span<const float> values,
                                        int64_t updated_at, const VectorLimits& limits) {
  const auto checked = check_vector_values(values, limits);
  if (!checked) return err(checked.error());
  // Passing the new vector's length as the expected dimension makes every stored row match it. The
  // check reads the whole snapshot, so each upsert costs time linear in its cells, and it
  // establishes the sorted order that lower_bound relies on.
  const auto valid = read_vector_snapshot(snapshot, values.size(), limits, kMemoryPath);
  if (!valid) return err(valid.error());
  const auto it = std::lower_bound(
      snapshot.begin(), snapshot.end(), node_uuid,
      [](const StoredVector& row, const NodeUuid& key) { return uuid_less(row.node_uuid, key); });
  if (it != snapshot.end() && it->node_uuid == node_uuid) {
    // Equal values leave the old updated_at in place. The comparison is by float value, so 0.0 and
    // -0.0 count as unchanged.
    if (std::equal(it->values.begin(), it->values.end(), values.begin(), values.end())) {
      return false;
    }
    it->values.assign(values.begin(), values.end());
    it->updated_at = updated_at;
    return true;
  }
  // Only an insertion adds a row, so a full snapshot still accepts replacements.
  if (snapshot.size() >= limits.stored_vectors) {
    return err(SearchStorageError::resource_exhausted("stored_vectors", limits.stored_vectors));
  }
  if (!cells_fit(snapshot.size() + 1, values.size(), limits)) {
    return err(SearchStorageError::resource_exhausted("vector_cells", limits.vector_cells));
  }
  snapshot.insert(it, StoredVector{node_uuid, std::vector<float>(values.begin(), values.end()),
                                   updated_at});
  return true;
}

// Sums run over the shorter length, so callers must pass equal lengths for a true cosine. The
// query's norm is left to the caller: query (1, 0) and stored (3, 4) give dot 3 and norm 25, hence
// 3 / (1 * 5) = 0.6.
SearchResult<CosineTerms> cosine_terms(std::span<const float> query,
                                       std::span<const float> stored) {
  CosineTerms terms;
  const size_t n = std::min(query.size(), stored.size());
  for (size_t i = 0; i < n; ++i) {
    const double q = query[i];
    const double s = stored[i];
    terms.dot = std::fma(q, s, terms.dot);
    terms.norm = std::fma(s, s, terms.norm);
    if (!std::isfinite(terms.dot) || !std::isfinite(terms.norm)) {
      return err(SearchStorageError::corrupt_primary_vectors(
          kMemoryPath, "cosine accumulation exceeds supported range"));
    }
  }
  if (terms.norm == 0) {
    return err(SearchStorageError::corrupt_primary_vectors(kMemoryPath, "stored vector has zero norm"));
  }
  return terms;
}

SearchResult<void> sync_vector_snapshot(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return err(SearchStorageError::io("sync vector snapshot", path, os_error_text(errno), errno));
  }
  // The result carries its own error code, so closing the descriptor before looking at it loses
  // nothing and covers both outcomes.
  const auto flushed = flush_to_disk(fd, path);
  ::close(fd);
  if (!flushed) {
    return err(SearchStorageError::io("sync vector snapshot", path,
                                      os_error_text(flushed.error().code), flushed.error().code));
  }
  return {};
}

SearchResult<void> check_vector_manifest_key(const std::filesystem::path& path,
                                             const SearchIndexManifest& manifest,
                                             const SearchArtifactKey& key, uint32_t dimension) {
  if (auto served = check_vector_manifest_key(path, manifest, key); !served) return served;
  // An absent dimension compares unequal to any number, so it fails here too and is reported as 0.
  if (manifest.dimension != dimension) {
    return err(SearchStorageError::invalid_selector(
        "vector", "dimension " + std::to_string(dimension) + " does not match stored dimension " +
                      std::to_string(manifest.dimension.value_or(0))));
  }
  return {};
}

SearchResult<uint32_t> vector_manifest_dimension(const std::filesystem::path& path,
                                                 const SearchIndexManifest& manifest) {
  if (!manifest.space) {
    return err(SearchStorageError::corrupt_primary_vectors(path, "vector manifest omits its space"));
  }
  const auto key = canonical_vector_key(manifest.label, *manifest.space);
  if (!key) return err(wrap_primary_vector_error(path, key.error()));
  if (!manifest.dimension) {
    return err(SearchStorageError::corrupt_primary_vectors(
        path, "vector manifest omits its fixed dimension"));
  }
  // The key is rebuilt from the manifest's own label and space, and the dimension is compared with
  // itself, so only the three-argument overload can fail here.
  const auto checked = check_vector_manifest_key(path, manifest, *key, *manifest.dimension);
  if (!checked) return err(wrap_primary_vector_error(path, checked.error()));
  return *manifest.dimension;
}

}  // namespace kw::storage
