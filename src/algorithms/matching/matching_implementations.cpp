/*
 * Turns a graph projection into matching results, either by weight or by number of edges.
 * Adjacency entries become edge records keyed by UUID, the records become an undirected graph, and
 * a solver picks the matched edges. The cardinality route sets every weight to zero before solving
 * and sorts its result by edge UUID. The execute methods then lay the matched edges out as output
 * rows, passing on any error from the steps before.
 */
#include "algorithms/matching/matching_implementations.h"

#include <algorithm>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

// Number of adjacency entries between two checkpoints while collecting; cancellation is polled on
// each entry.
constexpr uint64_t kCollectStride = 4'096;

// Both algorithms share the ordering text and the family, so the index alone tells their ids
// apart.
AlgorithmCapability matching_capability(uint8_t index) {
  return built_in_capability(
      "algorithm-specific canonical UUID and topology ordering",
      AlgorithmId{AlgorithmFamily::kAnalyze, index});
}

// Every adjacency entry as one record, so an edge listed at both ends arrives twice.
AlgoResult<std::vector<WeightedEdge>> collect_edges(const AlgorithmProjection& projection,
                                                    const AlgorithmExecutionContext& context,
                                                    bool unit_free, std::string_view name) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  const auto no_uuid = [&] {
    return std::unexpected(
        AlgorithmError::execution_failed(std::string(name) + " node has no UUID identity"));
  };
  std::vector<WeightedEdge> records;
  records.reserve(projection.entries.size());
  uint64_t step = 0;
  for (uint64_t p = 0; p < projection.nodes.size(); ++p) {
    // Positions index both nodes and node_uuids, so a shorter UUID list is reported as an error
    // before it is read.
    if (p >= projection.node_uuids.size()) return no_uuid();
    for (const ProjectedEdge& entry : projection.neighbours_at(p)) {
      if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
      // The counter runs across all nodes, so entries 0, 4,096, 8,192 and so on are charged,
      // however the entries are spread over the nodes.
      if (step++ % kCollectStride == 0) KW_TRY(context.checkpoint());
      // The target is a node position too and needs its own bounds check, because it comes from
      // the entry and not from the loop.
      if (entry.target >= projection.node_uuids.size()) return no_uuid();
      // The record runs from the node being scanned to its target, so an edge listed at both ends
      // arrives once in each direction. Without weights, 0.0 replaces whatever the entry holds.
      records.push_back({entry.edge_uuid, projection.node_uuids[p],
                         projection.node_uuids[entry.target], unit_free ? 0.0 : entry.weight});
    }
  }
  return records;
}

AlgoResult<WeightedUndirectedGraph> build_graph(const AlgorithmProjection& projection,
                                                const AlgorithmExecutionContext& context,
                                                bool unit_free, std::string_view name) {
  KW_ASSIGN_OR_RETURN(const auto records, collect_edges(projection, context, unit_free, name));
  // The builder needs a work counter; it starts at zero for this call and its final value is not
  // used.
  uint64_t work = 0;
  return build_weighted_undirected_graph(projection.node_uuids, records, context, work);
}

}  // namespace

AlgoResult<std::vector<WeightedEdge>> max_weight_matching(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  // Passing false keeps the projection's weights, which this variant needs for solving and for its
  // output.
  KW_ASSIGN_OR_RETURN(const auto graph,
                      build_graph(projection, context, false, "max_weight_matching"));
  return solve_weighted_matching(graph, context);
}

AlgoResult<std::vector<CardinalityMatchedEdge>> match_maximum_cardinality(
    std::span<const UuidBytes> node_uuids, std::span<const WeightedEdge> edge_records,
    const AlgorithmExecutionContext& context) {
  // Works on a copy because the caller's records are read-only. With the weights at zero, the
  // caller's weights cannot influence which edges are chosen.
  std::vector<WeightedEdge> unit_free(edge_records.begin(), edge_records.end());
  for (WeightedEdge& record : unit_free) record.weight = 0.0;
  uint64_t work = 0;
  KW_ASSIGN_OR_RETURN(const auto graph,
                      build_weighted_undirected_graph(node_uuids, unit_free, context, work));
  KW_ASSIGN_OR_RETURN(const auto matched, solve_matching_in_edge_uuid_order(graph, context));
  std::vector<CardinalityMatchedEdge> out;
  out.reserve(matched.size());
  for (const WeightedEdge& e : matched) out.push_back({e.edge_uuid, e.lo, e.hi});
  // The solver's result is put into ascending edge UUID order here, so callers need not depend on
  // the order in which it lists the edges.
  std::sort(out.begin(), out.end(),
            [](const CardinalityMatchedEdge& a, const CardinalityMatchedEdge& b) {
              return compare_uuid(a.edge_uuid, b.edge_uuid) < 0;
            });
  return out;
}

AlgoResult<std::vector<CardinalityMatchedEdge>> max_cardinality_matching(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  // Collects without weights from the start. match_maximum_cardinality clears them again, since it
  // can also be called directly with weighted records.
  KW_ASSIGN_OR_RETURN(const auto records,
                      collect_edges(projection, context, true, "max_cardinality_matching"));
  return match_maximum_cardinality(projection.node_uuids, records, context);
}

AlgorithmCapability MaxWeightMatching::capability() const {
  return matching_capability(kMaxWeightMatchingIndex);
}

AlgoResult<AlgorithmOutput> MaxWeightMatching::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  KW_ASSIGN_OR_RETURN(const auto matched, max_weight_matching(projection, context));
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.reserve(matched.size());
  for (const WeightedEdge& e : matched) {
    // The column order is edge, lower end, higher end, weight. Rows keep the order in which the
    // solver returned the edges.
    output.rows.push_back({AlgorithmValue(e.edge_uuid), AlgorithmValue(e.lo),
                           AlgorithmValue(e.hi), AlgorithmValue(e.weight)});
  }
  return output;
}

AlgorithmCapability MaxCardinalityMatching::capability() const {
  return matching_capability(kMaxCardinalityMatchingIndex);
}

AlgoResult<AlgorithmOutput> MaxCardinalityMatching::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  KW_ASSIGN_OR_RETURN(const auto matched, max_cardinality_matching(projection, context));
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.reserve(matched.size());
  for (const CardinalityMatchedEdge& e : matched) {
    // Same columns as the weighted output but without the weight, since CardinalityMatchedEdge is
    // built from the edge and its two ends alone.
    output.rows.push_back(
        {AlgorithmValue(e.edge_uuid), AlgorithmValue(e.lo), AlgorithmValue(e.hi)});
  }
  return output;
}

}  // namespace kw::algorithms
