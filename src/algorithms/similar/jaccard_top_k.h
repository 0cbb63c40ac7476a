// The Jaccard kernel of node_similarity and filtered_node_similarity.
#pragma once

#include <cstdint>
#include <vector>

#include "algorithms/similar/similar_rows.h"

namespace kw::algorithms {

inline constexpr uint64_t kSimilarCheckpointStride = 16'384;

// `sets`: build_neighbor_sets. Without candidate lists every selected node is a candidate of
// every source. Triples come by source ascending, then the similarity order, k per source.
AlgoResult<std::vector<SimilarityTriple>> jaccard_top_k(
    const std::vector<std::vector<uint64_t>>& sets, const CandidateLists* candidates, uint64_t k,
    const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
