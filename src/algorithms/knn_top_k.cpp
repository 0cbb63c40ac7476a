#include "algorithms/knn_top_k.h"

#include <cmath>

#include "algorithms/jaccard_top_k.h"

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

// Each dot product is one running sum in component order, so every score keeps its bits
// whichever way the targets are grouped; four targets share one pass over the source.
void dot_block(std::span<const double> source, const double* const* targets, size_t width,
               double* out) {
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  const size_t d = source.size();
  if (width == 4) {
    const double* t0 = targets[0];
    const double* t1 = targets[1];
    const double* t2 = targets[2];
    const double* t3 = targets[3];
    for (size_t c = 0; c < d; ++c) {
      const double x = source[c];
      acc[0] += x * t0[c];
      acc[1] += x * t1[c];
      acc[2] += x * t2[c];
      acc[3] += x * t3[c];
    }
  } else {
    for (size_t w = 0; w < width; ++w) {
      const double* t = targets[w];
      for (size_t c = 0; c < d; ++c) acc[w] += source[c] * t[c];
    }
  }
  for (size_t w = 0; w < width; ++w) out[w] = acc[w];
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
  const uint64_t d = vectors.front().size();
  MultiplyCounter counter(context);
  std::vector<ScoredTarget> scored;
  scored.reserve(n);
  const double* block[4];
  size_t block_targets[4];
  double dots[4];
  for (size_t i = 0; i < n; ++i) {
    scored.clear();
    size_t width = 0;
    const auto flush = [&]() -> AlgoStatus {
      dot_block(vectors[i], block, width, dots);
      for (size_t w = 0; w < width; ++w) {
        KW_TRY(counter.advance(d));
        KW_ASSIGN_OR_RETURN(const double score,
                            finish_score(dots[w], norms[i], norms[block_targets[w]]));
        if (keep_negative || score >= 0.0) {  // -0.0 is kept too
          scored.push_back({block_targets[w], score});
        }
      }
      width = 0;
      return {};
    };
    for (size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      block[width] = vectors[j].data();
      block_targets[width] = j;
      if (++width == 4) KW_TRY(flush());
    }
    if (width > 0) KW_TRY(flush());
    KW_TRY(emit_top_k(result, i, scored, k, context));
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
      double dot = 0.0;
      const double* target = vectors[c].data();
      dot_block(vectors[i], &target, 1, &dot);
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
