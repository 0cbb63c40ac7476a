#include "storage/vectors/cosine_search.h"

#include <sys/stat.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/embeddings/vector_snapshot.h"
#include "storage/search/search_guards.h"
#include "runtime/side_task.h"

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
  size_t error_row = 0;  // where the error was met
};

// The passes of one search, taken in turn by whichever thread is free: a worker that starts
// late takes fewer. A thread's own passes ascend.
struct Passes {
  size_t count = 0;
  std::atomic<size_t> next{0};
  // Set on a failure: every pass taken afterwards lies past it, so none of them can change which
  // failure comes first.
  std::atomic<bool> failed{false};
  // The best of the threads' heap-worst scores, once a heap holds `limit` hits: a row scoring
  // below it ranks after all of those hits.
  std::atomic<double> bar{-std::numeric_limits<double>::infinity()};
};

// Below this many dimensions a block is read whole: a stage would be a line or two.
constexpr size_t kStagedDimensions = 64;
// A stage that has stopped no block in this many passes in a row is tried once in so many.
constexpr size_t kIdlePasses = 2;
constexpr size_t kRetryPasses = 16;

// The query's side of the bound on a block's remaining scores: past each stage's end, its norm
// rounded up, and the relative margin that covers the rounding of the chains, of the norms and
// of the test itself (a chain of n terms is off by less than n * 2^-53 of its terms' magnitude).
struct StageBounds {
  bool active = false;
  size_t ends[kVectorStages] = {};
  double rest[kVectorStages] = {};
  double margin = 0;
};

StageBounds stage_bounds(std::span<const double> query) {
  StageBounds out;
  const size_t d = query.size();
  if (d < kStagedDimensions) return out;
  out.active = true;
  double sum = 0.0;
  size_t i = d;
  for (size_t s = kVectorStages; s-- > 0;) {
    out.ends[s] = vector_stage_end(d, s);
    for (; i > out.ends[s]; --i) sum += query[i - 1] * query[i - 1];
    out.rest[s] = std::sqrt(sum * (1.0 + 0x1p-18)) * (1.0 + 0x1p-18);
  }
  out.margin = 4.0 * static_cast<double>(d + 8) * 0x1p-53;
  return out;
}

bool uuid_below(const NodeUuidBytes& a, const Uuid& b) { return Uuid(a) < b; }

