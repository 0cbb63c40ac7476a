/*
 * Builds one canonical weighted graph from node UUIDs and raw edge records, then solves matchings
 * over it. The build numbers the nodes, folds repeated records into one edge per UUID, sorts the
 * edges and prepares a matching state for exactly that order. A solve copies this state, runs the
 * solver on the non-loop edges and maps the chosen positions back to full edges. Edge order,
 * matching list and seed therefore belong together: reordering the edges calls for a new seed.
 */
#include "algorithms/structure/spanning_forest_graph.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kWorkStride = 4'096;

struct UuidLess {
  bool operator()(const UuidBytes& a, const UuidBytes& b) const { return compare_uuid(a, b) < 0; }
};

// The edge UUID decides between parallel edges, so no two edges with different UUIDs compare equal
// and the unstable std::sort still gives one fixed order.
bool edge_order(const WeightedEdge& a, const WeightedEdge& b) {
  if (const auto c = compare_uuid(a.lo, b.lo); c != 0) return c < 0;
  if (const auto c = compare_uuid(a.hi, b.hi); c != 0) return c < 0;
  return compare_uuid(a.edge_uuid, b.edge_uuid) < 0;
}

std::vector<MatchingEdge> matching_edges_of(
    const std::vector<WeightedEdge>& edges,
    const std::unordered_map<UuidBytes, uint64_t, UuidBytesHash>& index) {
  std::vector<MatchingEdge> out;
  out.reserve(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    const WeightedEdge& e = edges[i];
    // Loops are left out but still use up an index. With edges [loop, ab, bc] the list holds
    // indices 1 and 2, so a solver position and an edge index are different numbers.
    if (e.lo == e.hi) continue;
    out.push_back({i, index.at(e.lo), index.at(e.hi), e.weight});
  }
  return out;
}

}  // namespace

size_t UuidBytesHash::operator()(const UuidBytes& uuid) const {
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, uuid.data(), 8);
  std::memcpy(&b, uuid.data() + 8, 8);
  return static_cast<size_t>(a * 0x9E3779B97F4A7C15ULL ^ b);
}

std::vector<MatchingEdge> WeightedUndirectedGraph::matching_edges() const {
  return matching_edges_of(edges, node_index);
}

AlgoStatus work_checkpoint(const AlgorithmExecutionContext& context, uint64_t& work_count) {
  // The count stops at its maximum instead of wrapping to zero.
  if (work_count != UINT64_MAX) ++work_count;
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  if (work_count % kWorkStride == 0) return context.checkpoint();
  return {};
}

AlgoResult<WeightedUndirectedGraph> build_weighted_undirected_graph(
    std::span<const UuidBytes> nodes, std::span<const WeightedEdge> edge_records,
    const AlgorithmExecutionContext& context, uint64_t& work_count) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  WeightedUndirectedGraph graph;
  graph.node_index.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    KW_TRY(work_checkpoint(context, work_count));
    if (!graph.node_index.emplace(nodes[i], i).second) {
      return std::unexpected(failed("weighted graph node UUIDs must be unique"));
    }
  }
  std::map<UuidBytes, WeightedEdge, UuidLess> distinct;
  for (const WeightedEdge& record : edge_records) {
    KW_TRY(work_checkpoint(context, work_count));
    if (!std::isfinite(record.weight)) {
      return std::unexpected(failed("weighted graph requires finite edge weights"));
    }
    WeightedEdge edge = record;
    // Putting the smaller endpoint first lets two records of one edge, seen from either end,
    // compare equal below.
    if (compare_uuid(edge.hi, edge.lo) < 0) std::swap(edge.lo, edge.hi);
    if (!graph.node_index.contains(edge.lo) || !graph.node_index.contains(edge.hi)) {
      return std::unexpected(failed("weighted graph edge endpoint is outside node selection"));
    }
    const auto [it, inserted] = distinct.emplace(edge.edge_uuid, edge);
    if (!inserted) {
      const WeightedEdge& held = it->second;
      // Weights are compared bit by bit, so 0.0 and -0.0 under one edge UUID count as
      // inconsistent, although == would accept them.
      if (held.lo != edge.lo || held.hi != edge.hi ||
          std::bit_cast<uint64_t>(held.weight) != std::bit_cast<uint64_t>(edge.weight)) {
        return std::unexpected(
            failed("weighted graph edge UUID has inconsistent adjacency entries"));
      }
    }
  }
  graph.edges.reserve(distinct.size());
  for (auto& [uuid, edge] : distinct) graph.edges.push_back(edge);
  std::sort(graph.edges.begin(), graph.edges.end(), edge_order);
  const auto matching = graph.matching_edges();
  KW_ASSIGN_OR_RETURN(graph.matching_seed, MatchingState::initialize(nodes.size(), matching));
  const MatchingObjective zero;
  for (const MatchingEdge& edge : matching) {
    KW_ASSIGN_OR_RETURN(const auto slack, graph.matching_seed.edge_slack(edge));
    if (slack < zero) return std::unexpected(failed("initial matching duals must be feasible"));
  }
  return graph;
}

AlgoResult<std::vector<WeightedEdge>> solve_weighted_matching(
    const WeightedUndirectedGraph& graph, const AlgorithmExecutionContext& context) {
  const auto matching = graph.matching_edges();
  // The solver runs on a copy of the seed, which lets one built graph be solved repeatedly.
  MatchingState state = graph.matching_seed;
  KW_ASSIGN_OR_RETURN(const auto positions, state.solve(matching, context));
  const uint64_t limit = context.limits().max_output_rows;
  if (positions.size() > limit) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(positions.size(), limit));
  }
  std::vector<WeightedEdge> out;
  out.reserve(positions.size());
  // Two lookups: solver position to matching entry, then that entry's index to the edge. With
  // edges [loop, ab, bc], position 0 leads to index 1, which is ab.
  for (uint64_t position : positions) out.push_back(graph.edges[matching[position].index]);
  return out;
}

AlgoResult<std::vector<WeightedEdge>> solve_matching_in_edge_uuid_order(
    const WeightedUndirectedGraph& graph, const AlgorithmExecutionContext& context) {
  WeightedUndirectedGraph sorted;
  sorted.edges = graph.edges;
  std::sort(sorted.edges.begin(), sorted.edges.end(),
            [](const WeightedEdge& a, const WeightedEdge& b) {
              return compare_uuid(a.edge_uuid, b.edge_uuid) < 0;
            });
  sorted.node_index = graph.node_index;
  // The copied node index keeps the node numbers, but the graph's own seed was initialized from a
  // list in (lo, hi, edge_uuid) order, so a new one is made from the renumbered list.
  KW_ASSIGN_OR_RETURN(sorted.matching_seed,
                      MatchingState::initialize(graph.node_index.size(), sorted.matching_edges()));
  return solve_weighted_matching(sorted, context);
}

}  // namespace kw::algorithms
