// Multi-level modularity clustering and its first level alone.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "algorithms/cluster/cluster_family.h"
#include "algorithms/cluster/cluster_members.h"
#include "algorithms/cluster/cluster_partition.h"

namespace kw::algorithms {

namespace {

// Takes the largest label plus one, which is the number of communities only for labels without
// gaps. An empty partition gives 0, so an empty graph ends the level loop at once.
uint64_t community_count(const std::vector<uint64_t>& partition) {
  uint64_t count = 0;
  for (const uint64_t label : partition) count = std::max(count, label + 1);
  return count;
}

// The levels over the first level's graph: each level's communities condensed into the next
// level's vertices until a level moves none.
AlgoResult<std::vector<uint64_t>> louvain_levels(CommunityCsr graph,
                                                 const AlgorithmExecutionContext& context) {
  // Each first-level vertex's vertex at the current level: condensing composes the partitions.
  std::vector<uint64_t> result(graph.vertex_count());
  for (uint64_t i = 0; i < result.size(); ++i) result[i] = i;
  while (true) {
    KW_ASSIGN_OR_RETURN(const auto partition,
                        run_local_moving(graph, std::nullopt, "Louvain", context));
    const uint64_t k = community_count(partition);
    // As many communities as vertices means that none merged, so result already holds the answer.
    // Otherwise the next graph has fewer vertices, which bounds the number of levels.
    if (k == graph.vertex_count()) break;
    KW_ASSIGN_OR_RETURN(graph, condense_community_csr(graph, partition, k, context));
    // If first-level vertex 7 sits in level vertex 4 and partition[4] is 2, its entry becomes 2,
    // its vertex in the condensed graph.
    for (uint64_t& v : result) v = partition[v];
  }
  for (uint64_t step = 0; step < result.size(); ++step) KW_TRY(cluster_step(context, step));
  return result;
}

}  // namespace

AlgoResult<AlgorithmOutput> run_louvain(const AlgorithmProjection& projection,
                                        const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(CommunityCsr graph, build_community_csr(projection, context));
  // The graph is moved in because louvain_levels overwrites it with each condensed level.
  KW_ASSIGN_OR_RETURN(const auto result, louvain_levels(std::move(graph), context));
  return emit_community_rows(projection, result, kClusterLouvain, context);
}

// Runs the same levels on a graph built from listed edge ends. The rows take their node count and
// ids from ends.stored, which must therefore point to a projection.
AlgoResult<AlgorithmOutput> run_louvain_over_ends(const ListedEdgeEnds& ends,
                                                  const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(CommunityCsr graph, build_community_csr(ends, context));
  KW_ASSIGN_OR_RETURN(const auto result, louvain_levels(std::move(graph), context));
  return emit_community_rows(ends.stored->nodes.size(), ends.stored->node_uuids, result,
                             kClusterLouvain, context);
}

AlgoResult<AlgorithmOutput> run_modularity_optimization(const AlgorithmProjection& projection,
                                                        const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const CommunityCsr graph, build_community_csr(projection, context));
  // Passes repeat until no vertex moves, but nothing is condensed, so the labels still index the
  // projection's nodes and need no mapping back.
  KW_ASSIGN_OR_RETURN(const auto partition,
                      run_local_moving(graph, std::nullopt, "Modularity optimization", context));
  return emit_community_rows(projection, partition, kClusterModularityOptimization, context);
}

}  // namespace kw::algorithms
