/*
 * Peels the undirected neighbour graph from the lowest degree upwards; the degree a node has when
 * it is removed is its core number.
 */
#include "algorithms/rank/core_numbers.h"

#include <functional>
#include <queue>
#include <utility>

#include "algorithms/rank/rank_scores.h"
#include "algorithms/projection/selected_neighbours.h"

namespace kw::algorithms {

AlgoResult<std::vector<uint64_t>> core_numbers(const AlgorithmProjection& projection,
                                               const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const auto lists, build_neighbor_lists(projection, context, true));
  const uint64_t n = lists.size();
  std::vector<uint64_t> degree(n);
  std::vector<uint8_t> removed(n, 0);
  std::vector<uint64_t> core(n, 0);
  using Pair = std::pair<uint64_t, uint64_t>;  // (degree, position): smaller first in both
  std::priority_queue<Pair, std::vector<Pair>, std::greater<>> heap;
  for (uint64_t i = 0; i < n; ++i) {
    degree[i] = lists[i].size();
    heap.emplace(degree[i], i);
  }
  uint64_t pops = 0;
  uint64_t visits = 0;
  while (!heap.empty()) {
    const auto [d, v] = heap.top();
    heap.pop();
    KW_TRY(checkpoint_every(context, pops));
    ++pops;
    // Lowering a degree pushes a new pair and leaves the old one in the heap, so outdated pairs
    // are skipped here.
    if (removed[v] != 0 || d != degree[v]) continue;
    removed[v] = 1;
    core[v] = d;
    for (const uint64_t u : lists[v]) {
      KW_TRY(checkpoint_every(context, visits));
      ++visits;
      // Degrees never drop below d. In a triangle with one pendant node, the pendant leaves at 1
      // and the other three at 2.
      if (removed[u] != 0 || degree[u] <= d) continue;
      --degree[u];
      heap.emplace(degree[u], u);
    }
  }
  return core;
}

}  // namespace kw::algorithms
