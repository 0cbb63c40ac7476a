// What every similar-family kernel shares: scored triples, their order, the per-source top-k
// emission, the neighbour sets and candidate lists, and the mapping to public rows.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/algorithm_registry.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

// Positions are selection indices: a node's index in the projection's node list.
struct SimilarityTriple {
  uint64_t source = 0;
  uint64_t target = 0;
  double score = 0.0;

  bool operator==(const SimilarityTriple&) const = default;
};

struct ScoredTarget {
  uint64_t target = 0;
  double score = 0.0;
};

// Score descending under the IEEE total order, then target ascending.
inline bool similarity_precedes(const ScoredTarget& a, const ScoredTarget& b) {
  const int64_t ka = total_order_key(a.score);
  const int64_t kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.target < b.target;
}

// Orders `scored` (only its first k entries need to be right) and appends up to k triples
// for `source`, with the cancellation and output-row checks before each row.
AlgoStatus emit_top_k(std::vector<SimilarityTriple>& result, uint64_t source,
                      std::vector<ScoredTarget>& scored, uint64_t k,
                      const AlgorithmExecutionContext& context);

// Distinct neighbour positions of every selected node, ascending; a self-loop puts the node in
// its own set.
std::vector<std::vector<uint64_t>> build_neighbor_sets(const AlgorithmProjection& projection);

using CandidateLists = std::vector<std::vector<uint64_t>>;

// Neighbour positions in adjacency order, repeats and the node itself kept. `algorithm` names
// the failing body: "filtered node similarity" or "filtered KNN".
AlgoResult<CandidateLists> build_candidate_lists(const AlgorithmProjection& projection,
                                                 std::string_view algorithm);

struct RowIdentityMessages {
  std::string_view source;
  std::string_view target;
};
inline constexpr RowIdentityMessages kJaccardRowMessages{
    "selected source node has no UUID identity", "selected target node has no UUID identity"};
inline constexpr RowIdentityMessages kKnnRowMessages{"selected KNN source has no UUID",
                                                     "selected KNN target has no UUID"};

// Rows of (source UUID, target UUID, score) in triple order, with the similar column list.
AlgoResult<AlgorithmOutput> similarity_rows_to_cells(std::span<const SimilarityTriple> triples,
                                                     const AlgorithmProjection& projection,
                                                     uint8_t index,
                                                     const RowIdentityMessages& messages);

}  // namespace kw::algorithms
