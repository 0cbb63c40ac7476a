/*
 * Creates HashGNN errors through named factories and renders them as text. Each factory sets the
 * kind together with the data that kind needs: a wrapped EmbeddingError or a UUID. fmt relies on
 * that pairing when it switches on the kind.
 */
#include "algorithms/embeddings/hashgnn_error.h"

#include "algorithms/embeddings/embedding_budget.h"

namespace kw::algorithms {

HashGnnError HashGnnError::embedding(EmbeddingError error) {
  HashGnnError e(Kind::kEmbedding);
  e.inner_ = std::move(error);
  return e;
}

HashGnnError HashGnnError::plain(Kind kind) { return HashGnnError(kind); }

HashGnnError HashGnnError::missing_node_type(const UuidBytes& node) {
  HashGnnError e(Kind::kMissingNodeType);
  e.node_ = node;
  return e;
}

// Here node_ carries a relationship's UUID: run_hashgnn passes the edge's UUID, and fmt words the
// message to match.
HashGnnError HashGnnError::missing_relationship_type(const UuidBytes& node) {
  HashGnnError e(Kind::kMissingRelationshipType);
  e.node_ = node;
  return e;
}

std::string HashGnnError::fmt() const {
  switch (kind_) {
    case Kind::kEmbedding:
      // Requires inner_ to be set, which embedding does; plain must therefore not be called with
      // kEmbedding.
      return inner_->fmt();
    case Kind::kZeroDimensions:
      return "hashgnn dimensions must be greater than zero";
    case Kind::kZeroIterations:
      return "hashgnn iterations must be greater than zero";
    case Kind::kInvalidEmbeddingDensity:
      return "hashgnn embedding_density must be finite and in (0, 1]";
    case Kind::kActiveBitsExceedDimensions:
      return "hashgnn active-bit count exceeds dimensions";
    case Kind::kMissingNodeType:
      return "heterogeneous hashgnn is missing a node type for UUID " + uuid_byte_list_text(node_);
    case Kind::kMissingRelationshipType:
      return "heterogeneous hashgnn is missing a relationship type for UUID " +
             uuid_byte_list_text(node_);
    case Kind::kUnexpectedTypeTokens:
      return "homogeneous hashgnn does not accept type tokens";
    case Kind::kNodeWithoutUuid:
      return "hashgnn graph contains a node without UUID identity";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

}  // namespace kw::algorithms
