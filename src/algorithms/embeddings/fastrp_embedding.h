// Fast random projection: sparse random starting vectors averaged along weighted out-edges,
// one round per iteration weight; no training.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/embeddings/embedding_budget.h"
#include "algorithms/embeddings/embedding_options.h"
#include "algorithms/embeddings/embedding_table.h"

namespace kw::algorithms {

class FastRpError final {
 public:
  enum class Kind : uint8_t {
    kEmbedding,
    kInvalidEdgeWeight,
    kUndefinedIsolateNormalization,
    kZeroTotalStrength,
    kInvalidFeatures,
    kNonFiniteEmbedding,
  };
  static FastRpError embedding(EmbeddingError error);
  static FastRpError plain(Kind kind) { return FastRpError(kind); }

  Kind kind() const { return kind_; }
  std::string fmt() const;
  KwError to_kw_error() const { return KwError::execution(fmt()); }

 private:
  explicit FastRpError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<EmbeddingError> inner_;
};

// +sqrt(s) below 1/(2s), -sqrt(s) from 1 - 1/(2s), 0 between.
double fastrp_sparse_sign(double unit, double scale);

std::expected<std::vector<EmbeddingRow>, FastRpError> run_fastrp(
    const AlgorithmProjection& projection, const FastRpOptions& options,
    const EmbeddingBudget& budget);

}  // namespace kw::algorithms