// As two words: the array's own comparison calls memcmp.
bool same_uuid(const NodeUuidBytes& a, const Uuid& b) {
  uint64_t x[2];
  uint64_t y[2];
  std::memcpy(x, a.data(), 16);
  std::memcpy(y, b.bytes().data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

// The first position from `at` on whose UUID is not below `key`. Forward by doubling steps, then
// by halving: the passes of the other thread lie between a thread's own.
size_t seek_eligible(const EligibleNodes& eligible, size_t at, const Uuid& key) {
  const size_t n = eligible.size();
  size_t low = at;  // everything before it lies below `key`
  size_t high = at;
  for (size_t step = 1; high < n && Uuid(eligible[high]) < key; step *= 2) {
    low = high + 1;
    high = at + step;
  }
  high = std::min(high, n);
  return static_cast<size_t>(
      std::lower_bound(eligible.begin() + static_cast<std::ptrdiff_t>(low),
                       eligible.begin() + static_cast<std::ptrdiff_t>(high), key, uuid_below) -
      eligible.begin());
}

// The eligible rows of blocks [first, end), lane l of a block at bit l of its byte, by one merge
// of both ascending lists from `at`; whether any row is eligible.
bool mark_eligible(const VectorBlocks& blocks, const EligibleNodes& eligible, size_t first,
                   size_t end, size_t& at, uint8_t* bits) {
  std::fill(bits, bits + (end - first), uint8_t{0});
  const size_t n = eligible.size();
  const size_t row_end = std::min(blocks.size(), end * kVectorBlockRows);
  size_t r = first * kVectorBlockRows;
  if (r >= row_end) return false;
  at = seek_eligible(eligible, at, blocks.uuids[r]);
  bool any = false;
  for (; r < row_end && at < n; ++r) {
    const Uuid& row = blocks.uuids[r];
    // Most often the next member is this row: one comparison of the bytes.
    if (!same_uuid(eligible[at], row)) {
      while (at < n && Uuid(eligible[at]) < row) ++at;
      if (at == n || !same_uuid(eligible[at], row)) continue;
    }
    bits[r / kVectorBlockRows - first] |= uint8_t(1u << (r % kVectorBlockRows));
    ++at;
    any = true;
  }
  return any;
}

void offer(Selection& out, const VectorBlocks& blocks, size_t r, double score, uint64_t limit) {
  VectorHit hit;
  std::memcpy(hit.node_uuid.data(), blocks.uuids[r].bytes().data(), 16);
  hit.score = score;
  if (out.heap.size() < limit) {
    out.heap.push_back(hit);
    std::push_heap(out.heap.begin(), out.heap.end(), ranks_before);
  } else if (ranks_before(hit, out.heap.front())) {
    std::pop_heap(out.heap.begin(), out.heap.end(), ranks_before);
    out.heap.back() = hit;
    std::push_heap(out.heap.begin(), out.heap.end(), ranks_before);
  }
}

// The eight norms of block b, past the last row padded with 1.0 (their lanes are never marked).
const double* block_norms(const VectorBlocks& blocks, size_t b, double* padded) {
  const size_t r0 = b * kVectorBlockRows;
  if (r0 + kVectorBlockRows <= blocks.norms.size()) return blocks.norms.data() + r0;
  std::fill(padded, padded + kVectorBlockRows, 1.0);
  std::copy(blocks.norms.begin() + static_cast<std::ptrdiff_t>(r0), blocks.norms.end(), padded);
  return padded;
}

// The rows `bits` marks of the block starting at row `r0`, one by one with every check: the
// reference, and the path of a block holding a row that fails.
bool select_rows(const VectorBlocks& blocks, size_t r0, const double* dots, unsigned bits,
                 double query_norm, uint64_t limit, Selection& out) {
  const auto fail_with = [&](size_t r, const char* reason) {
    out.error = VE::corrupt_primary_vectors(kMemoryPath, reason);
    out.error_row = r;
    return false;
  };
  for (; bits != 0; bits &= bits - 1) {
    const size_t l = static_cast<size_t>(__builtin_ctz(bits));
    const size_t r = r0 + l;
    const double dot = dots[l];
    const double norm = blocks.norms[r];
    if (!std::isfinite(dot) || !std::isfinite(norm)) {
      return fail_with(r, "cosine accumulation exceeds supported range");
    }
    if (norm == 0) return fail_with(r, "stored vector has zero norm");
    const double s = cosine_score(dot, norm, query_norm);
    if (!std::isfinite(s)) return fail_with(r, "cosine score is not finite");
    offer(out, blocks, r, s, limit);
  }
  return true;
}

__attribute__((target("avx2"))) inline __m256d finite(__m256d x) {
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  return _mm256_cmp_pd(_mm256_and_pd(x, magnitude), inf, _CMP_LT_OQ);
}

// `cosine_score` of eight lanes (the same product, square root, division and clamp, each
// rounded as the scalar one is) into `scores`; returns the lanes whose score is at least
// `threshold`, and in `bad` the lanes a check refuses.
__attribute__((target("avx2"))) unsigned cosine_lanes_avx2(const double* dots,
                                                           const double* norms,
                                                           double query_norm, double threshold,
                                                           double* scores, unsigned& bad) {
  const __m256d qn = _mm256_set1_pd(query_norm);
  const __m256d lowest = _mm256_set1_pd(-1.0);
  const __m256d highest = _mm256_set1_pd(1.0);
  const __m256d bar = _mm256_set1_pd(threshold);
  unsigned above = 0;
  unsigned good = 0;
  for (int h = 0; h < 2; ++h) {
    const __m256d dot = _mm256_loadu_pd(dots + 4 * h);
    const __m256d norm = _mm256_loadu_pd(norms + 4 * h);
    const __m256d score = _mm256_div_pd(dot, _mm256_sqrt_pd(_mm256_mul_pd(norm, qn)));
    const __m256d low = _mm256_blendv_pd(score, lowest, _mm256_cmp_pd(score, lowest, _CMP_LT_OQ));
    const __m256d s = _mm256_blendv_pd(low, highest, _mm256_cmp_pd(low, highest, _CMP_GT_OQ));
    _mm256_storeu_pd(scores + 4 * h, s);
    __m256d ok = _mm256_and_pd(finite(dot), finite(norm));
    ok = _mm256_and_pd(ok, _mm256_cmp_pd(norm, _mm256_setzero_pd(), _CMP_NEQ_OQ));
    ok = _mm256_and_pd(ok, finite(s));
    good |= static_cast<unsigned>(_mm256_movemask_pd(ok)) << (4 * h);
    above |= static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(s, bar, _CMP_GE_OQ)))
             << (4 * h);
  }
  bad = ~good & 0xffu;
  return above;
}

