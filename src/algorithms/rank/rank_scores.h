// What every rank member shares: checkpoint cadences, score-range checks and the result rows.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

inline constexpr uint64_t kRankCheckpointStride = 1024;
// Counts that become scores stay within the doubles' exact integers.
inline constexpr uint64_t kExactScoreCount = uint64_t{1} << 53;
// Counts the older members keep below 2^32.
inline constexpr uint64_t kNarrowScoreCount = uint64_t{1} << 32;
// The breadth-first distance of a node not reached from the source.
inline constexpr uint64_t kRankUnreached = UINT64_MAX;

// "{count} exceeds supported score range".
AlgorithmError score_range_failure(std::string_view count);

// At most 2^53 becomes the double of the same value.
AlgoResult<double> count_to_score(uint64_t count, std::string_view name);

// A checkpoint before each item whose zero-based position is a multiple of 1024.
inline AlgoStatus checkpoint_every(const AlgorithmExecutionContext& context, uint64_t position) {
  if (position % kRankCheckpointStride != 0) return {};
  return context.checkpoint();
}

// The same, but not before the first item.
inline AlgoStatus checkpoint_after_every(const AlgorithmExecutionContext& context,
                                         uint64_t position) {
  if (position == 0 || position % kRankCheckpointStride != 0) return {};
  return context.checkpoint();
}

// A power iteration whose work budget runs out before it settles has not converged, as one that
// meets its round cap: one text whichever bound the graph's size meets first. `rounds` is the
// number of rounds it completed.
inline AlgoStatus within_rounds(AlgoStatus status, std::string_view algorithm, uint64_t rounds,
                                bool directed) {
  if (status || status.error().kind() != AlgorithmError::Kind::kIterationLimitExceeded) {
    return status;
  }
  return std::unexpected(AlgorithmError::not_converged(algorithm, rounds, directed));
}
inline AlgoStatus within_rounds(AlgoStatus status, std::string_view algorithm, uint64_t rounds,
                                const AlgorithmProjection& projection) {
  return within_rounds(std::move(status), algorithm, rounds, projection.directed);
}

// The neighbour's position, refused when it lies outside the selection.
inline AlgoResult<uint64_t> selected_neighbour(const AlgorithmProjection& projection,
                                               const ProjectedEdge& entry) {
  if (entry.target >= projection.nodes.size()) {
    return std::unexpected(
        AlgorithmError::execution_failed("adjacency references an unselected node"));
  }
  return entry.target;
}

// One row (node UUID, score) per selected node in node order.
AlgoResult<AlgorithmOutput> emit_score_rows(const AlgorithmProjection& projection,
                                            std::span<const double> scores, uint8_t index);
// The same over the selected nodes' UUIDs by position, one score each.
AlgoResult<AlgorithmOutput> emit_score_rows(std::span<const UuidBytes> node_uuids,
                                            std::span<const double> scores, uint8_t index);

}  // namespace kw::algorithms
