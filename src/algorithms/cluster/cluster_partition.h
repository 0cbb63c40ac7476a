// The working graph and partition routines the community members of the cluster family share,
// and the two routines that turn per-node labels into the family's output rows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/algorithm_registry.h"
#include "contract/unfilled_allocator.h"

namespace kw::algorithms {

// Item loops take a checkpoint before every item whose running count is a multiple of this.
inline constexpr uint64_t kClusterCheckpointStride = 16384;

// A checkpoint when `step` falls on the stride.
inline AlgoStatus cluster_step(const AlgorithmExecutionContext& context, uint64_t step) {
  if (step % kClusterCheckpointStride == 0) return context.checkpoint();
  return {};
}

// Steps [step, step + count), each with a checkpoint where its number is a multiple of the
// stride, as a pass of `count` items calling `cluster_step` would make; `step` moves past them.
AlgoStatus take_crossing_steps(const AlgorithmExecutionContext& context, uint64_t& step,
                               uint64_t count);
inline AlgoStatus take_steps(const AlgorithmExecutionContext& context, uint64_t& step,
                             uint64_t count) {
  // Most runs of steps cross no multiple: passes take them per vertex, twice, so this much is
  // kept inline and the crossing out of line.
  const uint64_t into = step % kClusterCheckpointStride;
  if (into != 0 && into + count <= kClusterCheckpointStride) [[likely]] {
    step += count;
    return {};
  }
  return take_crossing_steps(context, step, count);
}

// The checkpoints a one-thread pass of `steps` steps from step 0 makes.
inline AlgoStatus charge_steps(const AlgorithmExecutionContext& context, uint64_t steps) {
  uint64_t step = 0;
  return take_steps(context, step, steps);
}

// The neighbour position of an adjacency entry, refusing one outside the selection.
AlgoResult<uint64_t> selected_target(const AlgorithmProjection& projection,
                                     const ProjectedEdge& entry);

// The first pass of every build of the simple graph under the projection, with its checkpoints:
// one step per node, then one per entry, refusing an entry outside the selection. `pair(u, v)`
// sees every entry but a self-loop, in projection order.
template <typename Pair>
AlgoStatus scan_simple_entries(const AlgorithmProjection& projection,
                               const AlgorithmExecutionContext& context, Pair&& pair) {
  const uint64_t n = projection.nodes.size();
  KW_TRY(charge_steps(context, n));
  uint64_t step = 0;
  for (uint64_t u = 0; u < n; ++u) {
    for (const ProjectedEdge& entry : projection.neighbours_at(u)) {
      KW_TRY(cluster_step(context, step++));
      if (entry.target >= n) KW_TRY(selected_target(projection, entry));
      if (entry.target != u) pair(u, entry.target);
    }
  }
  return {};
}

// The first pass of the members that build their own simple graph under the projection: a
// checkpoint every kSelectionEntryStride entries, an entry outside the selection refused, and
// `pair(u, v)` for every entry but a self-loop, in projection order.
inline constexpr uint64_t kSelectionEntryStride = 1024;
template <typename Pair>
AlgoStatus scan_selection_entries(const AlgorithmProjection& projection,
                                  const AlgorithmExecutionContext& context, Pair&& pair) {
  const uint64_t n = projection.nodes.size();
  uint64_t entries = 0;
  for (uint64_t u = 0; u < n; ++u) {
    for (const ProjectedEdge& entry : projection.neighbours_at(u)) {
      if (++entries % kSelectionEntryStride == 0) KW_TRY(context.checkpoint());
      KW_ASSIGN_OR_RETURN(const uint64_t v, selected_target(projection, entry));
      if (v != u) pair(u, v);
    }
  }
  return {};
}

// Both ends of every entry but a self-loop, each in the bucket of the other: bucket u starts at
// `start[u]` (the counts of a first pass, summed) and holds v once for every entry between u and
// v, in projection order. Gives the buckets and where each one's filling ended.
template <typename Position>
std::pair<std::vector<Position>, std::vector<uint64_t>> bucket_both_ends(
    const AlgorithmProjection& projection, const std::vector<uint64_t>& start) {
  const uint64_t n = projection.nodes.size();
  std::vector<Position> ends(start[n]);
  std::vector<uint64_t> fill(start.begin(), start.end() - 1);
  for (uint64_t u = 0; u < n; ++u) {
    for (const ProjectedEdge& entry : projection.neighbours_at(u)) {
      const uint64_t v = entry.target;
      if (v == u) continue;
      ends[fill[v]++] = static_cast<Position>(u);
      ends[fill[u]++] = static_cast<Position>(v);
    }
  }
  return {std::move(ends), std::move(fill)};
}

// The last steps of a build of the simple graph, once its `pairs` distinct pairs over `nodes`
// nodes are known: one per pair, then one per node.
inline AlgoStatus simple_graph_built(const AlgorithmExecutionContext& context, uint64_t pairs,
                                     uint64_t nodes) {
  return charge_steps(context, pairs + nodes);
}

// Unweighted, undirected graph of the modularity members; after a condensation vertex c stands
// for community c, weights are sums and a vertex may carry an entry under itself.
struct CommunityGraph {
  std::vector<std::map<uint64_t, double>> adjacency;  // symmetric
  std::vector<std::vector<uint64_t>> members;         // first-level vertices per vertex

