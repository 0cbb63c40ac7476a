#include "algorithms/flow_max_flow.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "algorithms/result_order.h"

namespace kw::algorithms {

namespace {

AlgorithmError failed(const char* message) { return AlgorithmError::execution_failed(message); }

bool uuid_less(const UuidBytes& a, const UuidBytes& b) { return compare_uuid(a, b) < 0; }

std::optional<uint64_t> index_in(const std::vector<UuidBytes>& sorted,
                                 const UuidBytes& uuid) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), uuid, uuid_less);
  if (it == sorted.end() || *it != uuid) return std::nullopt;
  return static_cast<uint64_t>(it - sorted.begin());
}

// The nodes by UUID in a flat open-addressed table: one probe per endpoint lookup instead of a
// binary search of 16-byte compares.
class UuidIndex final {
 public:
  explicit UuidIndex(const std::vector<UuidBytes>& nodes) : nodes_(nodes) {
    size_t size = 16;
    while (size < 2 * nodes.size()) size *= 2;
    slots_.assign(size, kEmpty);
    for (uint64_t i = 0; i < nodes.size(); ++i) {
      size_t at = slot_of(nodes[i]);
      while (slots_[at] != kEmpty) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = i;
    }
  }
  std::optional<uint64_t> find(const UuidBytes& uuid) const {
    for (size_t at = slot_of(uuid);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == kEmpty) return std::nullopt;
      if (nodes_[slots_[at]] == uuid) return slots_[at];
    }
  }

 private:
  static constexpr uint64_t kEmpty = std::numeric_limits<uint64_t>::max();
  size_t slot_of(const UuidBytes& uuid) const {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, uuid.data(), 8);
    std::memcpy(&b, uuid.data() + 8, 8);
    const uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
    return static_cast<size_t>(h >> 17) & (slots_.size() - 1);
  }
  const std::vector<UuidBytes>& nodes_;
  std::vector<uint64_t> slots_;
};

// Every node's arcs side by side, in the order they were added. The search reads only the
// target and the capacity of an arc, so those sit in arrays of their own.
struct Residual {
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> to;
  std::vector<double> capacity;
  std::vector<uint64_t> reverse;  // index of the partner arc
  std::vector<uint64_t> edge;
  std::vector<int8_t> direction;  // +1 along the edge's own direction, -1 against it
};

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
  const UuidIndex index(nodes);
  for (const auto& edge : flow_edges) {
    if (context.is_cancelled()) return cancelled();
    if (!std::isfinite(edge.capacity) || edge.capacity < 0.0) {
      return std::unexpected(failed("maximum flow requires finite nonnegative capacities"));
    }
    const auto from = index.find(edge.source_uuid);
    const auto to = index.find(edge.target_uuid);
    if (!from || !to) {
      return std::unexpected(failed("maximum-flow edge endpoint is outside node selection"));
    }
    kept.push_back({edge, *from, *to});
  }
  const auto by_edge_uuid = [](const Kept& a, const Kept& b) {
    return uuid_less(a.edge.edge_uuid, b.edge.edge_uuid);
  };
  // The flow projection already lists edges by UUID.
  if (!std::is_sorted(kept.begin(), kept.end(), by_edge_uuid)) {
    std::stable_sort(kept.begin(), kept.end(), by_edge_uuid);
  }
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
  const uint64_t n = nodes.size();
  Residual residual;
  residual.offsets.assign(n + 1, 0);
  for (const auto& k : kept) {
    if (k.from == k.to) continue;
    const uint64_t add = directed ? 1 : 2;
    residual.offsets[k.from + 1] += add;
    residual.offsets[k.to + 1] += add;
  }
  for (uint64_t v = 0; v < n; ++v) residual.offsets[v + 1] += residual.offsets[v];
  const uint64_t arc_count = residual.offsets[n];
  residual.to.resize(arc_count);
  residual.capacity.resize(arc_count);
  residual.reverse.resize(arc_count);
  residual.edge.resize(arc_count);
  residual.direction.resize(arc_count);
  {
    std::vector<uint64_t> fill(residual.offsets.begin(), residual.offsets.end() - 1);
    const auto set = [&](uint64_t at, uint64_t to, uint64_t reverse, double capacity,
                         uint64_t edge, int8_t direction) {
      residual.to[at] = to;
      residual.reverse[at] = reverse;
      residual.capacity[at] = capacity;
      residual.edge[at] = edge;
      residual.direction[at] = direction;
    };
    const auto add_pair = [&](uint64_t from, uint64_t to, double capacity, uint64_t edge,
                              int8_t direction) {
      const uint64_t forward = fill[from]++;
      const uint64_t backward = fill[to]++;
      set(forward, to, backward, capacity, edge, direction);
      set(backward, from, forward, 0.0, edge, static_cast<int8_t>(-direction));
    };
    for (uint64_t i = 0; i < kept.size(); ++i) {
      const auto& k = kept[i];
      if (k.from == k.to) continue;
      add_pair(k.from, k.to, k.edge.capacity, i, 1);
      if (!directed) add_pair(k.to, k.from, k.edge.capacity, i, -1);
    }
  }
  std::vector<double> flows(kept.size(), 0.0);
  double total = 0.0;
  // The arc that first reached each node in the search of round `seen[node]`.
  std::vector<uint64_t> via(n, 0);
  std::vector<uint64_t> seen(n, 0);
  uint64_t round = 0;
  std::vector<uint64_t> queue;
  queue.reserve(n);
  std::vector<uint64_t> path;
  const uint64_t* arc_to = residual.to.data();
  double* cap = residual.capacity.data();
  const uint64_t* offsets = residual.offsets.data();
  while (true) {
    ++round;
    seen[*s] = round;
    queue.clear();
    queue.push_back(*s);
    bool reached = false;
    for (size_t head = 0; head < queue.size() && !reached; ++head) {
      if (context.is_cancelled()) return cancelled();
      const uint64_t u = queue[head];
      const uint64_t end = offsets[u + 1];
      for (uint64_t a = offsets[u]; a < end; ++a) {
        const uint64_t v = arc_to[a];
        if (!(cap[a] > 0.0) || seen[v] == round) continue;
        seen[v] = round;
        via[v] = a;
        if (v == *t) {
          reached = true;
          break;
        }
        queue.push_back(v);
      }
    }
    if (!reached) break;
    path.clear();
    for (uint64_t v = *t; v != *s; v = arc_to[residual.reverse[via[v]]]) path.push_back(via[v]);
    std::reverse(path.begin(), path.end());
    if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    double bottleneck = std::numeric_limits<double>::infinity();
    for (const uint64_t a : path) bottleneck = std::min(bottleneck, cap[a]);
    if (!std::isfinite(bottleneck)) {
      return std::unexpected(failed("maximum-flow augmentation is not finite"));
    }
    for (const uint64_t a : path) {
      cap[a] -= bottleneck;
      cap[residual.reverse[a]] += bottleneck;
      flows[residual.edge[a]] += residual.direction[a] * bottleneck;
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
