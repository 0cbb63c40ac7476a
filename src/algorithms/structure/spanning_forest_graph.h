// The weighted undirected graph shared by the matchings and the spanning-tree members of
// analyze: a dense node index, the distinct edges in one canonical order, and the initial
// matching state over them.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "algorithms/framework/algorithm_output.h"
#include "algorithms/matching/matching_state.h"

namespace kw::algorithms {

// In a graph `lo` ≤ `hi` in UUID byte order (equal for a self-loop); an input record may have
// its endpoints either way round.
struct WeightedEdge {
  UuidBytes edge_uuid{};
  UuidBytes lo{};
  UuidBytes hi{};
  double weight = 0.0;
};

struct UuidBytesHash {
  size_t operator()(const UuidBytes& uuid) const;
};

struct WeightedUndirectedGraph {
  // One per distinct edge UUID, ascending by (lo, hi, edge_uuid); an edge's index is its
  // position, self-loops included.
  std::vector<WeightedEdge> edges;
  MatchingState matching_seed;
  std::unordered_map<UuidBytes, uint64_t, UuidBytesHash> node_index;

  // The non-loop edges in edge order, as the solver sees them.
  std::vector<MatchingEdge> matching_edges() const;
};

// One step of a running work count: a cancellation check, and a budget checkpoint when the
// count reaches a multiple of 4,096.
AlgoStatus work_checkpoint(const AlgorithmExecutionContext& context, uint64_t& work_count);

// `work_count` is the caller's running count of examined items; one budget checkpoint per
// 4,096 of them, a cancellation check for each.
AlgoResult<WeightedUndirectedGraph> build_weighted_undirected_graph(
    std::span<const UuidBytes> nodes, std::span<const WeightedEdge> edge_records,
    const AlgorithmExecutionContext& context, uint64_t& work_count);

// The matched edges in edge order; the graph is left as it was.
AlgoResult<std::vector<WeightedEdge>> solve_weighted_matching(
    const WeightedUndirectedGraph& graph, const AlgorithmExecutionContext& context);

// The same after renumbering the edges by edge UUID, so ties prefer smaller UUIDs.
AlgoResult<std::vector<WeightedEdge>> solve_matching_in_edge_uuid_order(
    const WeightedUndirectedGraph& graph, const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
