/*
 * Decides whether a graph has an Euler path or circuit and, when asked, builds one. Both algorithm
 * objects collect the UUID graph and turn it into nodes and edges addressed by dense 32-bit
 * numbers; the analysis then picks a start node from degrees and connectivity. The existence test
 * stops there and reports whether a start was found. The walk objects go on to Hierholzer's method
 * from that start, which relies on the analysis having ruled out graphs with no walk.
 */
#include "algorithms/structure/euler_walk.h"

#include <algorithm>

#include "algorithms/analyze/analyze_catalogue.h"
#include "algorithms/framework/labelled_allocation.h"

namespace kw::algorithms {

namespace {

// Neighbour lists as CSR.
struct Lists {
  // Row v is `targets[offsets[v]]` up to but excluding `targets[offsets[v + 1]]`, so there is one
  // offset more than there are nodes. Edges 0->1, 0->2 and 2->1 listed by source give offsets {0,
  // 2, 2, 3} and targets {1, 2, 1}; node 1 has an empty row.
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> targets;
  // The span views `targets`, so it must not outlive this object.
  std::span<const uint32_t> of(uint32_t v) const {
    return std::span(targets).subspan(offsets[v], offsets[v + 1] - offsets[v]);
  }
};

// `entries_label` names the list's entries in an allocation failure.
template <typename Emit>
AlgoResult<Lists> build_lists(uint32_t n, std::span<const IndexedEdge> edges,
                              std::string_view entries_label, Emit emit) {
  // `emit` runs twice over the edges, first to count and then to write. It must put the same pairs
  // both times, or the second pass would write outside the rows that the first one sized.
  Lists lists;
  auto offsets = filled_buffer<uint64_t>(uint64_t{n} + 1, 0, "Euler adjacency entry counts");
  if (!offsets) return std::unexpected(std::move(offsets).error());
  lists.offsets = std::move(*offsets);
  // Counts go one slot above their node so that the running sum leaves each row's start in its own
  // slot: counts 2, 0, 1 are held as {0, 2, 0, 1} and become {0, 2, 2, 3}.
  for (const auto& e : edges) emit(e, [&](uint32_t at, uint32_t) { ++lists.offsets[at + 1]; });
  for (uint32_t v = 0; v < n; ++v) lists.offsets[v + 1] += lists.offsets[v];
  auto targets = filled_buffer<uint32_t>(lists.offsets[n], 0, entries_label);
  if (!targets) return std::unexpected(std::move(targets).error());
  lists.targets = std::move(*targets);
  auto fill = reserved_buffer<uint64_t>(n, "Euler adjacency entry counts");
  if (!fill) return std::unexpected(std::move(fill).error());
  // The next free slot of each row. The last offset is left out because it is the total and starts
  // no row; `offsets` itself stays untouched for the readers.
  fill->assign(lists.offsets.begin(), lists.offsets.end() - 1);
  for (const auto& e : edges) {
    emit(e, [&](uint32_t at, uint32_t to) { lists.targets[(*fill)[at]++] = to; });
  }
  return lists;
}

// Depth-first search from the lowest-numbered active node, following the lists just as they are
// given. The caller's choice of lists sets the meaning: forward lists test what that node reaches,
// reverse lists what reaches it, and symmetric lists plain connectivity. With no active node the
// answer is true.
AlgoResult<bool> active_nodes_connected(const Lists& lists, const std::vector<uint8_t>& active,
                                        SteppedCheckpoint& steps) {
  const auto first = std::ranges::find(active, uint8_t{1});
  if (first == active.end()) return true;
  auto visited_buffer =
      filled_buffer<uint8_t>(active.size(), 0, "Euler connectivity visited flags");
  if (!visited_buffer) return std::unexpected(std::move(visited_buffer).error());
  auto& visited = *visited_buffer;
  // Every node enters the stack at most once.
  auto stack_buffer = reserved_buffer<uint32_t>(active.size(), "Euler connectivity stack");
  if (!stack_buffer) return std::unexpected(std::move(stack_buffer).error());
  auto& stack = *stack_buffer;
  stack.push_back(static_cast<uint32_t>(first - active.begin()));
  visited[stack.back()] = 1;
  while (!stack.empty()) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    const uint32_t v = stack.back();
    stack.pop_back();
    for (const uint32_t w : lists.of(v)) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      if (!visited[w]) {
        // Marked when pushed, not when popped: a node met again while it waits on the stack would
        // otherwise be pushed twice and outgrow the reservation.
        visited[w] = 1;
        stack.push_back(w);
      }
    }
  }
  // Nodes without edges are ignored, since a walk over every edge need not visit them.
  for (size_t v = 0; v < active.size(); ++v) {
    if (active[v] && !visited[v]) return false;
  }
  return true;
}

}  // namespace