  uint64_t vertex_count() const { return adjacency.size(); }
};

using CommunityAdjacency = std::vector<std::map<uint64_t, double>>;

AlgoResult<CommunityGraph> build_community_graph(const AlgorithmProjection& projection,
                                                 const AlgorithmExecutionContext& context);

// The community graph as flat rows: each vertex's neighbours ascending, weights beside them.
// The entries' rows are sized unwritten: their builders write every entry, on several threads.
struct CommunityCsr {
  std::vector<uint64_t> offsets{0};  // vertex count + 1
  std::vector<uint64_t, UnfilledAllocator<uint64_t>> targets;
  std::vector<double, UnfilledAllocator<double>> weights;

  uint64_t vertex_count() const { return offsets.size() - 1; }
};

// The graph of `build_community_graph`, straight into flat rows, at the same checkpoints.
AlgoResult<CommunityCsr> build_community_csr(const AlgorithmProjection& projection,
                                             const AlgorithmExecutionContext& context);
// The same graph from the ends of the rows a projection of the same request lists.
AlgoResult<CommunityCsr> build_community_csr(const ListedEdgeEnds& listed,
                                             const AlgorithmExecutionContext& context);

CommunityCsr community_csr(const CommunityAdjacency& adjacency);

// Modularity local moving at resolution 1; `display_name` opens its failure texts.
AlgoResult<std::vector<uint64_t>> run_local_moving(
    const CommunityAdjacency& adjacency, const std::optional<std::vector<uint64_t>>& start,
    std::string_view display_name, const AlgorithmExecutionContext& context);
AlgoResult<std::vector<uint64_t>> run_local_moving(
    const CommunityCsr& graph, const std::optional<std::vector<uint64_t>>& start,
    std::string_view display_name, const AlgorithmExecutionContext& context);

// One vertex per community of `partition` (every label below `community_count`); a cell sums
// its entries in the order the vertices and their rows list them, as the ordered-map
// condensation does.
AlgoResult<CommunityCsr> condense_community_csr(const CommunityCsr& graph,
                                                const std::vector<uint64_t>& partition,
                                                uint64_t community_count,
                                                const AlgorithmExecutionContext& context);

// `partition` labels every vertex below `community_count`.
AlgoResult<CommunityGraph> condense_community_graph(
    const CommunityAdjacency& adjacency, const std::vector<std::vector<uint64_t>>& members,
    const std::vector<uint64_t>& partition, uint64_t community_count,
    const AlgorithmExecutionContext& context);

// Dense labels 0, 1, 2, ... in order of first appearance.
AlgoStatus renumber_communities(std::vector<uint64_t>& labels,
                                const AlgorithmExecutionContext& context);

// One row (node UUID, community id) per projection node, in projection order.
AlgoResult<AlgorithmOutput> emit_community_rows(const AlgorithmProjection& projection,
                                                const std::vector<uint64_t>& labels,
                                                uint8_t index,
                                                const AlgorithmExecutionContext& context);
// The same for `n` nodes named by `node_uuids`, where no projection was built.
AlgoResult<AlgorithmOutput> emit_community_rows(uint64_t n,
                                                const std::vector<UuidBytes>& node_uuids,
                                                const std::vector<uint64_t>& labels,
                                                uint8_t index,
                                                const AlgorithmExecutionContext& context);

// Signed labels written as they are (noise stays -1).
AlgoResult<AlgorithmOutput> emit_vector_community_rows(const AlgorithmProjection& projection,
                                                       const std::vector<int64_t>& labels,
                                                       uint8_t index,
                                                       const AlgorithmExecutionContext& context);

AlgoResult<double> to_infomap_index(uint64_t count, std::string_view label);

}  // namespace kw::algorithms
