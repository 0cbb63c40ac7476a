/*
 * Colours the edges or the nodes of an undirected graph first-fit: items are taken one at a time
 * and get the smallest colour that nothing adjacent holds yet. Both routes turn UUIDs into dense
 * node numbers, refuse self-loops, test the row limit before colouring and count work through a
 * stepped checkpoint that can end the run with an error. The execute methods collect the
 * projection into lists, run the colouring and hand its result, error included, to one shared row
 * builder. The colouring is proper but need not use the fewest colours.
 */
#include "algorithms/structure/coloring_greedy.h"

#include <algorithm>
#include <map>
#include <set>

#include "algorithms/analyze/analyze_catalogue.h"

namespace kw::algorithms {

namespace {

using Pairs = std::vector<std::pair<UuidBytes, uint64_t>>;

// Indexes nodes and edges, refusing self-loops.
AlgoResult<std::vector<IndexedEdge>> loopless_edges(const UuidIndex& index,
                                                    std::span<const UuidTriple> edges,
                                                    std::string_view member,
                                                    SteppedCheckpoint& steps) {
  auto indexed = index_edges(index, edges, true, member, steps);
  if (!indexed) return indexed;
  // A self-loop makes a node its own neighbour, and no colour can differ from itself, so one such
  // edge fails the whole run.
  for (const auto& e : *indexed) {
    if (e.source == e.target) {
      return std::unexpected(member_failure(member, "cannot color a graph containing a self-loop"));
    }
  }
  return indexed;
}

// Takes the whole result so that execute can pass the colouring call straight in; an error is
// handed on before an output is built. Rows keep the order of the pairs.
AlgoResult<AlgorithmOutput> pairs_output(uint8_t index, AlgoResult<Pairs> pairs) {
  if (!pairs) return std::unexpected(std::move(pairs).error());
  AlgorithmOutput output = empty_output(AlgorithmId{AlgorithmFamily::kAnalyze, index});
  output.rows.reserve(pairs->size());
  for (const auto& [uuid, color] : *pairs) output.rows.push_back({AlgorithmValue(uuid), AlgorithmValue(color)});
  return output;
}

}  // namespace

AlgoResult<Pairs> color_edges(std::span<const UuidBytes> nodes, std::span<const UuidTriple> edges,
                              const AlgorithmExecutionContext& context) {
  constexpr std::string_view kMember = "edge_coloring";
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  SteppedCheckpoint steps(context, kStride4096);
  auto index = UuidIndex::build(nodes, kMember, steps);
  if (!index) return std::unexpected(std::move(index).error());
  auto indexed = loopless_edges(*index, edges, kMember, steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  const uint64_t row_limit = context.limits().max_output_rows;
  // One row comes out per indexed edge, so the limit is tested on that count before the colouring
  // starts.
  if (indexed->size() > row_limit) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(indexed->size(), row_limit));
  }
  // used[v] holds the colours already given to edges at node v; a colour is free for an edge only
  // when the sets of both ends lack it.
  std::vector<std::set<uint64_t>> used(index->size());
  Pairs result;
  result.reserve(indexed->size());
  for (const auto& e : *indexed) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    uint64_t c = 0;
    // On the triangle 0-1, 1-2, 0-2, taken in that order, the colours are 0, 1 and 2: the last
    // edge finds 0 used at node 0 and 1 used at node 2. Each failed probe counts as a step, so
    // long scans at busy nodes still reach the checkpoint.
    while (used[e.source].contains(c) || used[e.target].contains(c)) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      if (c == UINT64_MAX) return std::unexpected(failed("edge_coloring color exceeds platform range"));
      ++c;
    }
    used[e.source].insert(c);
    used[e.target].insert(c);
    result.emplace_back(e.edge, c);
  }
  return result;
}

