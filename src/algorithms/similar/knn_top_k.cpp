#include "algorithms/similar/knn_top_k.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "algorithms/similar/jaccard_top_k.h"
#include "algorithms/similar/knn_dot_block.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

AlgorithmError non_finite() { return failed("KNN numeric state is NaN or infinite"); }

// The multiply counter of one run: a budget checkpoint whenever it reaches a multiple of 16,384.
class MultiplyCounter {
 public:
  explicit MultiplyCounter(const AlgorithmExecutionContext& context) : context_(context) {}

  AlgoStatus advance(uint64_t many) {
    const uint64_t before = count_ / kSimilarCheckpointStride;
    count_ += many;
    for (uint64_t m = before; m < count_ / kSimilarCheckpointStride; ++m) {
      if (auto st = context_.checkpoint(); !st) return st;
    }
    return {};
  }

 private:
  const AlgorithmExecutionContext& context_;
  uint64_t count_ = 0;
};

constexpr size_t kDotWidth = kKnnBlockWidth;

double dot_one(std::span<const double> a, std::span<const double> b) {
  double acc = 0.0;
  for (size_t c = 0; c < a.size(); ++c) acc += a[c] * b[c];
  return acc;
}

AlgoResult<double> finish_score(double dot, double norm_a, double norm_b) {
  if (!std::isfinite(dot)) return std::unexpected(non_finite());
  double score = dot / (norm_a * norm_b);
  if (std::isnan(score) || std::isinf(score)) return std::unexpected(non_finite());
  if (score < -1.0) score = -1.0;
  if (score > 1.0) score = 1.0;
  return score;
}

// Clamped to [-1, 1] with -0.0 kept as it is; anything not finite becomes NaN, which the source
// that scores the pair first reports. A non-finite dot product always gives a non-finite quotient.
inline double clamp_score(double quotient) {
  const double clamped = quotient < -1.0 ? -1.0 : (quotient > 1.0 ? 1.0 : quotient);
  return std::fabs(quotient) <= std::numeric_limits<double>::max()
             ? clamped
             : std::numeric_limits<double>::quiet_NaN();
}

AlgoStatus start_step(const AlgorithmExecutionContext& context) { return context.checkpoint(); }

// Out of line, so that the scan around it keeps its counters in registers.
[[gnu::noinline]] size_t keep_best(ScoredTarget* out, size_t kept, uint64_t k) {
  std::nth_element(out, out + (k - 1), out + kept, similarity_precedes);
  return static_cast<size_t>(k);
}

// Writes the targets of one source's score row that may still be among its best k into `out`
// (room for n entries) and answers how many. Targets come in ascending order, so once the kept
// ones have been cut to the best k, a later target must beat the k-th strictly; cutting at
// twice k keeps the work linear. The test against the floor is a plain comparison of doubles,
// looser than the total order only for an equal score or a zero of the other sign, so it keeps
// a superset that the exact order of emit_top_k settles; after the first cut it almost never
// passes, which keeps the scan free of mispredicted branches. Scores are clamped and finite; the
// source's own entry is overwritten with NaN, which passes no comparison.
size_t scan_scores(double* row, size_t n, size_t self, uint64_t k, bool keep_negative,
                   ScoredTarget* out) {
  row[self] = std::numeric_limits<double>::quiet_NaN();
  const bool cut = k < n;
  const size_t cut_at = cut ? std::max<size_t>(2 * static_cast<size_t>(k), 64) : n;
  // knn keeps 0.0 and -0.0 but no negative score: `score >= 0.0` holds for both zeros.
  double floor = keep_negative ? -std::numeric_limits<double>::infinity() : 0.0;
  size_t kept = 0;
  for (size_t j = 0;; ++j) {
    while (j < n && !(row[j] >= floor)) ++j;
    if (j == n) break;
    out[kept++] = {j, row[j]};
    if (kept >= cut_at) {
      kept = keep_best(out, kept, k);
      floor = out[kept - 1].score;
    }
  }
  return kept;
}

}  // namespace

