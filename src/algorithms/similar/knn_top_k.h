// The cosine kernels of knn, cosine and filtered_knn.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/similar/similar_rows.h"

namespace kw::algorithms {

using KnnVectors = std::vector<std::span<const double>>;

// Every selected node's vector in selection order, viewing the projection's feature rows.
AlgoResult<KnnVectors> collect_knn_vectors(const AlgorithmProjection& projection);

AlgoResult<std::vector<double>> compute_knn_norms(const KnnVectors& vectors);

// keep_negative: cosine keeps scores below zero, knn drops them.
AlgoResult<std::vector<SimilarityTriple>> knn_top_k(const KnnVectors& vectors, uint64_t k,
                                                    bool keep_negative,
                                                    const AlgorithmExecutionContext& context);

AlgoResult<std::vector<SimilarityTriple>> filtered_knn_top_k(
    const KnnVectors& vectors, const CandidateLists& candidates, uint64_t k,
    const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
