// The hashgnn algorithm's error: every embedding error plus its own option and input failures.
#pragma once

#include <optional>
#include <string>

#include "algorithms/framework/algorithm_output.h"
#include "algorithms/embeddings/embedding_resources.h"

namespace kw::algorithms {

// Holds one failure as a kind plus optional details. The constructor is private, so new errors
// come from the factories, which keep the details in step with the kind.
class HashGnnError final {
 public:
  enum class Kind : uint8_t {
    kEmbedding,
    kZeroDimensions,
    kZeroIterations,
    kInvalidEmbeddingDensity,
    kActiveBitsExceedDimensions,
    kMissingNodeType,
    kMissingRelationshipType,
    kUnexpectedTypeTokens,
    kNodeWithoutUuid,
  };
  static HashGnnError embedding(EmbeddingError error);
  static HashGnnError plain(Kind kind);
  static HashGnnError missing_node_type(const UuidBytes& node);
  static HashGnnError missing_relationship_type(const UuidBytes& node);

  Kind kind() const { return kind_; }
  std::string fmt() const;
  KwError to_kw_error() const { return KwError::execution(fmt()); }

 private:
  explicit HashGnnError(Kind kind) : kind_(kind) {}
  Kind kind_;
  // Filled for kEmbedding only; fmt dereferences it without a test.
  std::optional<EmbeddingError> inner_;
  // Set for the two missing-type kinds and left zeroed for the others.
  UuidBytes node_{};
};

}  // namespace kw::algorithms