// Gives every node a dense number and rewrites the edges in those numbers, so that later steps can
// index plain arrays. The node limit is tested before the index is built.
AlgoResult<EulerProjection> build_euler_projection(std::span<const UuidBytes> nodes,
                                                   std::span<const UuidTriple> edges,
                                                   bool directed,
                                                   const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  const auto& limits = context.limits();
  if (nodes.size() > limits.max_nodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(nodes.size(), limits.max_nodes));
  }
  SteppedCheckpoint steps(context, kStride4096);
  auto index = UuidIndex::build(nodes, "Euler", steps);
  if (!index) return std::unexpected(std::move(index).error());
  auto indexed = index_edges(*index, edges, !directed, "Euler", steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  uint64_t entries = 0;
  // The edge limit is held against adjacency entries, not edges: an undirected edge is listed at
  // both ends, a self-loop once. Two ordinary undirected edges and one loop count as 5.
  for (const auto& e : *indexed) entries += (!directed && e.source != e.target) ? 2 : 1;
  if (entries > limits.max_edges) {
    return std::unexpected(AlgorithmError::edge_limit_exceeded(entries, limits.max_edges));
  }
  EulerProjection projection;
  auto projected = reserved_buffer<UuidBytes>(index->size(), "Euler node projection");
  if (!projected) return std::unexpected(std::move(projected).error());
  projection.nodes = std::move(*projected);
  // Nodes are stored in index order, so an edge endpoint v names `nodes[v]`.
  for (uint32_t v = 0; v < index->size(); ++v) projection.nodes.push_back(index->uuid(v));
  projection.edges = std::move(*indexed);
  projection.directed = directed;
  return projection;
}

