/*
 * Gathers raw neighbour positions per node in one walk over the projection's entries, then sorts
 * each list and drops repeats, so parallel entries collapse into one neighbour.
 */
#include "algorithms/projection/selected_neighbours.h"

#include <algorithm>

#include "algorithms/rank/rank_scores.h"

namespace kw::algorithms {

AlgoResult<NeighborLists> build_neighbor_lists(const AlgorithmProjection& projection,
                                               const AlgorithmExecutionContext& context,
                                               bool symmetric) {
  const uint64_t n = projection.nodes.size();
  NeighborLists lists(n);
  uint64_t visits = 0;
  for (uint64_t i = 0; i < n; ++i) {
    for (const auto& entry : projection.neighbours_at(i)) {
      KW_TRY(checkpoint_every(context, visits));
      KW_ASSIGN_OR_RETURN(const uint64_t j, selected_neighbour(projection, entry));
      ++visits;
      if (j == i) continue;
      lists[i].push_back(j);
      // With entries 0 -> 1 and 1 -> 0, node 0 receives 1 twice here; the pass below leaves it
      // once.
      if (symmetric) lists[j].push_back(i);
    }
  }
  for (auto& list : lists) {
    std::ranges::sort(list);
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return lists;
}

}  // namespace kw::algorithms
