// The failures of the GraphSAGE embedding and their fixed texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "algorithms/embeddings/embedding_resources.h"

namespace kw::algorithms {

class GraphSageError final {
 public:
  enum class Kind : uint8_t {
    kEmbedding,
    kNoPositivePair,
    kDuplicateNodeUuid,
    kDuplicateEdgeUuid,
    kEdgeEndpointNotSelected,
    kInvalidFeatureVector,
    kInconsistentFeatureShape,
    kNonFiniteFeature,
    kZeroFanout,
    kNonPositiveShape,
    kDimensionsAboveMaximum,
    kSampleSizesLength,
    kMissingFeatureProperties,
    kInvalidLearningRate,
    kNonFiniteValue,
    kProjectionTooLarge,
  };

  static GraphSageError embedding(EmbeddingError error);
  // Any condition but `kEmbedding`.
  static GraphSageError condition(Kind kind);

  Kind kind() const { return kind_; }
  // The wrapped error's own text, or the condition's message alone.
  std::string fmt() const;
  KwError to_kw_error() const { return KwError::execution(fmt()); }

 private:
  explicit GraphSageError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<EmbeddingError> inner_;
};

// The failed results of a GraphSAGE step: one of its own conditions, or a wrapped embedding error.
std::unexpected<GraphSageError> graphsage_failure(GraphSageError::Kind kind);
std::unexpected<GraphSageError> graphsage_wrap(EmbeddingError error);

}  // namespace kw::algorithms
