/*
 * Builds GraphSAGE errors and turns them into fixed message texts. An error is either one of the
 * algorithm's own conditions, which carries just its kind, or a wrapped EmbeddingError kept in
 * inner_. The two free helpers put such an error into std::unexpected, so a step can return it
 * straight from a function that yields std::expected. fmt picks the text by kind, except in the
 * wrapped case, where the inner error supplies it.
 */
#include "algorithms/embeddings/graphsage_texts.h"

#include <utility>

namespace kw::algorithms {

GraphSageError GraphSageError::embedding(EmbeddingError error) {
  GraphSageError out(Kind::kEmbedding);
  // Kind and payload are set together, because fmt forwards to inner_ for this kind.
  out.inner_ = std::move(error);
  return out;
}

GraphSageError GraphSageError::condition(Kind kind) { return GraphSageError(kind); }

std::unexpected<GraphSageError> graphsage_failure(GraphSageError::Kind kind) {
  return std::unexpected(GraphSageError::condition(kind));
}
std::unexpected<GraphSageError> graphsage_wrap(EmbeddingError error) {
  return std::unexpected(GraphSageError::embedding(std::move(error)));
}

std::string GraphSageError::fmt() const {
  switch (kind_) {
    case Kind::kEmbedding:
      // An error made by condition(kEmbedding) has no inner_, so its text is empty rather than a
      // read of an empty optional.
      return inner_ ? inner_->fmt() : std::string();
    case Kind::kNoPositivePair:
      return "graphsage training is undefined because the projection produces no positive pair";
    case Kind::kDuplicateNodeUuid: return "graphsage contains duplicate node UUID";
    case Kind::kDuplicateEdgeUuid: return "graphsage contains duplicate edge UUID";
    case Kind::kEdgeEndpointNotSelected: return "graphsage edge endpoint is not selected";
    case Kind::kInvalidFeatureVector:
      return "graphsage requires a non-empty numeric feature vector";
    case Kind::kInconsistentFeatureShape:
      return "graphsage feature vectors have inconsistent shape";
    case Kind::kNonFiniteFeature: return "graphsage features must be finite";
    case Kind::kZeroFanout: return "graphsage fanout must be positive";
    case Kind::kNonPositiveShape:
      return "graphsage dimensions, layers, epochs, and sample counts must be positive";
    case Kind::kDimensionsAboveMaximum:
      return "graphsage dimensions exceed the version-one maximum";
    case Kind::kSampleSizesLength: return "graphsage sample_sizes length must equal layers";
    case Kind::kMissingFeatureProperties: return "graphsage requires explicit feature_properties";
    case Kind::kInvalidLearningRate: return "graphsage learning_rate must be finite and positive";
    case Kind::kNonFiniteValue: return "graphsage computation produced a non-finite value";
    case Kind::kProjectionTooLarge:
      return "graphsage projection size exceeds the platform index range";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return {};
}

}  // namespace kw::algorithms
