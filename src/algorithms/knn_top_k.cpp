#include "algorithms/knn_top_k.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "algorithms/jaccard_top_k.h"
#include "algorithms/result_order.h"

namespace kw::algorithms {

namespace {

AlgorithmError failed(std::string_view message) {
  return AlgorithmError::execution_failed(std::string(message));
}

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

constexpr size_t kDotWidth = 16;
using Pair = double __attribute__((vector_size(2 * sizeof(double))));

// Sixteen dot products against one block of packed targets. Each lane is one running sum in
// component order (a multiply, then an add: never fused), so every score keeps the bits of a
// plain loop whichever instruction set runs it.
void dot_lanes_baseline(std::span<const double> source, const double* block, double* out) {
  Pair acc[kDotWidth / 2] = {};
  for (size_t c = 0; c < source.size(); ++c) {
    const double* t = block + c * kDotWidth;
    const Pair x = {source[c], source[c]};
    for (size_t w = 0; w < kDotWidth / 2; ++w) {
      Pair lane;
      std::memcpy(&lane, t + 2 * w, sizeof(Pair));
      acc[w] += x * lane;
    }
  }
  std::memcpy(out, acc, sizeof(acc));
}

using Quad = double __attribute__((vector_size(4 * sizeof(double))));

__attribute__((target("avx2"))) void dot_lanes_avx2(std::span<const double> source,
                                                    const double* block, double* out) {
  Quad a0 = {};
  Quad a1 = {};
  Quad a2 = {};
  Quad a3 = {};
  for (size_t c = 0; c < source.size(); ++c) {
    const double* t = block + c * kDotWidth;
    Quad t0;
    Quad t1;
    Quad t2;
    Quad t3;
    std::memcpy(&t0, t, sizeof(Quad));
    std::memcpy(&t1, t + 4, sizeof(Quad));
    std::memcpy(&t2, t + 8, sizeof(Quad));
    std::memcpy(&t3, t + 12, sizeof(Quad));
    const Quad x = {source[c], source[c], source[c], source[c]};
    a0 += x * t0;
    a1 += x * t1;
    a2 += x * t2;
    a3 += x * t3;
  }
  std::memcpy(out, &a0, sizeof(Quad));
  std::memcpy(out + 4, &a1, sizeof(Quad));
  std::memcpy(out + 8, &a2, sizeof(Quad));
  std::memcpy(out + 12, &a3, sizeof(Quad));
}

using DotLanes = void (*)(std::span<const double>, const double*, double*);

DotLanes pick_dot_lanes() {
  return __builtin_cpu_supports("avx2") ? dot_lanes_avx2 : dot_lanes_baseline;
}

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

AlgoStatus start_step(const AlgorithmExecutionContext& context) { return context.checkpoint(); }

// Writes the targets of one source's score row that may still be among its best k into `out`
// (room for n entries) and answers how many. Targets come in ascending order, so once the kept
// ones have been cut to the best k, a later target must beat the k-th strictly; cutting at
// twice k keeps the work linear. Every target is written and only the kept ones advance the
// count. Scores were checked finite already.
size_t scan_scores(const double* row, size_t n, size_t self, uint64_t k, bool keep_negative,
                   ScoredTarget* out) {
  const bool cut = k < n;
  const size_t cut_at = cut ? std::max<size_t>(2 * static_cast<size_t>(k), 64) : n;
  int64_t floor = std::numeric_limits<int64_t>::min();
  size_t kept = 0;
  for (size_t j = 0; j < n; ++j) {
    // min then max keep -0.0 as it is.
    const double score = std::max(-1.0, std::min(1.0, row[j]));
    out[kept] = {j, score};
    kept += static_cast<size_t>(j != self) &
            static_cast<size_t>(keep_negative || !(score < 0.0)) &  // -0.0 is kept too
            static_cast<size_t>(total_order_key(score) > floor);
    if (kept >= cut_at) {
      std::nth_element(out, out + (k - 1), out + kept, similarity_precedes);
      kept = static_cast<size_t>(k);
      floor = total_order_key(out[kept - 1].score);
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
  KW_ASSIGN_OR_RETURN(const auto norms, compute_knn_norms(vectors));
  const size_t d = vectors.front().size();
  // Targets packed sixteen to a block, component-major, so one pass over the source feeds
  // sixteen running sums side by side. dot(i, j) and dot(j, i) are the same products added in
  // the same order and divide by the same product of norms, so each pair is scored once: the
  // sources go sixteen at a time, and the scores of a later block are kept as a 16 × 16 tile
  // that the later block reads back transposed (a tile stays in cache; a triangle read across
  // its rows does not).
  const size_t blocks = (n + kDotWidth - 1) / kDotWidth;
  std::vector<double> packed(blocks * d * kDotWidth, 0.0);
  for (size_t j = 0; j < n; ++j) {
    const size_t base = (j / kDotWidth) * d * kDotWidth + j % kDotWidth;
    for (size_t c = 0; c < d; ++c) packed[base + c * kDotWidth] = vectors[j][c];
  }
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
  double dots[kDotWidth];
  static const DotLanes dot_lanes = pick_dot_lanes();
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
      const size_t width = std::min(kDotWidth, n - block_j * kDotWidth);
      for (size_t a = 0; a < count; ++a) {
        const size_t i = first + a;
        dot_lanes(vectors[i], packed.data() + block_j * d * kDotWidth, dots);
        double* row = rows.data() + a * stride + block_j * kDotWidth;
        for (size_t b = 0; b < width; ++b) {
          // Not finite: NaN stands for it, and the source that scores the pair first fails.
          const double dot = dots[b];
          const double score = std::isfinite(dot) ? dot / (norms[i] * norms[block_j * kDotWidth + b])
                                                  : std::numeric_limits<double>::quiet_NaN();
          row[b] = score;
        }
        if (tile != nullptr) std::memcpy(tile + a * kDotWidth, row, sizeof(double) * kDotWidth);
      }
    }
    for (size_t a = 0; a < count; ++a) {
      const size_t i = first + a;
      KW_TRY(counter.advance(static_cast<uint64_t>(d) * (n - 1)));
      const double* row = rows.data() + a * stride;
      for (size_t j = i + 1; j < n; ++j) {
        if (!std::isfinite(row[j])) return std::unexpected(non_finite());
      }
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