// One block's marked rows. With SIMD the scores of all eight lanes come at once, and only a row
// that could enter the heap (at least the score of its worst) is offered; a block holding a row
// a check refuses goes row by row, so the failure is the one a pass in stored order meets.
bool select_block(const VectorBlocks& blocks, size_t block, const double* dots, unsigned bits,
                  double query_norm, uint64_t limit, bool simd, Selection& out) {
  const size_t r0 = block * kVectorBlockRows;
  if (!simd) return select_rows(blocks, r0, dots, bits, query_norm, limit, out);
  double padded[kVectorBlockRows];
  const double* norms = block_norms(blocks, block, padded);
  const double threshold = out.heap.size() < limit ? -std::numeric_limits<double>::infinity()
                                                   : out.heap.front().score;
  double scores[kVectorBlockRows];
  unsigned bad = 0;
  const unsigned above = cosine_lanes_avx2(dots, norms, query_norm, threshold, scores, bad);
  if ((bad & bits) != 0) return select_rows(blocks, r0, dots, bits, query_norm, limit, out);
  for (unsigned take = bits & above; take != 0; take &= take - 1) {
    const size_t l = static_cast<size_t>(__builtin_ctz(take));
    offer(out, blocks, r0 + l, scores[l], limit);
  }
  return true;
}

// sqrt(norm * query norm) of the eight lanes, as the score divides by it.
__attribute__((target("avx2"))) void denominators_avx2(const double* norms, double query_norm,
                                                       double* out) {
  const __m256d qn = _mm256_set1_pd(query_norm);
  for (int h = 0; h < 2; ++h) {
    _mm256_storeu_pd(out + 4 * h,
                     _mm256_sqrt_pd(_mm256_mul_pd(_mm256_loadu_pd(norms + 4 * h), qn)));
  }
}

// Whether no marked row of a block can score `bar` or more, given its sums so far and `rest`,
// at least the largest dot product its remaining values can add. A row's final chain lies
// within the margin of sum + remainder, its score is that over a positive, finite denominator,
// and the clamp keeps it below a bar above -1; a row whose norm is zero or not finite, which
// a check refuses, always stays.
__attribute__((target("avx2"))) bool hopeless_avx2(const double* sums, const double* dens,
                                                   unsigned bits, double rest, double bar,
                                                   double margin) {
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  const __m256d zero = _mm256_setzero_pd();
  const __m256d remainder = _mm256_set1_pd(rest);
  const __m256d barrier = _mm256_set1_pd(bar);
  const __m256d scale = _mm256_set1_pd(1.0 + std::fabs(bar));
  const __m256d relative = _mm256_set1_pd(margin);
  unsigned below = 0;
  for (int h = 0; h < 2; ++h) {
    const __m256d sum = _mm256_loadu_pd(sums + 4 * h);
    const __m256d den = _mm256_loadu_pd(dens + 4 * h);
    const __m256d size = _mm256_add_pd(_mm256_add_pd(_mm256_and_pd(sum, magnitude), remainder),
                                       _mm256_mul_pd(den, scale));
    const __m256d high = _mm256_add_pd(_mm256_add_pd(sum, remainder),
                                       _mm256_mul_pd(relative, size));
    __m256d ok = _mm256_cmp_pd(high, _mm256_mul_pd(barrier, den), _CMP_LT_OQ);
    ok = _mm256_and_pd(ok, _mm256_cmp_pd(den, zero, _CMP_GT_OQ));
    ok = _mm256_and_pd(ok, _mm256_cmp_pd(den, inf, _CMP_LT_OQ));
    below |= static_cast<unsigned>(_mm256_movemask_pd(ok)) << (4 * h);
  }
  return (bits & ~below) == 0;
}

// The score a row must reach to enter the result: the worst of this thread's heap once full,
// or the other thread's; -infinity while neither is full.
double current_bar(const Selection& out, uint64_t limit, const Passes& passes) {
  const double shared = passes.bar.load(std::memory_order_relaxed);
  return out.heap.size() < limit ? shared : std::max(shared, out.heap.front().score);
}

void raise_bar(const Selection& out, uint64_t limit, Passes& passes) {
  if (out.heap.size() < limit) return;
  const double mine = out.heap.front().score;
  double seen = passes.bar.load(std::memory_order_relaxed);
  while (mine > seen &&
         !passes.bar.compare_exchange_weak(seen, mine, std::memory_order_relaxed)) {
  }
}

