#include "algorithms/flow_max_flow.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "algorithms/analyze_uuid_graph.h"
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
class UuidSlots final {
 public:
  explicit UuidSlots(const std::vector<UuidBytes>& nodes) : nodes_(nodes) {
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

// Every node's arcs side by side, in the order they were added. The searches read only the
// target and the capacity of an arc, so those sit together; the rest is read per augmentation.
struct Residual {
  struct Arc {
    uint64_t to;
    double capacity;
  };
  std::vector<uint64_t> offsets;
  std::vector<Arc> arcs;
  std::vector<uint64_t> reverse;  // index of the partner arc
  std::vector<uint64_t> edge;
  std::vector<int8_t> direction;  // +1 along the edge's own direction, -1 against it
};

}  // namespace

namespace {

// The flow value always; the per-edge flows only when `keep_edges` is set.
AlgoResult<MaxFlowResult> solve_maximum_flow(const std::vector<UuidBytes>& node_uuids,
                                             const std::vector<FlowEdge>& flow_edges,
                                             const UuidBytes& source, const UuidBytes& sink,
                                             bool directed,
                                             const AlgorithmExecutionContext& context,
                                             const std::vector<FlowEndpoints>* endpoints,
                                             bool keep_edges) {
  const auto cancelled = [] { return std::unexpected(AlgorithmError::cancelled()); };
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (source == sink) return std::unexpected(failed("maximum flow requires distinct endpoints"));
  // Sorted as big-endian halves, whose order is the UUID byte order; `rank` maps an input
  // position to its index in the sorted list.
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, uint64_t>> keyed(node_uuids.size());
  for (uint64_t i = 0; i < node_uuids.size(); ++i) keyed[i] = {uuid_key(node_uuids[i]), i};
  std::sort(keyed.begin(), keyed.end());
  std::vector<UuidBytes> nodes(node_uuids.size());
  std::vector<uint64_t> rank(node_uuids.size());
  for (uint64_t r = 0; r < keyed.size(); ++r) {
    nodes[r] = node_uuids[keyed[r].second];
    rank[keyed[r].second] = r;
    if (r > 0 && keyed[r].first == keyed[r - 1].first) {
      return std::unexpected(failed("maximum-flow node UUIDs must be unique"));
    }
  }
  keyed = {};
  const auto s = index_in(nodes, source);
  if (!s) return std::unexpected(failed("maximum-flow source is outside node selection"));
  const auto t = index_in(nodes, sink);
  if (!t) return std::unexpected(failed("maximum-flow target is outside node selection"));
  struct Kept {
    uint64_t input;  // position in flow_edges
    uint64_t from;
    uint64_t to;
  };
  std::vector<Kept> kept;
  kept.reserve(flow_edges.size());
  std::optional<UuidSlots> index;
  // A given endpoint position is trusted only when it names the same UUID.
  const auto locate = [&](const UuidBytes& uuid, uint64_t given) -> std::optional<uint64_t> {
    if (given < rank.size() && nodes[rank[given]] == uuid) return rank[given];
    if (!index) index.emplace(nodes);
    return index->find(uuid);
  };
  const bool hinted = endpoints != nullptr && endpoints->size() == flow_edges.size();
  constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
  for (uint64_t i = 0; i < flow_edges.size(); ++i) {
    const FlowEdge& edge = flow_edges[i];
    if (context.is_cancelled()) return cancelled();
    if (!std::isfinite(edge.capacity) || edge.capacity < 0.0) {
      return std::unexpected(failed("maximum flow requires finite nonnegative capacities"));
    }
    const auto from = locate(edge.source_uuid, hinted ? (*endpoints)[i].source : kUnknown);
    const auto to = locate(edge.target_uuid, hinted ? (*endpoints)[i].target : kUnknown);
    if (!from || !to) {
      return std::unexpected(failed("maximum-flow edge endpoint is outside node selection"));
    }
    kept.push_back({i, *from, *to});
  }
  const auto uuid_of = [&](const Kept& k) -> const UuidBytes& {
    return flow_edges[k.input].edge_uuid;
  };
  const auto by_edge_uuid = [&](const Kept& a, const Kept& b) {
    return uuid_less(uuid_of(a), uuid_of(b));
  };
  // The flow projection already lists edges by UUID.
  if (!std::is_sorted(kept.begin(), kept.end(), by_edge_uuid)) {
    std::stable_sort(kept.begin(), kept.end(), by_edge_uuid);
  }
  for (size_t i = 1; i < kept.size(); ++i) {
    if (uuid_of(kept[i - 1]) == uuid_of(kept[i])) {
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
  residual.arcs.resize(arc_count);
  residual.reverse.resize(arc_count);
  residual.edge.resize(arc_count);
  residual.direction.resize(arc_count);
  {
    std::vector<uint64_t> fill(residual.offsets.begin(), residual.offsets.end() - 1);
    const auto set = [&](uint64_t at, uint64_t to, uint64_t reverse, double capacity,
                         uint64_t edge, int8_t direction) {
      residual.arcs[at] = {to, capacity};
      residual.reverse[at] = reverse;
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
      const double capacity = flow_edges[k.input].capacity;
      add_pair(k.from, k.to, capacity, i, 1);
      if (!directed) add_pair(k.to, k.from, capacity, i, -1);
    }
  }
  std::vector<double> flows(kept.size(), 0.0);
  double total = 0.0;
  // Every augmenting path is a shortest one, and while the sink's distance stays the same such
  // paths only use arcs that climbed one level in the distance layering taken when that distance
  // was first seen. So the search for each path walks only the nodes that still lie on such a
  // climbing path to the sink (alive nodes). The nodes it leaves out can neither discover a node
  // of the chosen path first nor change the order in which those are queued, so every path is
  // the one a search of the whole residual graph would pick.
  // A node's layer is its phase in the high half and its distance from the source in the low
  // half, so "one level further in this phase" is one integer comparison. A dead node's
  // distance is kDead, which no climbing arc reaches.
  constexpr uint64_t kDead = 0xFFFF'FFFFULL;
  std::vector<uint64_t> layer_of(n, 0);
  std::vector<uint64_t> alive_out(n, 0);
  uint64_t phase = 0;
  // The arc that first reached each node in the search of round `seen[node]`.
  std::vector<uint64_t> via(n, 0);
  std::vector<uint64_t> seen(n, 0);
  uint64_t round = 0;
  std::vector<uint64_t> queue;
  queue.reserve(n);
  std::vector<uint64_t> path;
  std::vector<uint64_t> dying;
  Residual::Arc* arcs = residual.arcs.data();
  const uint64_t* arc_reverse = residual.reverse.data();
  const uint64_t* offsets = residual.offsets.data();
  const auto in_phase = [&](uint64_t v) { return layer_of[v] >> 32 == phase; };
  const auto alive = [&](uint64_t v) { return in_phase(v) && (layer_of[v] & kDead) != kDead; };
  const auto kill = [&](uint64_t v) { layer_of[v] = phase << 32 | kDead; };
  // Layers by distance from the source up to the sink's distance, then which nodes still reach
  // the sink over climbing arcs. False when the sink cannot be reached at all.
  const auto layer = [&]() -> AlgoResult<bool> {
    ++phase;
    layer_of[*s] = phase << 32;
    queue.clear();
    queue.push_back(*s);
    uint64_t sink_layer = phase << 32 | kDead;
    for (size_t head = 0; head < queue.size(); ++head) {
      if (context.is_cancelled()) return cancelled();
      const uint64_t u = queue[head];
      const uint64_t next = layer_of[u] + 1;
      if (next > sink_layer) break;
      for (uint64_t a = offsets[u], end = offsets[u + 1]; a < end; ++a) {
        const uint64_t v = arcs[a].to;
        if (!(arcs[a].capacity > 0.0) || in_phase(v)) continue;
        layer_of[v] = next;
        if (v == *t) sink_layer = next;
        queue.push_back(v);
      }
    }
    if (!in_phase(*t)) return false;
    for (size_t i = queue.size(); i-- > 0;) {
      const uint64_t u = queue[i];
      if (u == *t) continue;
      if (layer_of[u] >= sink_layer) {
        kill(u);
        continue;
      }
      const uint64_t next = layer_of[u] + 1;
      uint64_t count = 0;
      for (uint64_t a = offsets[u], end = offsets[u + 1]; a < end; ++a) {
        if (arcs[a].capacity > 0.0 && layer_of[arcs[a].to] == next) ++count;
      }
      alive_out[u] = count;
      if (count == 0) kill(u);
    }
    return true;
  };
  // A node left without a climbing arc to an alive node is dead, and so may be the nodes one
  // level below that led to it.
  const auto lose_arc = [&](uint64_t u) {
    if (u == *t || !alive(u) || --alive_out[u] > 0) return;
    dying.assign(1, u);
    while (!dying.empty()) {
      const uint64_t x = dying.back();
      dying.pop_back();
      const bool source_level = (layer_of[x] & kDead) == 0;
      const uint64_t below = layer_of[x] - 1;
      kill(x);
      if (source_level) continue;
      for (uint64_t b = offsets[x], end = offsets[x + 1]; b < end; ++b) {
        const uint64_t w = arcs[b].to;
        if (layer_of[w] != below || w == *t || !(arcs[arc_reverse[b]].capacity > 0.0)) continue;
        if (--alive_out[w] == 0) dying.push_back(w);
      }
    }
  };
  bool layered = false;
  while (true) {
    if (!layered) {
      auto reachable = layer();
      if (!reachable) return std::unexpected(std::move(reachable).error());
      if (!*reachable) break;
      layered = true;
    }
    ++round;
    seen[*s] = round;
    queue.clear();
    if (alive(*s)) queue.push_back(*s);
    bool reached = false;
    for (size_t head = 0; head < queue.size() && !reached; ++head) {
      if (context.is_cancelled()) return cancelled();
      const uint64_t u = queue[head];
      const uint64_t end = offsets[u + 1];
      const uint64_t next = layer_of[u] + 1;
      for (uint64_t a = offsets[u]; a < end; ++a) {
        const uint64_t v = arcs[a].to;
        if (!(arcs[a].capacity > 0.0) || layer_of[v] != next || seen[v] == round) continue;
        seen[v] = round;
        via[v] = a;
        if (v == *t) {
          reached = true;
          break;
        }
        queue.push_back(v);
      }
    }
    if (!reached) {
      // The sink's distance grew: lay the layers anew.
      layered = false;
      continue;
    }
    path.clear();
    for (uint64_t v = *t; v != *s; v = arcs[arc_reverse[via[v]]].to) path.push_back(via[v]);
    std::reverse(path.begin(), path.end());
    if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    double bottleneck = std::numeric_limits<double>::infinity();
    for (const uint64_t a : path) bottleneck = std::min(bottleneck, arcs[a].capacity);
    if (!std::isfinite(bottleneck)) {
      return std::unexpected(failed("maximum-flow augmentation is not finite"));
    }
    for (const uint64_t a : path) {
      arcs[a].capacity -= bottleneck;
      arcs[arc_reverse[a]].capacity += bottleneck;
      flows[residual.edge[a]] += residual.direction[a] * bottleneck;
      // Saturated here, before the arcs after it on the path: each counted arc is given up
      // exactly once, by its saturation or by its target's death, whichever comes first.
      if (!(arcs[a].capacity > 0.0) && alive(arcs[a].to)) lose_arc(arcs[arc_reverse[a]].to);
    }
    total += bottleneck;
    if (!std::isfinite(total)) return std::unexpected(failed("maximum-flow total is not finite"));
  }
  if (context.is_cancelled()) return cancelled();
  MaxFlowResult result;
  result.total_flow = total;
  if (!keep_edges) return result;
  result.edges.reserve(kept.size());
  for (uint64_t i = 0; i < kept.size(); ++i) {
    result.edges.push_back({flow_edges[kept[i].input], flows[i]});
  }
  return result;
}

}  // namespace

AlgoResult<MaxFlowResult> maximum_flow(const std::vector<UuidBytes>& node_uuids,
                                       const std::vector<FlowEdge>& flow_edges,
                                       const UuidBytes& source, const UuidBytes& sink,
                                       bool directed, const AlgorithmExecutionContext& context,
                                       const std::vector<FlowEndpoints>* endpoints) {
  return solve_maximum_flow(node_uuids, flow_edges, source, sink, directed, context, endpoints,
                            true);
}

AlgoResult<double> maximum_flow_value(const std::vector<UuidBytes>& node_uuids,
                                      const std::vector<FlowEdge>& flow_edges,
                                      const UuidBytes& source, const UuidBytes& sink,
                                      bool directed, const AlgorithmExecutionContext& context,
                                      const std::vector<FlowEndpoints>* endpoints) {
  auto result = solve_maximum_flow(node_uuids, flow_edges, source, sink, directed, context,
                                   endpoints, false);
  if (!result) return std::unexpected(std::move(result).error());
  return result->total_flow;
}

}  // namespace kw::algorithms