AlgoResult<KnnVectors> collect_knn_vectors(const AlgorithmProjection& projection) {
  const uint64_t n = projection.nodes.size();
  KnnVectors vectors;
  vectors.reserve(projection.features.size());
  for (uint64_t p = 0; p < n; ++p) {
    if (p >= projection.features.size()) {
      return std::unexpected(failed("validated KNN vector is missing"));
    }
    vectors.emplace_back(projection.features[p]);
  }
  return vectors;
}

AlgoResult<std::vector<double>> compute_knn_norms(const KnnVectors& vectors) {
  std::vector<double> norms;
  norms.reserve(vectors.size());
  const size_t dimension = vectors.empty() ? 0 : vectors.front().size();
  for (const auto& vector : vectors) {
    if (vector.size() != dimension) {
      return std::unexpected(failed("KNN vectors must be finite and same-dimensional"));
    }
    for (double x : vector) {
      if (!std::isfinite(x)) {
        return std::unexpected(failed("KNN vectors must be finite and same-dimensional"));
      }
    }
    double sum = 0.0;
    for (double x : vector) {
      sum += x * x;
      if (!std::isfinite(sum)) return std::unexpected(non_finite());
    }
    if (sum == 0.0) return std::unexpected(failed("KNN vectors must have non-zero norm"));
    norms.push_back(std::sqrt(sum));
  }
  return norms;
}

AlgoResult<std::vector<SimilarityTriple>> knn_top_k(const KnnVectors& vectors, uint64_t k,
                                                    bool keep_negative,
                                                    const AlgorithmExecutionContext& context) {
  KW_TRY(start_step(context));
  if (k == 0) return std::unexpected(failed("cosine k must be positive"));
  std::vector<SimilarityTriple> result;
  const size_t n = vectors.size();
  if (n == 0) return result;
  if (vectors.front().empty()) return std::unexpected(failed("KNN vectors must not be empty"));
  KW_ASSIGN_OR_RETURN(auto norms, compute_knn_norms(vectors));
  const size_t d = vectors.front().size();
  // Targets packed sixteen to a block, component-major, so one pass over the source feeds
  // sixteen running sums side by side. dot(i, j) and dot(j, i) are the same products added in
  // the same order and divide by the same product of norms, so each pair is scored once: the
  // sources go sixteen at a time, and the scores of a later block are kept as a 16 × 16 tile
  // that the later block reads back transposed (a tile stays in cache; a triangle read across
  // its rows does not).
  const size_t blocks = (n + kDotWidth - 1) / kDotWidth;
  const std::vector<double> packed = pack_knn_blocks(vectors);
  norms.resize(blocks * kDotWidth, 1.0);
  constexpr size_t kTile = kDotWidth * kDotWidth;
  // Tile (I, J), I < J, holds score(I·16 + a, J·16 + b) at a·16 + b.
  const auto tile_at = [&](size_t block_i, size_t block_j) {
    return (block_i * (2 * blocks - block_i - 1) / 2 + (block_j - block_i - 1)) * kTile;
  };
  // Every entry is written before it is read, so the tiles skip a clearing pass.
  const auto tiles = std::make_unique_for_overwrite<double[]>(blocks * (blocks - 1) / 2 * kTile);
  std::vector<double> rows(kDotWidth * blocks * kDotWidth);
  const size_t stride = blocks * kDotWidth;
  MultiplyCounter counter(context);
  std::vector<ScoredTarget> scored(n);
  std::vector<ScoredTarget> top;
  double dots[kKnnBlockRows * kDotWidth];
  static const KnnDotBlock dot_block = knn_dot_block();
  for (size_t block_i = 0; block_i < blocks; ++block_i) {
    const size_t first = block_i * kDotWidth;
    const size_t count = std::min(kDotWidth, n - first);
    for (size_t block_j = 0; block_j < block_i; ++block_j) {
      const double* tile = tiles.get() + tile_at(block_j, block_i);
      for (size_t a = 0; a < count; ++a) {
        for (size_t b = 0; b < kDotWidth; ++b) {
          rows[a * stride + block_j * kDotWidth + b] = tile[b * kDotWidth + a];
        }
      }
    }
    for (size_t block_j = block_i; block_j < blocks; ++block_j) {
      double* tile = block_j > block_i ? tiles.get() + tile_at(block_i, block_j) : nullptr;
      const double* block = packed.data() + block_j * d * kDotWidth;
      for (size_t a = 0; a < count; a += kKnnBlockRows) {
        const size_t rows_here = std::min(kKnnBlockRows, count - a);
        const double* sources[kKnnBlockRows];
        for (size_t r = 0; r < rows_here; ++r) sources[r] = vectors[first + a + r].data();
        dot_block(sources, rows_here, d, block, dots);
        for (size_t r = 0; r < rows_here; ++r) {
          const size_t i = first + a + r;
          double* row = rows.data() + (a + r) * stride + block_j * kDotWidth;
          const double norm = norms[i];
          const double* target_norms = norms.data() + block_j * kDotWidth;
          const double* dot = dots + r * kDotWidth;
          // A padding target's norm is 1 and its score is never read.
          for (size_t b = 0; b < kDotWidth; ++b) {
            row[b] = clamp_score(dot[b] / (norm * target_norms[b]));
          }
          if (tile != nullptr) {
            std::memcpy(tile + (a + r) * kDotWidth, row, sizeof(double) * kDotWidth);
          }
        }
      }
    }
    for (size_t a = 0; a < count; ++a) {
      const size_t i = first + a;
      KW_TRY(counter.advance(static_cast<uint64_t>(d) * (n - 1)));
      double* row = rows.data() + a * stride;
      // The earlier targets' scores were checked by those targets as sources.
      bool finite = true;
      for (size_t j = i + 1; j < n; ++j) finite &= row[j] == row[j];
      if (!finite) return std::unexpected(non_finite());
      const size_t kept = scan_scores(row, n, i, k, keep_negative, scored.data());
      top.assign(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept));
      KW_TRY(emit_top_k(result, i, top, k, context));
    }
  }
  return result;
}

