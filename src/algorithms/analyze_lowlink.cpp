#include "algorithms/analyze_lowlink.h"

#include <algorithm>
#include <tuple>

#include "algorithms/analyze_catalogue.h"
#include "algorithms/analyze_uuid_graph.h"
#include "algorithms/result_order.h"

namespace kw::algorithms {

namespace {

constexpr uint64_t kNone = UINT64_MAX;

struct LowLinkEdge {
  UuidBytes uuid{};
  uint64_t surrogate = 0;
  uint64_t lower = 0;
  uint64_t upper = 0;
};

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
  // Dense index = rank by (UUID, surrogate); `dense_of[p]` maps a projection position.
  std::vector<uint64_t> order(n);
  for (size_t p = 0; p < n; ++p) order[p] = p;
  std::ranges::sort(order, [&](uint64_t a, uint64_t b) {
    const auto c = compare_uuid(projection.node_uuids[a], projection.node_uuids[b]);
    return c != 0 ? c < 0 : projection.nodes[a] < projection.nodes[b];
  });
  std::vector<uint64_t> dense_of(n);
  for (size_t i = 0; i < n; ++i) dense_of[order[i]] = i;
  const auto uuid_of = [&](uint64_t dense) -> const UuidBytes& {
    return projection.node_uuids[order[dense]];
  };

  SteppedCheckpoint steps(context, kStride16384);
  std::vector<LowLinkEdge> edges;
  for (size_t p = 0; p < n; ++p) {
    const uint64_t u = dense_of[p];
    for (const auto& entry : projection.neighbours_at(p)) {
      if (auto st = steps.before(); !st) return std::unexpected(std::move(st).error());
      if (entry.target >= n) {
        return std::unexpected(failed("low-link edge endpoint is outside node selection"));
      }
      const uint64_t w = dense_of[entry.target];
      if (w == u) continue;
      const bool neighbour_lower = compare_uuid(uuid_of(w), uuid_of(u)) <= 0;
      edges.push_back({entry.edge_uuid, entry.edge_id, neighbour_lower ? w : u,
                       neighbour_lower ? u : w});
    }
  }
  // One record per edge UUID; a second listing must agree.
  std::ranges::stable_sort(edges, [](const LowLinkEdge& a, const LowLinkEdge& b) {
    return compare_uuid(a.uuid, b.uuid) < 0;
  });
  size_t kept = 0;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (kept > 0 && edges[kept - 1].uuid == edges[i].uuid) {
      const auto& held = edges[kept - 1];
      if (held.surrogate != edges[i].surrogate || held.lower != edges[i].lower ||
          held.upper != edges[i].upper) {
        return std::unexpected(failed("low-link edge UUID has inconsistent adjacency entries"));
      }
      continue;
    }
    edges[kept++] = edges[i];
  }
  edges.resize(kept);
  // Dense indexes already follow node UUID order, so (lower, upper, UUID) is the edge order.
  std::ranges::sort(edges, [](const LowLinkEdge& a, const LowLinkEdge& b) {
    if (a.lower != b.lower) return a.lower < b.lower;
    if (a.upper != b.upper) return a.upper < b.upper;
    return compare_uuid(a.uuid, b.uuid) < 0;
  });

  // Neighbour lists as CSR of (neighbour, edge index), ascending by (neighbour UUID, edge UUID):
  // the edge order within one neighbour is the edge-table order.
  const size_t m = edges.size();
  std::vector<uint64_t> offsets(n + 1, 0);
  for (const auto& e : edges) {
    ++offsets[e.lower + 1];
    ++offsets[e.upper + 1];
  }
  for (size_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
  std::vector<std::pair<uint64_t, uint64_t>> adjacency(offsets[n]);
  std::vector<uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for (uint64_t k = 0; k < m; ++k) {
    adjacency[fill[edges[k].lower]++] = {edges[k].upper, k};
    adjacency[fill[edges[k].upper]++] = {edges[k].lower, k};
  }
  for (size_t v = 0; v < n; ++v) {
    std::sort(adjacency.begin() + static_cast<int64_t>(offsets[v]),
              adjacency.begin() + static_cast<int64_t>(offsets[v + 1]));
  }

  std::vector<uint64_t> discovery(n, kNone);
  std::vector<uint64_t> low(n, 0);
  std::vector<uint64_t> parent_edge(n, kNone);
  std::vector<uint8_t> articulation(n, 0);
  std::vector<uint8_t> bridge(m, 0);
  std::vector<Frame> stack;
  uint64_t d = 0;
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
      const Frame done = top;
      stack.pop_back();
      if (parent_edge[u] != kNone) {
        const uint64_t k = parent_edge[u];
        const uint64_t p = edges[k].lower == u ? edges[k].upper : edges[k].lower;
        low[p] = std::min(low[p], low[u]);
        if (low[u] > discovery[p]) bridge[k] = 1;
        if (parent_edge[p] != kNone && low[u] >= discovery[p]) articulation[p] = 1;
      } else if (done.children >= 2) {
        articulation[u] = 1;
      }
    }
  }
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
      if (seen[slot]) continue;
      seen[slot] = 1;
      const UuidBytes& other = projection.node_uuids[entry.target];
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
    output.rows.push_back({AlgorithmValue(edge), AlgorithmValue(source), AlgorithmValue(target)});
  }
  return output;
}

}  // namespace kw::algorithms