void select_passes(const VectorBlocks& blocks, std::span<const double> query, double query_norm,
                   const EligibleNodes& eligible, uint64_t limit, Passes& passes,
                   Selection& out) {
  std::vector<double> dots(kPassBlocks * kVectorBlockRows);
  std::vector<double> dens(kPassBlocks * kVectorBlockRows);
  uint8_t bits[kPassBlocks];
  size_t alive[kPassBlocks];
  const bool simd = vector_simd_available();
  // With SIMD a block stops being read at a stage's end once none of its rows can reach the bar.
  const StageBounds bounds = simd ? stage_bounds(query) : StageBounds{};
  const size_t d = blocks.dimension;
  const size_t block_count = blocks.block_count();
  size_t at = 0;  // this thread's place in the eligible list
  size_t idle[kVectorStages] = {};  // passes since the stage last stopped a block
  while (!passes.failed.load(std::memory_order_relaxed)) {
    const size_t pass = passes.next.fetch_add(1, std::memory_order_relaxed);
    if (pass >= passes.count) return;
    const size_t first = pass * kPassBlocks;
    const size_t end = std::min(block_count, first + kPassBlocks);
    if (!mark_eligible(blocks, eligible, first, end, at, bits)) continue;
    // Only blocks holding an eligible row are read.
    size_t count = 0;
    for (size_t b = first; b < end; ++b) {
      if (bits[b - first] != 0) alive[count++] = b;
    }
    std::fill(dots.begin(),
              dots.begin() + static_cast<std::ptrdiff_t>((end - first) * kVectorBlockRows), 0.0);
    size_t from = 0;
    bool denominated = false;  // whether `dens` holds this pass's blocks
    for (size_t s = 0; bounds.active && s < kVectorStages && count != 0; ++s) {
      const double bar = current_bar(out, limit, passes);
      if (!(bar > -1.0)) break;
      // A stage that stopped no block lately is passed over, and tried again now and then.
      if (idle[s] >= kIdlePasses && ++idle[s] % kRetryPasses != 0) continue;
      carry_vector_blocks(blocks, query, std::span<const size_t>(alive, count), first, from,
                          bounds.ends[s], dots.data());
      from = bounds.ends[s];
      size_t kept = 0;
      for (size_t k = 0; k < count; ++k) {
        const size_t b = alive[k];
        double* block_dens = dens.data() + (b - first) * kVectorBlockRows;
        if (!denominated) {
          double padded[kVectorBlockRows];
          denominators_avx2(block_norms(blocks, b, padded), query_norm, block_dens);
        }
        const double rest = bounds.rest[s] * double{blocks.rest_norms[b * kVectorStages + s]};
        if (!hopeless_avx2(dots.data() + (b - first) * kVectorBlockRows, block_dens,
                           bits[b - first], rest, bar, bounds.margin)) {
          alive[kept++] = b;
        }
      }
      idle[s] = kept == count ? idle[s] + 1 : 0;
      count = kept;
      denominated = true;
    }
    carry_vector_blocks(blocks, query, std::span<const size_t>(alive, count), first, from, d,
                        dots.data());
    for (size_t k = 0; k < count; ++k) {
      const size_t b = alive[k];
      if (!select_block(blocks, b, dots.data() + (b - first) * kVectorBlockRows, bits[b - first],
                        query_norm, limit, simd, out)) {
        passes.failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
    raise_bar(out, limit, passes);
  }
}

}  // namespace

DecodedFileCache& vector_block_cache() {
  // Never destroyed: a search still running at process exit may still reach it.
  static DecodedFileCache* const cache =
      std::make_unique<DecodedFileCache>(kVectorCacheBudget).release();
  return *cache;
}

namespace {
[[maybe_unused]] DecodedFileCache& g_vector_block_cache_at_load = vector_block_cache();
}  // namespace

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

  std::vector<VectorHit> hits;
  if (eligible.empty() || blocks.size() == 0) return hits;
  std::vector<double> wide(query.begin(), query.end());
  const size_t block_count = blocks.block_count();
  Passes passes;
  passes.count = (block_count + kPassBlocks - 1) / kPassBlocks;
  Selection first;
  Selection second;
  const auto run = [&](Selection& out) {
    select_passes(blocks, wide, *query_norm, eligible, limit, passes, out);
  };
  if (block_count >= kSplitBlocks) {
    if (runner) {
      const auto wait = runner([&] { run(second); });
      run(first);
      wait();
    } else {
      runtime::SideTask<int> side([&] {
        run(second);
        return 0;
      });
      run(first);
      side.get();
    }
  } else {
    run(first);
  }
  // The first failure in stored order, as one pass over all rows would meet it.
  if (first.error && (!second.error || first.error_row < second.error_row)) {
    return search_fail(std::move(*first.error));
  }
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
