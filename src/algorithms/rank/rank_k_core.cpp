/*
 * Turns the core number of each selected node into result rows, once as floating-point rank scores
 * and once as integer community IDs. Both paths take the same core_numbers pass and differ in how
 * a row is built and which counts they refuse.
 */
#include "algorithms/rank/rank_k_core.h"

#include <vector>

#include "algorithms/rank/core_numbers.h"
#include "algorithms/rank/rank_scores.h"

namespace kw::algorithms {

AlgoResult<AlgorithmOutput> KCoreRank::execute(const AlgorithmProjection& projection,
                                               const AlgorithmExecutionContext& context) const {
  KW_ASSIGN_OR_RETURN(const auto cores, core_numbers(projection, context));
  std::vector<double> scores(cores.size());
  for (size_t i = 0; i < cores.size(); ++i) {
    // A count that count_to_score refuses ends the whole run, so no partial scores are emitted.
    KW_ASSIGN_OR_RETURN(scores[i], count_to_score(cores[i], "k-core score"));
  }
  return emit_score_rows(projection, scores, capability().id.index);
}

AlgorithmCapability KCoreDecompositionCluster::capability() const {
  return built_in_capability(
      "surrogate-ordered traversals, moves, rows, and community IDs",
      AlgorithmId{AlgorithmFamily::kCluster, kClusterKCoreDecompositionIndex});
}

AlgoResult<AlgorithmOutput> KCoreDecompositionCluster::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  KW_ASSIGN_OR_RETURN(const auto cores, core_numbers(projection, context));
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.reserve(cores.size());
  for (size_t p = 0; p < cores.size(); ++p) {
    // Tested before the lookup below, which would otherwise read past the end of node_uuids.
    if (p >= projection.node_uuids.size()) {
      return std::unexpected(
          AlgorithmError::execution_failed("selected node has no UUID identity"));
    }
    // Int64 ends at 2^63 - 1, so 2^63 is the first count refused; the cast below would turn it
    // into a negative community.
    if (cores[p] >= (uint64_t{1} << 63)) {
      return std::unexpected(
          AlgorithmError::execution_failed("community count exceeds Int64 result range"));
    }
    output.rows.push_back({AlgorithmValue(projection.node_uuids[p]),
                           AlgorithmValue(static_cast<int64_t>(cores[p]))});
  }
  return output;
}

}  // namespace kw::algorithms
