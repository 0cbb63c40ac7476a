#include "algorithms/rank/rank_scores.h"

#include <string>


namespace kw::algorithms {

AlgorithmError score_range_failure(std::string_view count) {
  return AlgorithmError::execution_failed(std::string(count) + " exceeds supported score range");
}

AlgoResult<double> count_to_score(uint64_t count, std::string_view name) {
  if (count > kExactScoreCount) return std::unexpected(score_range_failure(name));
  return static_cast<double>(count);
}

AlgoResult<AlgorithmOutput> emit_score_rows(const AlgorithmProjection& projection,
                                            std::span<const double> scores, uint8_t index) {
  return emit_score_rows(projection.node_uuids, scores.first(projection.nodes.size()), index);
}

AlgoResult<AlgorithmOutput> emit_score_rows(std::span<const UuidBytes> node_uuids,
                                            std::span<const double> scores, uint8_t index) {
  AlgorithmOutput output = empty_output(AlgorithmId{AlgorithmFamily::kRank, index});
  const uint64_t n = scores.size();
  output.rows.reserve(n);
  for (uint64_t p = 0; p < n; ++p) {
    if (p >= node_uuids.size()) {
      return std::unexpected(
          AlgorithmError::execution_failed("selected node has no UUID identity"));
    }
    output.rows.push_back({AlgorithmValue(node_uuids[p]), AlgorithmValue(scores[p])});
  }
  return output;
}

}  // namespace kw::algorithms