// Finds where a circuit and a path may start. A graph that has neither is no error here: the start
// stays empty, and errors come only from checkpoints and allocations.
AlgoResult<EulerAnalysis> analyze_euler(const EulerProjection& p,
                                        const AlgorithmExecutionContext& context,
                                        SteppedCheckpoint& steps) {
  (void)context;
  const uint32_t n = static_cast<uint32_t>(p.nodes.size());
  EulerAnalysis analysis;
  // A closed walk may start at any active node, and the first is taken. Without edges node 0
  // stands for the walk of a single node; without nodes there is no start at all.
  const auto fallback = [&](std::optional<uint32_t> first_active) -> std::optional<uint32_t> {
    if (first_active) return first_active;
    return n > 0 ? std::optional<uint32_t>(0) : std::nullopt;
  };
  auto out_buffer = filled_buffer<uint64_t>(
      n, 0, p.directed ? "Euler outgoing degrees" : "Euler undirected degrees");
  if (!out_buffer) return std::unexpected(std::move(out_buffer).error());
  auto in_buffer = filled_buffer<uint64_t>(
      n, 0, p.directed ? "Euler incoming degrees" : "Euler undirected degrees");
  if (!in_buffer) return std::unexpected(std::move(in_buffer).error());
  auto& out = *out_buffer;
  auto& in = *in_buffer;
  for (const auto& e : p.edges) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    // For undirected graphs the split between the two arrays only reflects which end was stored as
    // source; their sum is the degree.
    ++out[e.source];
    ++in[e.target];
  }
  auto active_buffer = filled_buffer<uint8_t>(n, 0, "Euler active-node flags");
  if (!active_buffer) return std::unexpected(std::move(active_buffer).error());
  auto& active = *active_buffer;
  std::optional<uint32_t> first_active;
  for (uint32_t v = 0; v < n; ++v) {
    active[v] = (in[v] != 0 || out[v] != 0) ? 1 : 0;
    if (active[v] && !first_active) first_active = v;
  }
  if (p.directed) {
    // The forward and reverse lists serve the circuit test, the weak ones, which ignore direction,
    // the path test.
    auto forward_lists =
        build_lists(n, p.edges, "Euler forward adjacency entries",
                    [](const IndexedEdge& e, auto put) { put(e.source, e.target); });
    if (!forward_lists) return std::unexpected(std::move(forward_lists).error());
    auto reverse_lists =
        build_lists(n, p.edges, "Euler reverse adjacency entries",
                    [](const IndexedEdge& e, auto put) { put(e.target, e.source); });
    if (!reverse_lists) return std::unexpected(std::move(reverse_lists).error());
    auto weak_lists = build_lists(n, p.edges, "Euler weak adjacency entries",
                                  [](const IndexedEdge& e, auto put) {
                                    put(e.source, e.target);
                                    if (e.source != e.target) put(e.target, e.source);
                                  });
    if (!weak_lists) return std::unexpected(std::move(weak_lists).error());
    const Lists& forward = *forward_lists;
    const Lists& reverse = *reverse_lists;
    const Lists& weak = *weak_lists;
    bool balanced = true;
    // A directed circuit needs as many incoming as outgoing edges at each node, and active nodes
    // that all reach each other. The latter holds when one node reaches all the others along the
    // forward lists and along the reverse lists, and both searches start at the same node.
    for (uint32_t v = 0; v < n; ++v) balanced = balanced && in[v] == out[v];
    if (balanced) {
      auto f = active_nodes_connected(forward, active, steps);
      if (!f) return std::unexpected(std::move(f).error());
      bool connected = *f;
      if (connected) {
        auto r = active_nodes_connected(reverse, active, steps);
        if (!r) return std::unexpected(std::move(r).error());
        connected = *r;
      }
      if (connected) analysis.circuit_start = fallback(first_active);
    }
    // An open path leaves its first node once more than it enters it, and enters its last node
    // once more than it leaves it. Edges 0->1 and 1->2 give out {1, 1, 0} and in {0, 1, 1}: start
    // 0, end 2. A second such node, or a difference of two or more, rules a path out.
    std::optional<uint32_t> start;
    std::optional<uint32_t> end;
    bool possible = true;
    for (uint32_t v = 0; v < n; ++v) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      if (out[v] == in[v]) continue;
      // The one is added to the smaller side because the counts are unsigned and a difference
      // could wrap.
      if (out[v] == in[v] + 1) {
        if (start) possible = false;
        else start = v;
      } else if (in[v] == out[v] + 1) {
        if (end) possible = false;
        else end = v;
      } else {
        possible = false;
      }
    }
    possible = possible && start.has_value() == end.has_value();
    if (possible) {
      // With these degrees weak connectivity is enough; an open path has no way back from its end,
      // so mutual reachability would be too strict.
      auto w = active_nodes_connected(weak, active, steps);
      if (!w) return std::unexpected(std::move(w).error());
      // No start here means every node is balanced, and the path is then a closed one.
      if (*w) analysis.path_start = start ? start : fallback(first_active);
    }
    return analysis;
  }
  auto lists = build_lists(n, p.edges, "Euler connectivity adjacency entries",
                           [](const IndexedEdge& e, auto put) {
                             put(e.source, e.target);
                             if (e.source != e.target) put(e.target, e.source);
                           });
  if (!lists) return std::unexpected(std::move(lists).error());
  auto connected = active_nodes_connected(*lists, active, steps);
  if (!connected) return std::unexpected(std::move(connected).error());
  // Edges in separate components cannot share one walk, so both starts stay empty whatever the
  // degrees.
  if (!*connected) return analysis;
  // A self-loop counted once in each of `out` and `in` adds two to the degree.
  const auto is_odd = [&](uint32_t v) { return (out[v] + in[v]) % 2 == 1; };
  uint64_t odd_count = 0;
  for (uint32_t v = 0; v < n; ++v) odd_count += is_odd(v) ? 1 : 0;
  auto odd_buffer = reserved_buffer<uint32_t>(odd_count, "Euler odd-degree nodes");
  if (!odd_buffer) return std::unexpected(std::move(odd_buffer).error());
  auto& odd = *odd_buffer;
  for (uint32_t v = 0; v < n; ++v) {
    if (is_odd(v)) odd.push_back(v);
  }
  // Passing through a node uses two of its edge ends, so only the ends of an open path can have
  // odd degree. Edges 0-1 and 1-2 give degrees 1, 2, 1: the path starts at node 0 and there is no
  // circuit. Four or more odd nodes leave both starts empty.
  if (odd.empty()) {
    analysis.circuit_start = fallback(first_active);
    analysis.path_start = analysis.circuit_start;
  } else if (odd.size() == 2) {
    analysis.path_start = odd[0];
  }
  return analysis;
}