AlgoResult<std::vector<SimilarityTriple>> filtered_knn_top_k(
    const KnnVectors& vectors, const CandidateLists& candidates, uint64_t k,
    const AlgorithmExecutionContext& context) {
  KW_TRY(start_step(context));
  if (k == 0) return std::unexpected(failed("KNN k must be positive"));
  if (candidates.size() != vectors.size()) {
    return std::unexpected(failed("filtered KNN candidate sets must match vector count"));
  }
  std::vector<SimilarityTriple> result;
  const size_t n = vectors.size();
  if (n == 0) return result;
  if (vectors.front().empty()) return std::unexpected(failed("KNN vectors must not be empty"));
  KW_ASSIGN_OR_RETURN(const auto norms, compute_knn_norms(vectors));
  const uint64_t d = vectors.front().size();
  MultiplyCounter counter(context);
  std::vector<uint8_t> seen(n, 0);
  std::vector<uint64_t> touched;
  std::vector<ScoredTarget> scored;
  for (size_t i = 0; i < n; ++i) {
    scored.clear();
    touched.clear();
    AlgoStatus status;
    for (uint64_t c : candidates[i]) {
      status = counter.advance(1);
      if (!status) break;
      if (c >= n) {
        status = std::unexpected(failed("filtered KNN candidate is outside vector selection"));
        break;
      }
      if (c == i || seen[c] != 0) continue;
      seen[c] = 1;
      touched.push_back(c);
      const double dot = dot_one(vectors[i], vectors[c]);
      status = counter.advance(d);
      if (!status) break;
      auto score = finish_score(dot, norms[i], norms[c]);
      if (!score) {
        status = std::unexpected(std::move(score).error());
        break;
      }
      if (*score >= 0.0) scored.push_back({c, *score});
    }
    for (uint64_t c : touched) seen[c] = 0;
    if (!status) return std::unexpected(std::move(status).error());
    KW_TRY(emit_top_k(result, i, scored, k, context));
  }
  return result;
}

}  // namespace kw::algorithms
