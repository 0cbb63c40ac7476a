#include "storage/vectors/cosine_search.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/embeddings/vector_snapshot.h"
#include "storage/search/search_guards.h"
#include "storage/topology/side_task.h"

namespace kw::storage {

namespace {

using VE = SearchStorageError;

// A quarter of it holds the largest snapshot the default bounds allow (100,000,000 values with
// their UUIDs, stamps and norms), so that one stays kept beside a few smaller ones.
constexpr uint64_t kVectorCacheBudget = uint64_t{2} << 30;
// Below this many blocks the second worker costs more than it saves.
constexpr size_t kSplitBlocks = 512;
// Blocks scored per pass: their dots stay in the first-level cache until selected.
constexpr size_t kPassBlocks = 32;

bool ranks_before(const VectorHit& a, const VectorHit& b) {
  return compare_search_hits(a, b) == std::strong_ordering::less;
}

struct Selection {
  std::vector<VectorHit> heap;  // the best so far, the worst on top
  std::optional<SearchStorageError> error;
};

// Rows of `eligible` marked in stored order; both lists ascend, compared as big-endian words.
std::vector<uint8_t> eligibility_mask(const VectorBlocks& blocks, const EligibleNodes& eligible,
                                      size_t& count) {
  std::vector<uint8_t> mask(blocks.block_count() * kVectorBlockRows, 0);
  count = 0;
  size_t j = 0;
  for (size_t i = 0; i < blocks.size() && j < eligible.size(); ++i) {
    const Uuid& row = blocks.uuids[i];
    while (j < eligible.size() && Uuid(eligible[j]) < row) ++j;
    if (j < eligible.size() && Uuid(eligible[j]) == row) {
      mask[i] = 1;
      ++count;
      ++j;
    }
  }
  return mask;
}

void select_blocks(const VectorBlocks& blocks, std::span<const double> query, double query_norm,
                   const std::vector<uint8_t>& mask, size_t first, size_t end, uint64_t limit,
                   Selection& out) {
  std::vector<double> dots(kPassBlocks * kVectorBlockRows);
  const auto fail_with = [&](const char* reason) {
    out.error = VE::corrupt_primary_vectors(kMemoryPath, reason);
  };
  for (size_t b = first; b < end; b += kPassBlocks) {
    const size_t pass_end = std::min(end, b + kPassBlocks);
    const size_t row_begin = b * kVectorBlockRows;
    const size_t row_end = std::min(blocks.size(), pass_end * kVectorBlockRows);
    if (std::find(mask.begin() + row_begin, mask.begin() + row_end, 1) ==
        mask.begin() + row_end) {
      continue;
    }
    score_vector_blocks(blocks, query, b, pass_end, dots.data());
    for (size_t r = row_begin; r < row_end; ++r) {
      if (mask[r] == 0) continue;
      const double dot = dots[r - row_begin];
      const double norm = blocks.norms[r];
      if (!std::isfinite(dot) || !std::isfinite(norm)) {
        return fail_with("cosine accumulation exceeds supported range");
      }
      if (norm == 0) return fail_with("stored vector has zero norm");
      const double s = cosine_score(dot, norm, query_norm);
      if (!std::isfinite(s)) return fail_with("cosine score is not finite");
      VectorHit hit;
      std::memcpy(hit.node_uuid.data(), blocks.uuids[r].bytes().data(), 16);
      hit.score = s;
      if (out.heap.size() < limit) {
        out.heap.push_back(hit);
        std::push_heap(out.heap.begin(), out.heap.end(), ranks_before);
      } else if (ranks_before(hit, out.heap.front())) {
        std::pop_heap(out.heap.begin(), out.heap.end(), ranks_before);
        out.heap.back() = hit;
        std::push_heap(out.heap.begin(), out.heap.end(), ranks_before);
      }
    }
  }
}

}  // namespace

DecodedFileCache& vector_block_cache() {
  // Never destroyed: a search still running at process exit may still reach it.
  static DecodedFileCache* const cache =
      std::make_unique<DecodedFileCache>(kVectorCacheBudget).release();
  return *cache;
}

double cosine_score(double dot, double row_norm, double query_norm) {
  const double score = dot / std::sqrt(row_norm * query_norm);
  // Written out so that a NaN passes both bounds unchanged.
  const double above = score < -1.0 ? -1.0 : score;
  return above > 1.0 ? 1.0 : above;
}

SearchResult<LoadedVectorRows> load_vector_blocks(const std::filesystem::path& dir,
                                                  uint64_t dimension, const VectorLimits& limits,
                                                  DecodedFileCache* cache,
                                                  std::shared_ptr<const VectorBlocks> decoded,
                                                  const VectorLimits& decoded_limits) {
  const std::filesystem::path file = dir / "vectors.parquet";
  const auto identity = [&]() -> std::optional<FileIdentity> {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileIdentity key = content_identity(file, st);
    key.path = "\x01kw-vector-blocks\x01" + std::to_string(dimension) + "\x01" + key.path;
    return key;
  };
  std::optional<FileIdentity> before;
  if (cache != nullptr) {
    before = identity();
    if (before) {
      if (auto kept = cache->find_derived(*before)) {
        return LoadedVectorRows{std::static_pointer_cast<const VectorBlocks>(kept)};
      }
    }
  }
  // Rows that passed bounds no looser than these pass these too, with the same values.
  const bool reuse = decoded != nullptr && decoded->size() != 0 &&
                     decoded->dimension == dimension &&
                     decoded_limits.vector_dimensions <= limits.vector_dimensions &&
                     decoded_limits.stored_vectors <= limits.stored_vectors &&
                     decoded_limits.vector_cells <= limits.vector_cells &&
                     decoded_limits.vector_parquet_bytes <= limits.vector_parquet_bytes;
  std::shared_ptr<const VectorBlocks> blocks;
  if (reuse) {
    blocks = std::move(decoded);
  } else {
    auto loaded = load_vector_snapshot_blocks(dir, dimension, limits);
    if (!loaded) return std::unexpected(loaded.error());
    blocks = std::make_shared<const VectorBlocks>(std::move(*loaded));
  }
  // Kept only when the file read is the one inspected before the read.
  if (before && identity() == before) cache->keep_derived(*before, blocks, blocks->bytes());
  return LoadedVectorRows{std::move(blocks)};
}

SearchResult<std::vector<VectorHit>> cosine_vector_search(const VectorSnapshotRows& rows,
                                                          std::span<const float> query,
                                                          const EligibleNodes& eligible,
                                                          uint64_t limit,
                                                          const VectorLimits& limits,
                                                          const VectorWorkRunner& runner) {
  if (auto checked = check_vector_values(query, limits); !checked) {
    return std::unexpected(checked.error());
  }
  // Rows held flat share one length: a length other than the query's is row 0's.
  if (rows.size() != 0 && rows.values.size() % rows.size() == 0 &&
      rows.values.size() / rows.size() != query.size()) {
    return search_fail(VE::corrupt_primary_vectors(
        kMemoryPath, "row 0 dimension " + std::to_string(rows.values.size() / rows.size()) +
                         " does not match " + std::to_string(query.size())));
  }
  if (auto valid = validate_stored_vector_rows(rows, query.size(), limits, kMemoryPath); !valid) {
    return std::unexpected(valid.error());
  }
  VectorSnapshotRows copy = rows;
  const VectorBlocks blocks = block_vector_rows(std::move(copy), query.size());
  return cosine_vector_search(blocks, query, eligible, limit, limits, runner);
}

SearchResult<std::vector<VectorHit>> cosine_vector_search(const VectorBlocks& blocks,
                                                          std::span<const float> query,
                                                          const EligibleNodes& eligible,
                                                          uint64_t limit,
                                                          const VectorLimits& limits,
                                                          const VectorWorkRunner& runner) {
  auto query_norm = check_vector_values(query, limits);
  if (!query_norm) return std::unexpected(query_norm.error());
  if (blocks.size() > limits.stored_vectors) {
    return search_fail(VE::resource_exhausted("stored_vectors", limits.stored_vectors));
  }
  if (blocks.size() != 0 && blocks.dimension != query.size()) {
    return search_fail(VE::corrupt_primary_vectors(
        kMemoryPath, "row 0 dimension " + std::to_string(blocks.dimension) + " does not match " +
                         std::to_string(query.size())));
  }
  const uint64_t d = query.size();
  if (blocks.size() > limits.vector_cells / d) {
    return search_fail(VE::resource_exhausted("vector_cells", limits.vector_cells));
  }
  if (eligible.size() > limits.eligible_nodes) {
    return search_fail(VE::resource_exhausted("eligible_nodes", limits.eligible_nodes));
  }
  if (auto ok = check_search_limit(limit, limits); !ok) return std::unexpected(ok.error());

  size_t eligible_rows = 0;
  const std::vector<uint8_t> mask = eligibility_mask(blocks, eligible, eligible_rows);
  std::vector<VectorHit> hits;
  if (eligible_rows == 0) return hits;
  std::vector<double> wide(query.begin(), query.end());
  const size_t block_count = blocks.block_count();
  const size_t middle = block_count >= kSplitBlocks ? block_count / 2 : block_count;
  Selection first;
  Selection second;
  const auto run_second = [&] {
    select_blocks(blocks, wide, *query_norm, mask, middle, block_count, limit, second);
  };
  if (middle < block_count) {
    if (runner) {
      const auto wait = runner(run_second);
      select_blocks(blocks, wide, *query_norm, mask, 0, middle, limit, first);
      wait();
    } else {
      SideTask<int> side([&] {
        run_second();
        return 0;
      });
      select_blocks(blocks, wide, *query_norm, mask, 0, middle, limit, first);
      side.get();
    }
  } else {
    select_blocks(blocks, wide, *query_norm, mask, 0, middle, limit, first);
  }
  // The first failure in stored order, as one pass over all rows would meet it.
  if (first.error) return search_fail(std::move(*first.error));
  if (second.error) return search_fail(std::move(*second.error));
  hits = std::move(first.heap);
  hits.insert(hits.end(), second.heap.begin(), second.heap.end());
  sort_search_hits(std::span<VectorHit>(hits));
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

SearchResult<std::vector<VectorHit>> search_vector_generation(
    const PublishedSearch& version, std::span<const float> query, const EligibleNodes& eligible,
    uint64_t limit, const VectorLimits& limits, DecodedFileCache* cache,
    const VectorWorkRunner& runner) {
  auto dimension = vector_manifest_dimension(version.version_dir, version.manifest);
  if (!dimension) return std::unexpected(dimension.error());
  if (query.size() != *dimension) {
    return search_fail(VE::invalid_selector(
        "vector", "dimension " + std::to_string(query.size()) +
                      " does not match stored dimension " + std::to_string(*dimension)));
  }
  auto loaded = load_vector_blocks(version.version_dir, *dimension, limits, cache);
  if (!loaded) return std::unexpected(loaded.error());
  return cosine_vector_search(*loaded->blocks, query, eligible, limit, limits, runner);
}

}  // namespace kw::storage