// Hierholzer's method with explicit stacks, so that long walks do not deepen the call stack. No
// nodes gives an empty optional, while a graph with nodes but no such walk gives an error.
AlgoResult<std::optional<EulerWalk>> construct_euler_walk(const EulerProjection& p, bool want_path,
                                                          const AlgorithmExecutionContext& context) {
  const uint32_t n = static_cast<uint32_t>(p.nodes.size());
  if (n == 0) return std::nullopt;
  if (auto st = check_fixed_rows(context, 1); !st) return std::unexpected(std::move(st).error());
  SteppedCheckpoint steps(context, kStride4096);
  auto analysis = analyze_euler(p, context, steps);
  if (!analysis) return std::unexpected(std::move(analysis).error());
  const auto start = want_path ? analysis->path_start : analysis->circuit_start;
  if (!start) {
    return std::unexpected(want_path ? AlgorithmError::euler_path_undefined()
                                     : AlgorithmError::euler_circuit_undefined());
  }
  EulerWalk walk;
  // Without edges the walk is its start node alone, with an empty edge path.
  if (p.edges.empty()) {
    walk.node_path.push_back(p.nodes[*start]);
    return walk;
  }
  // Entries (edge ordinal, neighbour) per node, ascending by edge ordinal.
  const uint64_t m = p.edges.size();
  auto offsets_buffer = filled_buffer<uint64_t>(uint64_t{n} + 1, 0, "Euler adjacency entry counts");
  if (!offsets_buffer) return std::unexpected(std::move(offsets_buffer).error());
  auto& offsets = *offsets_buffer;
  for (const auto& e : p.edges) {
    ++offsets[e.source + 1];
    if (!p.directed && e.source != e.target) ++offsets[e.target + 1];
  }
  for (uint32_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
  auto adjacency_buffer = filled_buffer<std::pair<uint64_t, uint32_t>>(
      offsets[n], {0, 0}, "Euler adjacency entries");
  if (!adjacency_buffer) return std::unexpected(std::move(adjacency_buffer).error());
  auto& adjacency = *adjacency_buffer;
  auto cursor_buffer = reserved_buffer<uint64_t>(n, "Euler adjacency cursors");
  if (!cursor_buffer) return std::unexpected(std::move(cursor_buffer).error());
  auto& cursor = *cursor_buffer;
  cursor.assign(offsets.begin(), offsets.end() - 1);
  for (uint64_t k = 0; k < m; ++k) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    const auto& e = p.edges[k];
    // Both entries of an undirected edge carry the same ordinal k, so one flag in `used` retires
    // them together.
    adjacency[cursor[e.source]++] = {k, e.target};
    if (!p.directed && e.source != e.target) adjacency[cursor[e.target]++] = {k, e.source};
  }
  // Filling left each cursor at its row's end; the traversal needs them back at the row starts.
  cursor.assign(offsets.begin(), offsets.end() - 1);
  auto used_buffer = filled_buffer<uint8_t>(m, 0, "Euler used-edge bitmap");
  if (!used_buffer) return std::unexpected(std::move(used_buffer).error());
  auto& used = *used_buffer;
  // Each edge is pushed once, so the stacks and paths never outgrow these reservations.
  auto node_stack_buffer = reserved_buffer<uint32_t>(m + 1, "Euler traversal node stack");
  if (!node_stack_buffer) return std::unexpected(std::move(node_stack_buffer).error());
  auto& node_stack = *node_stack_buffer;
  node_stack.push_back(*start);
  auto edge_stack_buffer = reserved_buffer<uint64_t>(m, "Euler traversal edge stack");
  if (!edge_stack_buffer) return std::unexpected(std::move(edge_stack_buffer).error());
  auto& edge_stack = *edge_stack_buffer;
  auto node_path_buffer = reserved_buffer<uint32_t>(m + 1, "Euler reversed node path");
  if (!node_path_buffer) return std::unexpected(std::move(node_path_buffer).error());
  auto& node_path = *node_path_buffer;
  auto edge_path_buffer = reserved_buffer<uint64_t>(m, "Euler reversed edge path");
  if (!edge_path_buffer) return std::unexpected(std::move(edge_path_buffer).error());
  auto& edge_path = *edge_path_buffer;
  while (!node_stack.empty()) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    const uint32_t v = node_stack.back();
    // Skips entries whose edge was already walked from its other end. Cursors never move back, so
    // all the skipping together is bounded by the number of entries.
    while (cursor[v] < offsets[v + 1] && used[adjacency[cursor[v]].first]) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      ++cursor[v];
    }
    // A node with no unused edge left is final: it moves to the path with the edge that led to it.
    // The start node has no such edge, which is why the edge stack is one shorter and is empty at
    // the last pop.
    if (cursor[v] == offsets[v + 1]) {
      node_stack.pop_back();
      node_path.push_back(v);
      if (!edge_stack.empty()) {
        edge_path.push_back(edge_stack.back());
        edge_stack.pop_back();
      }
      continue;
    }
    // Edges 0: 0->1, 1: 0->2 and 2: 2->0 show why dead ends are harmless. From node 0 the walk
    // takes edge 0, is stuck at 1 and records it, then takes edges 1 and 2 from node 0. Nodes are
    // recorded as 1, 0, 2, 0 and edges as 0, 2, 1; reversed, they read 0, 2, 0, 1 along edges 1,
    // 2, 0.
    const auto [k, w] = adjacency[cursor[v]++];
    used[k] = 1;
    node_stack.push_back(w);
    edge_stack.push_back(k);
  }
  // A walk over m edges has m + 1 nodes and leaves no edge unused; anything else is reported as a
  // failure and not returned as a partial walk.
  if (std::ranges::find(used, uint8_t{0}) != used.end() || node_path.size() != m + 1 ||
      edge_path.size() != m) {
    return std::unexpected(failed("Euler traversal did not consume every selected stored edge"));
  }
  auto walk_nodes = reserved_buffer<UuidBytes>(m + 1, "Euler node path");
  if (!walk_nodes) return std::unexpected(std::move(walk_nodes).error());
  auto walk_edges = reserved_buffer<UuidBytes>(m, "Euler edge path");
  if (!walk_edges) return std::unexpected(std::move(walk_edges).error());
  walk.node_path = std::move(*walk_nodes);
  walk.edge_path = std::move(*walk_edges);
  // Nodes were recorded from the end of the walk backwards. Reversing both lists makes edge i join
  // nodes i and i + 1.
  for (auto it = node_path.rbegin(); it != node_path.rend(); ++it) walk.node_path.push_back(p.nodes[*it]);
  for (auto it = edge_path.rbegin(); it != edge_path.rend(); ++it) walk.edge_path.push_back(p.edges[*it].edge);
  return walk;
}