AlgoResult<Pairs> color_nodes_largest_first(std::span<const UuidBytes> nodes,
                                            std::span<const UuidTriple> edges,
                                            const AlgorithmExecutionContext& context,
                                            uint64_t first_step) {
  constexpr std::string_view kMember = "k1_coloring";
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  const auto& limits = context.limits();
  // The limits are tested on the spans as given, so an oversized input is refused before the index
  // is built.
  if (nodes.size() > limits.max_nodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(nodes.size(), limits.max_nodes));
  }
  if (edges.size() > limits.max_edges) {
    return std::unexpected(AlgorithmError::edge_limit_exceeded(edges.size(), limits.max_edges));
  }
  if (nodes.size() > limits.max_output_rows) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(nodes.size(), limits.max_output_rows));
  }
  SteppedCheckpoint steps(context, kStride4096, "k1_coloring work counter overflow", first_step);
  auto index = UuidIndex::build(nodes, kMember, steps);
  if (!index) return std::unexpected(std::move(index).error());
  auto indexed = loopless_edges(*index, edges, kMember, steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  const uint32_t n = static_cast<uint32_t>(index->size());
  const auto sets = NeighbourSets::build(n, *indexed, true);
  std::vector<uint32_t> order(n);
  for (uint32_t v = 0; v < n; ++v) order[v] = v;
  // Ties go to the lower node number, which makes the order total, so an unstable sort still gives
  // the same order in every run.
  std::ranges::sort(order, [&](uint32_t a, uint32_t b) {
    const size_t da = sets.of(a).size();
    const size_t db = sets.of(b).size();
    return da != db ? da > db : a < b;
  });
  // Nodes that still wait for a colour need a value of their own, as 0 is a real colour.
  constexpr uint64_t kNone = UINT64_MAX;
  std::vector<uint64_t> color(n, kNone);
  std::vector<uint32_t> mark;
  for (const uint32_t u : order) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    const auto row = sets.of(u);
    // A node with d neighbours has at most d blocked colours, so one of 0 to d is free and d + 1
    // marks are enough. Node numbers stay below UINT32_MAX, so new slots read as free.
    if (mark.size() < row.size() + 1) mark.resize(row.size() + 1, UINT32_MAX);
    for (const uint32_t w : row) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      // Stamping with u saves clearing the marks between nodes, as stamps left by earlier nodes
      // differ from u. Colours above d cannot affect the choice and could lie past the end of
      // mark.
      if (color[w] != kNone && color[w] <= row.size()) mark[color[w]] = u;
    }
    uint64_t c = 0;
    while (mark[c] == u) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      ++c;
    }
    color[u] = c;
  }
  std::map<uint64_t, uint64_t> renumbered;
  Pairs result;
  result.reserve(n);
  for (uint32_t v = 0; v < n; ++v) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    if (color[v] == kNone) {
      return std::unexpected(AlgorithmError::execution_failed("k1_coloring left a node uncolored"));
    }
    uint64_t out = 0;
    // try_emplace gets the map size from before the insertion, so new colours become 0, 1, 2 and
    // known ones keep their number. With node 2 joined to nodes 0 and 1, node 2 is coloured first
    // and gets 0, the others 1; read in node order, 1 becomes 0 and 0 becomes 1. Isolated nodes
    // use up no number.
    if (!sets.of(v).empty()) out = renumbered.try_emplace(color[v], renumbered.size()).first->second;
    result.emplace_back(index->uuid(v), out);
  }
  return result;
}

AlgorithmCapability EdgeColoringObject::capability() const {
  return analyze_capability(analyze_index::kEdgeColoring);
}

AlgoResult<AlgorithmOutput> EdgeColoringObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  auto graph = collect_uuid_graph(projection, context, "edge_coloring");
  if (!graph) return std::unexpected(std::move(graph).error());
  return pairs_output(analyze_index::kEdgeColoring, color_edges(graph->nodes, graph->edges, context));
}

AlgorithmCapability K1ColoringObject::capability() const {
  return analyze_capability(analyze_index::kK1Coloring);
}

AlgoResult<AlgorithmOutput> K1ColoringObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  auto graph = collect_uuid_graph(projection, context, "k1_coloring");
  if (!graph) return std::unexpected(std::move(graph).error());
  return pairs_output(analyze_index::kK1Coloring,
                      color_nodes_largest_first(graph->nodes, graph->edges, context));
}

}  // namespace kw::algorithms
