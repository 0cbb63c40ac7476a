#include "algorithms/similar/similar_rows.h"

#include <algorithm>

#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

AlgoStatus emit_top_k(std::vector<SimilarityTriple>& result, uint64_t source,
                      std::vector<ScoredTarget>& scored, uint64_t k,
                      const AlgorithmExecutionContext& context) {
  // The order is total, so sorting only the kept prefix gives the same rows as a full sort.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, scored.size()));
  if (keep < scored.size()) {
    std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                     scored.end(), similarity_precedes);
  }
  std::sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
            similarity_precedes);
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  const uint64_t limit = context.limits().max_output_rows;
  for (size_t i = 0; i < keep; ++i) {
    if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    if (result.size() >= limit) {
      return std::unexpected(AlgorithmError::output_row_limit_exceeded(result.size() + 1, limit));
    }
    result.push_back({source, scored[i].target, scored[i].score});
  }
  return {};
}

std::vector<std::vector<uint64_t>> build_neighbor_sets(const AlgorithmProjection& projection) {
  const uint64_t n = projection.nodes.size();
  std::vector<std::vector<uint64_t>> sets(n);
  for (uint64_t p = 0; p < n; ++p) {
    auto& set = sets[p];
    for (const ProjectedEdge& entry : projection.neighbours_at(p)) set.push_back(entry.target);
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
  }
  return sets;
}

AlgoResult<CandidateLists> build_candidate_lists(const AlgorithmProjection& projection,
                                                 std::string_view algorithm) {
  const uint64_t n = projection.nodes.size();
  CandidateLists lists(n);
  for (uint64_t p = 0; p < n; ++p) {
    for (const ProjectedEdge& entry : projection.neighbours_at(p)) {
      if (entry.target >= n) {
        return std::unexpected(AlgorithmError::execution_failed(
            std::string(algorithm) + " neighbor is outside node selection"));
      }
      lists[p].push_back(entry.target);
    }
  }
  return lists;
}

AlgoResult<AlgorithmOutput> similarity_rows_to_cells(std::span<const SimilarityTriple> triples,
                                                     const AlgorithmProjection& projection,
                                                     uint8_t index,
                                                     const RowIdentityMessages& messages) {
  AlgorithmOutput output = empty_output(AlgorithmId{AlgorithmFamily::kSimilar, index});
  output.rows.reserve(triples.size());
  const uint64_t known = projection.node_uuids.size();
  for (const SimilarityTriple& t : triples) {
    if (t.source >= known) {
      return std::unexpected(AlgorithmError::execution_failed(std::string(messages.source)));
    }
    if (t.target >= known) {
      return std::unexpected(AlgorithmError::execution_failed(std::string(messages.target)));
    }
    output.rows.push_back({AlgorithmValue(projection.node_uuids[t.source]),
                           AlgorithmValue(projection.node_uuids[t.target]),
                           AlgorithmValue(t.score)});
  }
  return output;
}

}  // namespace kw::algorithms
