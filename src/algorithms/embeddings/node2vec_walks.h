// node2vec, first phase: second-order biased random walks over the projection, stored as
// vocabulary indices, with each node's token count.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/embeddings/embedding_budget.h"
#include "algorithms/embeddings/embedding_options.h"
#include "algorithms/embeddings/embedding_table.h"

namespace kw::algorithms {

class Node2vecError final {
 public:
  enum class Kind : uint8_t {
    kEmbedding,
    kInvalidEdgeWeight,
    kNonFiniteMass,
    kTokenCountOverflow,
    kNonFiniteEmbedding,
    kWalkAllocationFailed,
  };
  static Node2vecError embedding(EmbeddingError error);
  static Node2vecError plain(Kind kind) { return Node2vecError(kind); }

  Kind kind() const { return kind_; }
  std::string fmt() const;
  KwError to_kw_error() const { return KwError::execution(fmt()); }

 private:
  explicit Node2vecError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<EmbeddingError> inner_;
};

template <typename T>
using Node2vecResult = std::expected<T, Node2vecError>;

// A failed node2vec step that carries an embedding error.
std::unexpected<Node2vecError> node2vec_wrap(EmbeddingError error);

// Selected nodes ascending by UUID, ties by surrogate: the start list and the vocabulary.
struct Node2vecVocabulary {
  std::vector<uint64_t> positions;           // projection position per vocabulary index
  std::vector<uint32_t> index_of_position;   // vocabulary index per projection position
};
Node2vecVocabulary node2vec_vocabulary(const AlgorithmProjection& projection);

// Walk i is tokens[offsets[i] .. offsets[i + 1]); tokens are vocabulary indices.
struct Node2vecWalks {
  std::vector<uint32_t> tokens;
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> counts;  // per vocabulary index
  uint64_t walk_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
};

// Bytes the walk phase holds beyond the projection: walk tokens, walk offsets, token counts,
// the sorted candidate lists and neighbour sets; nothing on overflow.
std::optional<uint64_t> node2vec_walk_bytes(uint64_t nodes, uint64_t adjacency_entries,
                                            const Node2VecOptions& options);

// The transition mass of one candidate entry at `current`, coming from `previous`.
Node2vecResult<double> node2vec_transition_mass(const AlgorithmProjection& projection,
                                                std::optional<uint64_t> previous,
                                                const ProjectedEdge& candidate,
                                                const Node2VecOptions& options);

Node2vecResult<Node2vecWalks> generate_node2vec_walks(const AlgorithmProjection& projection,
                                                      const Node2vecVocabulary& vocabulary,
                                                      const Node2VecOptions& options,
                                                      const EmbeddingBudget& budget);

}  // namespace kw::algorithms
