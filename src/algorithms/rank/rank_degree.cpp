/*
 * Scores each node by the length of its neighbour list divided by the number of other nodes, and
 * supplies the capability record that the rank classes build on. The lists themselves are never
 * walked: neighbouring offsets give their lengths.
 */
#include "algorithms/rank/rank_degree.h"

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/rank/rank_scores.h"

namespace kw::algorithms {

AlgorithmCapability rank_capability(uint8_t index) {
  return built_in_capability(
      "stable surrogate-ordered rows and iterative accumulation",
      AlgorithmId{AlgorithmFamily::kRank, index});
}

AlgoResult<AlgorithmOutput> DegreeRank::execute(const AlgorithmProjection& projection,
                                                const AlgorithmExecutionContext& context) const {
  AlgorithmOutput output = empty_output(capability().id);
  const uint64_t n = projection.nodes.size();
  if (n == 0) return output;
  const uint64_t d = n - 1;
  if (d >= kNarrowScoreCount) return std::unexpected(score_range_failure("node count"));
  // A single node divides by 1, so one with a self-loop entry scores 1 rather than infinity.
  const double divisor = d == 0 ? 1.0 : static_cast<double>(d);
  output.rows.reserve(n);
  for (uint64_t p = 0; p < n; ++p) {
    KW_TRY(checkpoint_every(context, p));
    // Needs n + 1 offsets. Parallel entries count separately, so a score can exceed 1: four
    // entries among three nodes give 4 / 2 = 2.
    const uint64_t degree = projection.offsets[p + 1] - projection.offsets[p];
    if (degree >= kNarrowScoreCount) return std::unexpected(score_range_failure("node degree"));
    if (p >= projection.node_uuids.size()) {
      return std::unexpected(
          AlgorithmError::execution_failed("selected node has no UUID identity"));
    }
    output.rows.push_back(
        {AlgorithmValue(projection.node_uuids[p]), AlgorithmValue(static_cast<double>(degree) / divisor)});
  }
  return output;
}

}  // namespace kw::algorithms
