/*
 * Gives each node, in ascending number, the smallest colour that none of its lower-numbered
 * neighbours holds. The list overload only wraps its spans in a source, so both entry points share
 * one implementation. The row limit and self-loops are settled before the neighbour sets are
 * built, and a failure at any stage returns an error in place of rows.
 */
#include "algorithms/structure/coloring_nodes.h"

#include "algorithms/analyze/analyze_catalogue.h"

namespace kw::algorithms {

namespace {

constexpr std::string_view kColoringMember = "node_coloring";

}  // namespace

AlgoResult<std::vector<std::pair<UuidBytes, uint64_t>>> color_nodes_greedy(
    std::span<const UuidBytes> nodes, std::span<const UuidTriple> edges,
    const AlgorithmExecutionContext& context) {
  return color_nodes_greedy(UuidGraphSource::of_lists(nodes, edges), context);
}

AlgoResult<std::vector<std::pair<UuidBytes, uint64_t>>> color_nodes_greedy(
    const UuidGraphSource& source, const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  SteppedCheckpoint steps(context, kStride4096);
  auto index = build_uuid_index(source, kColoringMember, steps);
  if (!index) return std::unexpected(std::move(index).error());
  const uint64_t row_limit = context.limits().max_output_rows;
  // One row comes out per node, so the limit can be tested before the edges are indexed.
  if (index->size() > row_limit) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(index->size(), row_limit));
  }
  auto indexed = index_source_edges(source, *index, true, kColoringMember, steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  // A node with a loop would have to differ in colour from itself, so a single loop fails the run.
  for (const auto& e : *indexed) {
    if (e.source == e.target) {
      return std::unexpected(
          member_failure(kColoringMember, "cannot color a graph containing a self-loop"));
    }
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
  }
  const uint32_t n = static_cast<uint32_t>(index->size());
  const auto sets = NeighbourSets::build(n, *indexed, true);
  indexed->clear();
  // A colour is taken by a neighbour when its mark holds the current node's stamp; a node's
  // colour never exceeds its degree, so marks beyond that are never read.
  std::vector<uint64_t> color(n, 0);
  std::vector<uint32_t> mark;
  std::vector<std::pair<UuidBytes, uint64_t>> result;
  result.reserve(n);
  for (uint32_t v = 0; v < n; ++v) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    const auto row = sets.of(v);
    // New slots hold UINT32_MAX, which no v reaches, so they read as free.
    if (mark.size() < row.size() + 1) mark.resize(row.size() + 1, UINT32_MAX);
    for (const uint32_t w : row) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      // Nodes not reached yet hold 0 in color, which looks like a real colour; w < v keeps them
      // out. On the path 0-2-1, nodes 0 and 1 both get 0, and node 2 then finds 0 blocked and
      // takes 1.
      if (w < v && color[w] <= row.size()) mark[color[w]] = v;
    }
    uint64_t c = 0;
    // At most row.size() of the row.size() + 1 slots can carry v, so the scan meets a free slot
    // before the end of mark.
    while (mark[c] == v) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      ++c;
    }
    color[v] = c;
    result.emplace_back(index->uuid(v), c);
  }
  return result;
}

AlgorithmCapability NodeColoringObject::capability() const {
  return analyze_capability(analyze_index::kNodeColoring);
}

AlgoResult<AlgorithmOutput> NodeColoringObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  // Declared in this scope so that it is still alive while color_nodes_greedy reads through the
  // source.
  UuidGraph collected;
  auto graph = uuid_graph_source(projection, context, kColoringMember, collected);
  if (!graph) return std::unexpected(std::move(graph).error());
  auto colors = color_nodes_greedy(*graph, context);
  if (!colors) return std::unexpected(std::move(colors).error());
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.reserve(colors->size());
  for (const auto& [uuid, c] : *colors) {
    output.rows.push_back({AlgorithmValue(uuid), AlgorithmValue(c)});
  }
  return output;
}

}  // namespace kw::algorithms