AlgorithmCapability EulerWalkObject::capability() const { return analyze_capability(index_); }

AlgoResult<AlgorithmOutput> EulerWalkObject::execute(const AlgorithmProjection& projection,
                                                     const AlgorithmExecutionContext& context) const {
  // Any index other than the path's asks for a circuit.
  const bool want_path = index_ == analyze_index::kEulerPath;
  auto graph = collect_uuid_graph(projection, context, "Euler");
  if (!graph) return std::unexpected(std::move(graph).error());
  auto euler = build_euler_projection(graph->nodes, graph->edges, directed_, context);
  if (!euler) return std::unexpected(std::move(euler).error());
  auto walk = construct_euler_walk(*euler, want_path, context);
  if (!walk) return std::unexpected(std::move(walk).error());
  AlgorithmOutput output = empty_output(capability().id);
  // A graph without nodes yields an output without rows; otherwise the single row holds the node
  // list, then the edge list.
  if (*walk) {
    AlgorithmRow row;
    row.emplace_back(std::move((*walk)->node_path));
    row.emplace_back(std::move((*walk)->edge_path));
    output.rows.push_back(std::move(row));
  }
  return output;
}

AlgorithmCapability HasEulerObject::capability() const {
  return analyze_capability(circuit_ ? analyze_index::kHasEulerCircuit : analyze_index::kHasEulerPath);
}

// Runs the same analysis as the walk but never builds one, so a graph without a walk answers false
// where the walk object returns an error.
AlgoResult<AlgorithmOutput> HasEulerObject::execute(const AlgorithmProjection& projection,
                                                    const AlgorithmExecutionContext& context) const {
  if (auto st = check_fixed_rows(context, 1); !st) return std::unexpected(std::move(st).error());
  auto graph = collect_uuid_graph(projection, context, circuit_ ? "has_euler_circuit" : "has_euler_path");
  if (!graph) return std::unexpected(std::move(graph).error());
  auto euler = build_euler_projection(graph->nodes, graph->edges, directed_, context);
  if (!euler) return std::unexpected(std::move(euler).error());
  SteppedCheckpoint steps(context, kStride4096);
  auto analysis = analyze_euler(*euler, context, steps);
  if (!analysis) return std::unexpected(std::move(analysis).error());
  // A graph without nodes has no start and so answers false, while nodes without edges answer
  // true.
  const bool exists = circuit_ ? analysis->circuit_start.has_value() : analysis->path_start.has_value();
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.push_back({AlgorithmValue(exists)});
  return output;
}

}  // namespace kw::algorithms
