/*
 * Finds the articulation points and bridges of the projection taken as an undirected multigraph,
 * by a depth-first search that uses an explicit stack instead of recursion. analyze_lowlink
 * renumbers nodes by UUID rank, folds the adjacency entries into one record per relationship,
 * builds sorted neighbour lists and runs the search over them. Its result holds surrogates, so the
 * two execute methods go back to the same projection to turn them into UUID rows. Failures and
 * cancellation are passed to the caller as errors, without partial rows.
 */
#include "algorithms/analyze_lowlink.h"

#include <algorithm>
#include <tuple>

#include "algorithms/analyze_catalogue.h"
#include "algorithms/analyze_uuid_graph.h"
#include "algorithms/projection_order.h"
#include "algorithms/result_order.h"

namespace kw::algorithms {

namespace {

// Marks an empty record slot, an undiscovered node or a node with no parent edge. Real values here
// are indexes or counters bounded by the node and edge counts, so they do not collide with it.
constexpr uint64_t kNone = UINT64_MAX;

// One relationship with its direction dropped: lower and upper are dense node indexes, and lower
// == kNone means the slot has not been filled.
struct LowLinkEdge {
  uint64_t rank = 0;  // of the edge UUID
  uint64_t surrogate = 0;
  uint64_t lower = 0;
  uint64_t upper = 0;
};

// A suspended visit: next is the offset into the node's own neighbour row, not into the whole
// adjacency array, and children counts tree edges, which decides the case of a search root.
struct Frame {
  uint64_t node;
  uint64_t next;
  uint64_t children;
};

AlgorithmError failed(const char* text) { return AlgorithmError::execution_failed(text); }

}  // namespace

AlgoResult<LowLinkResult> analyze_lowlink(const AlgorithmProjection& projection,
                                          const AlgorithmExecutionContext& context) {
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  const size_t n = projection.nodes.size();
  if (projection.node_uuids.size() < n) return std::unexpected(failed("low-link node has no UUID identity"));
  // Dense index = rank by (UUID, position); positions ascend with surrogates. The ranks are
  // the projection's kept ones.
  const auto kept = projection_order(projection);
  // dense_of turns a position into a rank and order turns a rank back into a position.
  const std::vector<uint32_t>& dense_of = kept->node_rank;
  const std::vector<uint32_t>& order = kept->by_rank;
  if (dense_of.size() != n) return std::unexpected(failed("low-link node has no UUID identity"));

  SteppedCheckpoint steps(context, kStride16384);
  // One record per edge UUID, the first listing kept (held at its rank); a later listing must
  // agree, which is known only once every entry has been met.
  std::vector<LowLinkEdge> held(kept->edge_ranks, LowLinkEdge{0, 0, kNone, kNone});
  bool consistent = true;
  constexpr uint64_t kFetchAhead = 16;
  for (size_t p = 0; p < n; ++p) {
    const uint64_t u = dense_of[p];
    // A position without a row in offsets is treated as an isolated node.
    const bool listed_row = p + 1 < projection.offsets.size();
    const uint64_t first = listed_row ? projection.offsets[p] : 0;
    const uint64_t last = listed_row ? projection.offsets[p + 1] : 0;
    for (uint64_t i = first; i < last; ++i) {
      const auto& entry = projection.entries[i];
      if (auto st = steps.before(); !st) return std::unexpected(std::move(st).error());
      if (entry.target >= n) {
        return std::unexpected(failed("low-link edge endpoint is outside node selection"));
      }
      // The held records are met in edge-rank order, not memory order: fetch ahead.
      if (i + kFetchAhead < kept->edge_rank.size()) {
        __builtin_prefetch(&held[kept->edge_rank[i + kFetchAhead]], 1);
      }
      const uint64_t w = dense_of[entry.target];
      // A self-loop cannot affect connectivity, so it leaves its slot empty and is dropped when
      // the records are compacted.
      if (w == u) continue;
      // Equal UUIDs rank by position, yet the neighbour counts as the lower end.
      const bool neighbour_lower =
          w < u || (kept->first_repeated_rank &&
                    projection.node_uuids[order[w]] == projection.node_uuids[order[u]]);
      const LowLinkEdge record{kept->edge_rank[i], entry.edge_id, neighbour_lower ? w : u,
                               neighbour_lower ? u : w};
      LowLinkEdge& slot = held[record.rank];
      if (slot.lower == kNone) {
        slot = record;
      } else if (slot.surrogate != record.surrogate || slot.lower != record.lower ||
                 slot.upper != record.upper) {
        // Noted rather than returned at once, so an out-of-range endpoint found later in the scan
        // is the error reported.
        consistent = false;
      }
    }
  }
  if (!consistent) {
    return std::unexpected(failed("low-link edge UUID has inconsistent adjacency entries"));
  }
  std::vector<LowLinkEdge> edges;
  {
    // The relationships in edge UUID order; a UUID listed only as a loop has none.
    size_t kept_count = 0;
    for (size_t r = 0; r < held.size(); ++r) {
      // Compacts in place: kept_count never passes r, so no unread record is overwritten.
      if (held[r].lower != kNone) held[kept_count++] = held[r];
    }
    held.resize(kept_count);
    std::vector<LowLinkEdge>& by_rank = held;
    // Dense indexes follow node UUID order, so (lower, upper, edge rank) is the edge order:
    // stable placements by upper, then by lower, over the rank order.
    const auto place = [&](std::vector<LowLinkEdge>& from, auto key) {
      // Counting sort. With n = 3 and keys 2, 0, 2 the starts become 0, 1, 1, 3: key 0 goes to
      // slot 0, and the two 2s to slots 1 and 2 in their incoming order. That stability lets the
      // second pass keep the order made by the first.
      std::vector<uint64_t> at(n + 1, 0);
      for (const auto& e : from) ++at[key(e) + 1];
      for (size_t v = 0; v < n; ++v) at[v + 1] += at[v];
      std::vector<LowLinkEdge> to(from.size());
      for (const auto& e : from) to[at[key(e)]++] = e;
      from = std::move(to);
    };
    place(by_rank, [](const LowLinkEdge& e) { return e.upper; });
    place(by_rank, [](const LowLinkEdge& e) { return e.lower; });
    edges = std::move(by_rank);
  }

  // Neighbour lists as CSR of (neighbour, edge index), ascending by (neighbour UUID, edge UUID):
  // the edge order within one neighbour is the edge-table order.
  const size_t m = edges.size();
  std::vector<uint64_t> offsets(n + 1, 0);
  for (const auto& e : edges) {
    ++offsets[e.lower + 1];
    ++offsets[e.upper + 1];
  }
  for (size_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
  // Each relationship appears twice, once in the row of either end, under the same edge index.
  std::vector<std::pair<uint64_t, uint64_t>> adjacency(offsets[n]);
  std::vector<uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for (uint64_t k = 0; k < m; ++k) {
    adjacency[fill[edges[k].lower]++] = {edges[k].upper, k};
    adjacency[fill[edges[k].upper]++] = {edges[k].lower, k};
  }
  // Rows filled in edge order are mostly sorted already.
  for (size_t v = 0; v < n; ++v) {
    const auto first = adjacency.begin() + static_cast<int64_t>(offsets[v]);
    const auto last = adjacency.begin() + static_cast<int64_t>(offsets[v + 1]);
    // A row can be out of order only where two nodes share a UUID, since then lower may hold the
    // greater rank.
    if (!std::is_sorted(first, last)) std::sort(first, last);
  }

  // discovery is the visit number. low is the smallest visit number reached from a node's subtree
  // by tree edges and at most one non-tree edge.
  std::vector<uint64_t> discovery(n, kNone);
  std::vector<uint64_t> low(n, 0);
  std::vector<uint64_t> parent_edge(n, kNone);
  std::vector<uint8_t> articulation(n, 0);
  std::vector<uint8_t> bridge(m, 0);
  std::vector<Frame> stack;
  uint64_t d = 0;
  // Restarting from each undiscovered node covers every component.
  for (uint64_t r = 0; r < n; ++r) {
    if (discovery[r] != kNone) continue;
    discovery[r] = low[r] = d++;
    stack.push_back({r, 0, 0});
    while (!stack.empty()) {
      if (auto st = steps.before(); !st) return std::unexpected(std::move(st).error());
      Frame& top = stack.back();
      const uint64_t u = top.node;
      if (top.next < offsets[u + 1] - offsets[u]) {
        const auto [w, k] = adjacency[offsets[u] + top.next];
        // Advance and count before the push below, which may reallocate the stack and leave top
        // dangling.
        ++top.next;
        if (discovery[w] == kNone) {
          ++top.children;
          parent_edge[w] = k;
          discovery[w] = low[w] = d++;
          stack.push_back({w, 0, 0});
        } else if (parent_edge[u] != k) {
          low[u] = std::min(low[u], discovery[w]);
        }
        continue;
      }
      // Copied because pop_back ends the life of the frame that top refers to.
      const Frame done = top;
      stack.pop_back();
      if (parent_edge[u] != kNone) {
        const uint64_t k = parent_edge[u];
        const uint64_t p = edges[k].lower == u ? edges[k].upper : edges[k].lower;
        low[p] = std::min(low[p], low[u]);
        // A bridge needs strictly greater, a cut node only at least equal, since a cycle closing
        // at p still hangs on p. For a triangle 0, 1, 2 with node 3 attached to 2, searched from
        // 0: low[3] = 3 exceeds discovery[2] = 2, so edge 2-3 is a bridge and 2 an articulation
        // point, while low[2] = 0 clears edge 1-2.
        if (low[u] > discovery[p]) bridge[k] = 1;
        if (parent_edge[p] != kNone && low[u] >= discovery[p]) articulation[p] = 1;
      } else if (done.children >= 2) {
        articulation[u] = 1;
      }
    }
  }
  // Walking ranks and edge indexes upwards gives the nodes in UUID order and the bridges in
  // edge-table order.
  LowLinkResult result;
  for (uint64_t v = 0; v < n; ++v) {
    if (articulation[v]) result.articulation_points.push_back(projection.nodes[order[v]]);
  }
  for (uint64_t k = 0; k < m; ++k) {
    if (bridge[k]) result.bridges.push_back(edges[k].surrogate);
  }
  return result;
}

AlgorithmCapability ArticulationPoints::capability() const {
  return analyze_capability(analyze_index::kArticulationPoints);
}

// Rows keep the order of the low-link result; no further sort is made.
AlgoResult<AlgorithmOutput> ArticulationPoints::execute(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) const {
  auto result = analyze_lowlink(projection, context);
  if (!result) return std::unexpected(std::move(result).error());
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.reserve(result->articulation_points.size());
  for (const uint64_t surrogate : result->articulation_points) {
    const auto p = projection.position_of(surrogate);
    if (!p || *p >= projection.node_uuids.size()) {
      return std::unexpected(
          AlgorithmError::execution_failed("articulation_points node has no UUID identity"));
    }
    output.rows.push_back({AlgorithmValue(projection.node_uuids[*p])});
  }
  return output;
}

AlgorithmCapability Bridges::capability() const { return analyze_capability(analyze_index::kBridges); }

AlgoResult<AlgorithmOutput> Bridges::execute(const AlgorithmProjection& projection,
                                             const AlgorithmExecutionContext& context) const {
  auto result = analyze_lowlink(projection, context);
  if (!result) return std::unexpected(std::move(result).error());
  std::vector<uint64_t> wanted = result->bridges;
  // Sorted for the binary search below, where the index found also serves as the slot in seen.
  std::ranges::sort(wanted);
  // (source, target, edge) per bridge edge surrogate, first listing wins.
  std::vector<std::tuple<UuidBytes, UuidBytes, UuidBytes>> rows;
  std::vector<uint8_t> seen(wanted.size(), 0);
  for (size_t p = 0; p < projection.nodes.size(); ++p) {
    if (p >= projection.node_uuids.size()) {
      return std::unexpected(AlgorithmError::execution_failed("bridges endpoint has no UUID identity"));
    }
    const UuidBytes& node = projection.node_uuids[p];
    for (const auto& entry : projection.neighbours_at(p)) {
      const auto it = std::ranges::lower_bound(wanted, entry.edge_id);
      if (it == wanted.end() || *it != entry.edge_id) continue;
      if (entry.target >= projection.node_uuids.size()) {
        return std::unexpected(
            AlgorithmError::execution_failed("bridges endpoint has no UUID identity"));
      }
      const size_t slot = static_cast<size_t>(it - wanted.begin());
      // A relationship can be listed from both of its ends but must give one row.
      if (seen[slot]) continue;
      seen[slot] = 1;
      const UuidBytes& other = projection.node_uuids[entry.target];
      // Source and target are the smaller and greater UUID, not the stored direction.
      const bool node_first = compare_uuid(node, other) <= 0;
      rows.emplace_back(node_first ? node : other, node_first ? other : node, entry.edge_uuid);
    }
  }
  std::ranges::sort(rows, [](const auto& a, const auto& b) {
    for (const auto c : {compare_uuid(std::get<0>(a), std::get<0>(b)),
                         compare_uuid(std::get<1>(a), std::get<1>(b)),
                         compare_uuid(std::get<2>(a), std::get<2>(b))}) {
      if (c != 0) return c < 0;
    }
    return false;
  });
  AlgorithmOutput output = empty_output(capability().id);
  output.rows.reserve(rows.size());
  for (const auto& [source, target, edge] : rows) {
    // The output puts the edge first, though the rows are sorted by source, target and then edge.
    output.rows.push_back({AlgorithmValue(edge), AlgorithmValue(source), AlgorithmValue(target)});
  }
  return output;
}

}  // namespace kw::algorithms
