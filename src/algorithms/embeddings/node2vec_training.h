// node2vec, second phase: skip-gram with negative sampling over the walks, in single precision
// with a fixed summation order; and the whole run.
#pragma once

#include <span>
#include <vector>

#include "algorithms/embeddings/node2vec_walks.h"

namespace kw::algorithms {

// One skip-gram step: updates the context vector `c` and the accumulator `g` in place.
void sgns_update(std::span<const float> h, std::span<float> c, std::span<float> g, float label,
                 float rate);

Node2vecResult<std::vector<EmbeddingRow>> train_node2vec(const AlgorithmProjection& projection,
                                                         const Node2vecVocabulary& vocabulary,
                                                         const Node2vecWalks& walks,
                                                         const Node2VecOptions& options,
                                                         const EmbeddingBudget& budget);

// Walks, then training; rows in vocabulary order.
Node2vecResult<std::vector<EmbeddingRow>> run_node2vec(const AlgorithmProjection& projection,
                                                       const Node2VecOptions& options,
                                                       const EmbeddingBudget& budget);

}  // namespace kw::algorithms
