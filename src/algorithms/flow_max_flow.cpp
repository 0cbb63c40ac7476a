#include "algorithms/flow_max_flow.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algorithms/result_order.h"

namespace kw::algorithms {

namespace {

AlgorithmError failed(const char* message) { return AlgorithmError::execution_failed(message); }

bool uuid_less(const UuidBytes& a, const UuidBytes& b) { return compare_uuid(a, b) < 0; }

std::optional<uint64_t> index_in(const std::vector<UuidBytes>& sorted, const UuidBytes& uuid) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), uuid, uuid_less);
  if (it == sorted.end() || *it != uuid) return std::nullopt;
  return static_cast<uint64_t>(it - sorted.begin());
}

struct ResidualArc {
  uint64_t to;
  uint64_t reverse;
  double capacity;
  uint64_t edge;
  double direction;
};

using Residual = std::vector<std::vector<ResidualArc>>;

void add_residual_arc_pair(Residual& residual, uint64_t from, uint64_t to, double capacity,
                           uint64_t edge, double direction) {
  const uint64_t forward_at = residual[from].size();
  residual[from].push_back({to, residual[to].size(), capacity, edge, direction});
  residual[to].push_back({from, forward_at, 0.0, edge, -direction});
}

}  // namespace

AlgoResult<MaxFlowResult> maximum_flow(const std::vector<UuidBytes>& node_uuids,
                                       const std::vector<FlowEdge>& flow_edges,
                                       const UuidBytes& source, const UuidBytes& sink,
                                       bool directed, const AlgorithmExecutionContext& context) {
  const auto cancelled = [] { return std::unexpected(AlgorithmError::cancelled()); };
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (source == sink) return std::unexpected(failed("maximum flow requires distinct endpoints"));
  std::vector<UuidBytes> nodes = node_uuids;
  if (nodes.size() > 1) std::sort(nodes.begin(), nodes.end(), uuid_less);
  if (std::adjacent_find(nodes.begin(), nodes.end()) != nodes.end()) {
    return std::unexpected(failed("maximum-flow node UUIDs must be unique"));
  }
  const auto s = index_in(nodes, source);
  if (!s) return std::unexpected(failed("maximum-flow source is outside node selection"));
  const auto t = index_in(nodes, sink);
  if (!t) return std::unexpected(failed("maximum-flow target is outside node selection"));
  struct Kept {
    FlowEdge edge;
    uint64_t from;
    uint64_t to;
  };
  std::vector<Kept> kept;
  kept.reserve(flow_edges.size());
  for (const auto& edge : flow_edges) {
    if (context.is_cancelled()) return cancelled();
    if (!std::isfinite(edge.capacity) || edge.capacity < 0.0) {
      return std::unexpected(failed("maximum flow requires finite nonnegative capacities"));
    }
    const auto from = index_in(nodes, edge.source_uuid);
    const auto to = index_in(nodes, edge.target_uuid);
    if (!from || !to) {
      return std::unexpected(failed("maximum-flow edge endpoint is outside node selection"));
    }
    kept.push_back({edge, *from, *to});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return uuid_less(a.edge.edge_uuid, b.edge.edge_uuid);
  });
  for (size_t i = 1; i < kept.size(); ++i) {
    if (kept[i - 1].edge.edge_uuid == kept[i].edge.edge_uuid) {
      return std::unexpected(failed("maximum-flow edge UUIDs must be unique"));
    }
  }
  const auto& limits = context.limits();
  if (nodes.size() > limits.max_nodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(nodes.size(), limits.max_nodes));
  }
  const uint64_t m = directed ? kept.size() : 2 * static_cast<uint64_t>(kept.size());
  if (m > limits.max_edges) {
    return std::unexpected(AlgorithmError::edge_limit_exceeded(m, limits.max_edges));
  }
  std::vector<uint64_t> degree(nodes.size(), 0);
  for (const auto& k : kept) {
    if (k.from == k.to) continue;
    const uint64_t add = directed ? 1 : 2;
    degree[k.from] += add;
    degree[k.to] += add;
  }
  Residual residual(nodes.size());
  for (size_t v = 0; v < nodes.size(); ++v) residual[v].reserve(degree[v]);
  for (uint64_t i = 0; i < kept.size(); ++i) {
    const auto& k = kept[i];
    if (k.from == k.to) continue;
    add_residual_arc_pair(residual, k.from, k.to, k.edge.capacity, i, 1.0);
    if (!directed) add_residual_arc_pair(residual, k.to, k.from, k.edge.capacity, i, -1.0);
  }
  std::vector<double> flows(kept.size(), 0.0);
  double total = 0.0;
  constexpr uint64_t kNoParent = std::numeric_limits<uint64_t>::max();
  std::vector<std::pair<uint64_t, uint64_t>> parent(nodes.size());
  std::vector<uint64_t> queue;
  queue.reserve(nodes.size());
  std::vector<std::pair<uint64_t, uint64_t>> path;
  while (true) {
    std::fill(parent.begin(), parent.end(), std::pair{kNoParent, kNoParent});
    queue.clear();
    queue.push_back(*s);
    bool reached = false;
    for (size_t head = 0; head < queue.size() && !reached; ++head) {
      if (context.is_cancelled()) return cancelled();
      const uint64_t u = queue[head];
      const auto& arcs = residual[u];
      for (uint64_t a = 0; a < arcs.size(); ++a) {
        const auto& arc = arcs[a];
        if (!(arc.capacity > 0.0) || arc.to == *s || parent[arc.to].first != kNoParent) continue;
        parent[arc.to] = {u, a};
        if (arc.to == *t) {
          reached = true;
          break;
        }
        queue.push_back(arc.to);
      }
    }
    if (!reached) break;
    path.clear();
    for (uint64_t v = *t; v != *s; v = parent[v].first) path.push_back(parent[v]);
    std::reverse(path.begin(), path.end());
    if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    double bottleneck = std::numeric_limits<double>::infinity();
    for (const auto& [u, a] : path) bottleneck = std::min(bottleneck, residual[u][a].capacity);
    if (!std::isfinite(bottleneck)) {
      return std::unexpected(failed("maximum-flow augmentation is not finite"));
    }
    for (const auto& [u, a] : path) {
      auto& arc = residual[u][a];
      arc.capacity -= bottleneck;
      residual[arc.to][arc.reverse].capacity += bottleneck;
      flows[arc.edge] += arc.direction * bottleneck;
    }
    total += bottleneck;
    if (!std::isfinite(total)) return std::unexpected(failed("maximum-flow total is not finite"));
  }
  if (context.is_cancelled()) return cancelled();
  MaxFlowResult result;
  result.edges.reserve(kept.size());
  for (uint64_t i = 0; i < kept.size(); ++i) result.edges.push_back({kept[i].edge, flows[i]});
  result.total_flow = total;
  return result;
}

}  // namespace kw::algorithms
