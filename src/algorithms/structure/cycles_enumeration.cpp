/*
 * Lists simple cycles by a depth-first search from each node in turn, kept on an explicit stack
 * instead of recursion. A search enters only nodes numbered above its start, so a cycle is met
 * from its smallest node. Each closed path is brought to a canonical form and put in an ordered
 * set, which drops repeats and fixes the output order. The number of cycles can grow exponentially
 * with the graph, so the search counts steps, charges the state space for what it keeps and stops
 * with an error past the row limit.
 */
#include "algorithms/structure/cycles_enumeration.h"

#include <algorithm>
#include <set>

#include "algorithms/analyze/analyze_catalogue.h"

namespace kw::algorithms {

namespace {

constexpr std::string_view kCyclesMember = "find_cycles";

}  // namespace

// Compares each start with the best so far, element by element, which takes quadratic time at
// worst. For 3, 1, 2 the best start is index 1 and the result is 1, 2, 3. An empty cycle gives an
// empty result, as neither loop body runs.
std::vector<uint32_t> smallest_cycle_rotation(std::span<const uint32_t> cycle) {
  const size_t n = cycle.size();
  size_t best = 0;
  for (size_t i = 1; i < n; ++i) {
    for (size_t k = 0; k < n; ++k) {
      const uint32_t a = cycle[(i + k) % n];
      const uint32_t b = cycle[(best + k) % n];
      if (a != b) {
        if (a < b) best = i;
        break;
      }
    }
  }
  std::vector<uint32_t> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) out.push_back(cycle[(best + k) % n]);
  return out;
}

AlgoResult<std::vector<std::vector<UuidBytes>>> enumerate_simple_cycles(
    std::span<const UuidBytes> nodes, std::span<const UuidTriple> edges, bool directed,
    const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  SteppedCheckpoint steps(context, kStride4096);
  auto index = UuidIndex::build(nodes, kCyclesMember, steps);
  if (!index) return std::unexpected(std::move(index).error());
  auto indexed = index_edges(*index, edges, !directed, kCyclesMember, steps);
  if (!indexed) return std::unexpected(std::move(indexed).error());
  for (size_t i = 0; i < indexed->size(); ++i) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
  }
  // Self-loops are neighbours of their own node here.
  const uint32_t n = static_cast<uint32_t>(index->size());
  // Parallel loops at one node collapse into a single flag, so they report one cycle.
  std::vector<IndexedEdge> loops;
  for (const auto& e : *indexed) {
    if (e.source == e.target) loops.push_back(e);
  }
  const auto sets = NeighbourSets::build(n, *indexed, !directed);
  std::vector<uint8_t> has_loop(n, 0);
  for (const auto& e : loops) has_loop[e.source] = 1;

  // Node numbers follow UUID order, so canonical forms compare as number sequences.
  std::set<std::vector<uint32_t>> found;
  const uint64_t row_limit = context.limits().max_output_rows;
  const auto report = [&](std::span<const uint32_t> path) -> AlgoStatus {
    std::vector<uint32_t> canonical = smallest_cycle_rotation(path);
    // An undirected cycle is walked once in each direction, so the smaller of the two forms stands
    // for both: 0, 2, 1 reversed and rotated gives 0, 1, 2. In a directed graph these are
    // different cycles and both stay.
    if (!directed && path.size() >= 2) {
      std::vector<uint32_t> reversed(path.rbegin(), path.rend());
      auto backward = smallest_cycle_rotation(reversed);
      if (backward < canonical) canonical = std::move(backward);
    }
    // A repeat returns before the charge, so a cycle is paid for once, one unit per node, and only
    // then stored.
    if (found.contains(canonical)) return {};
    for (size_t i = 0; i < canonical.size(); ++i) {
      if (auto st = context.charge_state_space(); !st) return st;
    }
    found.insert(std::move(canonical));
    if (found.size() > row_limit) {
      return std::unexpected(AlgorithmError::output_row_limit_exceeded(found.size(), row_limit));
    }
    return {};
  };

  std::vector<uint8_t> on_path(n, 0);
  std::vector<uint32_t> path;
  struct Frame {
    uint32_t node;
    uint64_t next;  // position in the neighbour list; the own-loop slot comes in order
  };
  // stack and path grow and shrink together, and on_path marks exactly the nodes on them. All
  // three must be undone together when a frame ends, or later branches would wrongly avoid the
  // node.
  std::vector<Frame> stack;
  for (uint32_t s = 0; s < n; ++s) {
    if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
    on_path[s] = 1;
    path.assign(1, s);
    stack.assign(1, {s, 0});
    // The loop of s sits at its number's place among the neighbours: s is the smallest
    // number reachable here, so it comes first.
    if (has_loop[s]) {
      if (auto st = report(path); !st) return std::unexpected(std::move(st).error());
    }
    while (!stack.empty()) {
      if (auto st = steps.after(); !st) return std::unexpected(std::move(st).error());
      Frame& top = stack.back();
      const auto row = sets.of(top.node);
      if (top.next == row.size()) {
        on_path[top.node] = 0;
        path.pop_back();
        stack.pop_back();
        continue;
      }
      // The position moves on before any push: push_back can reallocate the stack and leave top
      // dangling, and the frame must resume at its next neighbour.
      const uint32_t w = row[top.next++];
      if (w == s) {
        // With an undirected edge 0-1, the path 0, 1 sees 0 again over the same edge, which is no
        // cycle, so three nodes are needed. Directed arcs 0 to 1 and 1 to 0 do form a cycle of
        // two.
        if (directed || path.size() >= 3) {
          if (auto st = report(path); !st) return std::unexpected(std::move(st).error());
        }
      } else if (w > s && !on_path[w]) {
        on_path[w] = 1;
        path.push_back(w);
        stack.push_back({w, 0});
      }
    }
  }
  std::vector<std::vector<UuidBytes>> cycles;
  cycles.reserve(found.size());
  // The set iterates in sequence order, so the UUID lists need no further sort.
  for (const auto& cycle : found) {
    std::vector<UuidBytes> uuids;
    uuids.reserve(cycle.size());
    for (const uint32_t v : cycle) uuids.push_back(index->uuid(v));
    cycles.push_back(std::move(uuids));
  }
  return cycles;
}

AlgorithmCapability FindCyclesObject::capability() const {
  return analyze_capability(analyze_index::kFindCycles);
}

AlgoResult<AlgorithmOutput> FindCyclesObject::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  auto graph = collect_uuid_graph(projection, context, kCyclesMember);
  if (!graph) return std::unexpected(std::move(graph).error());
  // The direction is fixed when the object is built; both variants report the same capability.
  auto cycles = enumerate_simple_cycles(graph->nodes, graph->edges, directed_, context);
  if (!cycles) return std::unexpected(std::move(cycles).error());
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.reserve(cycles->size());
  for (auto& cycle : *cycles) {
    AlgorithmRow row;
    row.emplace_back(std::move(cycle));
    output.rows.push_back(std::move(row));
  }
  return output;
}

}  // namespace kw::algorithms
