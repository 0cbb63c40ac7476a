#include "algorithms/paths/flow_max_flow.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "algorithms/analyze/analyze_uuid_graph.h"
#include "algorithms/framework/labelled_allocation.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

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
      if (uuid_bytes_equal(nodes_[slots_[at]], uuid)) return slots_[at];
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

// A validated edge: its position in the caller's list and its endpoints' node positions.
struct Kept {
  uint64_t input;
  uint64_t from;
  uint64_t to;
};

struct Augmented {
  double total = 0.0;
  std::vector<double> flows;  // per kept edge, when asked for
};

// Every node's arcs side by side, in the order they were added. An arc holds what the searches
// read (target and residual capacity) and its partner's index in one 16-byte record when
// `Index` is 32 bits; the edge and direction of an arc are kept only when flows are reported.
template <typename Index>
struct MaxFlowResidual {
  struct Arc {
    Index to;
    Index reverse;  // index of the partner arc
    double capacity;
  };
  std::vector<Index> offsets;
  std::vector<Arc> arcs;
  std::vector<Index> edge;
  std::vector<int8_t> direction;  // +1 along the edge's own direction, -1 against it
};

template <typename Index>
AlgoResult<Augmented> augment(uint64_t n, const std::vector<Kept>& kept,
                              const std::vector<FlowEdge>& flow_edges, uint64_t s, uint64_t t,
                              bool directed, const AlgorithmExecutionContext& context,
                              bool keep_edges) {
  const auto cancelled = [] { return std::unexpected(AlgorithmError::cancelled()); };
  MaxFlowResidual<Index> residual;
  KW_ASSIGN_OR_RETURN(residual.offsets,
                      filled_buffer<Index>(n + 1, 0, "maximum-flow adjacency degrees", kExceedsMemory));
  const Index add = directed ? 1 : 2;
  for (const auto& k : kept) {
    if (k.from == k.to) continue;
    residual.offsets[k.from + 1] += add;
    residual.offsets[k.to + 1] += add;
  }
  for (uint64_t v = 0; v < n; ++v) residual.offsets[v + 1] += residual.offsets[v];
  const uint64_t arc_count = residual.offsets[n];
  KW_TRY(reserve_labelled(residual.arcs, arc_count, "maximum-flow adjacency", kExceedsMemory));
  residual.arcs.resize(arc_count);
  if (keep_edges) {
    KW_TRY(reserve_labelled(residual.edge, arc_count, "maximum-flow adjacency", kExceedsMemory));
    KW_TRY(reserve_labelled(residual.direction, arc_count, "maximum-flow adjacency", kExceedsMemory));
    residual.edge.resize(arc_count);
    residual.direction.resize(arc_count);
  }
  {
    KW_ASSIGN_OR_RETURN(auto fill,
                        reserved_buffer<Index>(n, "maximum-flow adjacency arcs", kExceedsMemory));
    fill.assign(residual.offsets.begin(), residual.offsets.end() - 1);
    const auto add_pair = [&](Index from, Index to, double capacity, Index edge,
                              int8_t direction) {
      const Index forward = fill[from]++;
      const Index backward = fill[to]++;
      residual.arcs[forward] = {to, backward, capacity};
      residual.arcs[backward] = {from, forward, 0.0};
      if (keep_edges) {
        residual.edge[forward] = edge;
        residual.edge[backward] = edge;
        residual.direction[forward] = direction;
        residual.direction[backward] = static_cast<int8_t>(-direction);
      }
    };
    for (uint64_t i = 0; i < kept.size(); ++i) {
      const auto& k = kept[i];
      if (k.from == k.to) continue;
      const double capacity = flow_edges[k.input].capacity;
      const auto from = static_cast<Index>(k.from);
      const auto to = static_cast<Index>(k.to);
      add_pair(from, to, capacity, static_cast<Index>(i), 1);
      if (!directed) add_pair(to, from, capacity, static_cast<Index>(i), -1);
    }
  }
  Augmented out;
  if (keep_edges) {
    KW_ASSIGN_OR_RETURN(out.flows,
                        filled_buffer<double>(kept.size(), 0.0, "maximum-flow edge state", kExceedsMemory));
  }
  // Every augmenting path is a shortest one, and while the sink's distance stays the same such
  // paths only use arcs that climb one level in the distance layering taken when that distance
  // was first seen. The path a breadth-first search of the whole residual graph picks (queue
  // order, arcs in list order, first discovery wins) is then the one whose sequence of arc
  // positions is smallest: a node's place in the queue is its discoverer's place, then the
  // discovering arc's position. Walking from the source over the first climbing arc whose
  // target still reaches the sink, and stepping back from nodes that do not, finds that path
  // without a search per path. Within a layering arcs only lose capacity and nodes only lose
  // their way to the sink, so each node keeps the position of its first arc still worth trying.
  // A node's layer is `base` plus its distance from the source in the current layering. Every
  // earlier layering's values lie below `base`, so "one level further in this layering" is one
  // comparison. A node found to lead nowhere gets 0, which no climbing arc reaches.
  constexpr Index kDead = 0;
  KW_ASSIGN_OR_RETURN(auto layer_of,
                      filled_buffer<Index>(n, kDead, "maximum-flow BFS parents", kExceedsMemory));
  Index base = 0;
  KW_ASSIGN_OR_RETURN(auto next_arc,
                      filled_buffer<Index>(n, 0, "maximum-flow BFS parents", kExceedsMemory));
  KW_ASSIGN_OR_RETURN(auto queue, reserved_buffer<Index>(n, "maximum-flow BFS queue", kExceedsMemory));
  // A path visits each node at most once, so this room is never outgrown.
  KW_ASSIGN_OR_RETURN(auto path,
                      reserved_buffer<Index>(n, "maximum-flow augmenting path", kExceedsMemory));
  auto* arcs = residual.arcs.data();
  const Index* offsets = residual.offsets.data();
  // Layers by distance from the source until the sink is found: every node nearer than the sink
  // has its layer by then, and the nodes as far as the sink lead nowhere. False when the sink
  // cannot be reached at all.
  const auto layer = [&]() -> AlgoResult<bool> {
    // Past the largest layer of the last layering; all values start over before they overflow.
    Index top = base;
    for (const Index u : queue) top = std::max(top, layer_of[u]);
    constexpr uint64_t kTop = std::numeric_limits<Index>::max();
    if (n + 2 > kTop || top > kTop - n - 2) {
      std::fill(layer_of.begin(), layer_of.end(), kDead);
      top = 0;
    }
    base = top + 1;
    layer_of[s] = base;
    queue.clear();
    queue.push_back(static_cast<Index>(s));
    bool reached = false;
    for (size_t head = 0; head < queue.size() && !reached; ++head) {
      if (context.is_cancelled()) return cancelled();
      const Index u = queue[head];
      const Index next = layer_of[u] + 1;
      for (Index a = offsets[u], end = offsets[u + 1]; a < end; ++a) {
        const Index v = arcs[a].to;
        if (!(arcs[a].capacity > 0.0) || layer_of[v] >= base) continue;
        layer_of[v] = next;
        queue.push_back(v);
        if (v == t) {
          reached = true;
          break;
        }
      }
    }
    if (!reached) return false;
    const Index sink_layer = layer_of[t];
    for (const Index u : queue) {
      next_arc[u] = offsets[u];
      if (layer_of[u] == sink_layer && u != t) layer_of[u] = kDead;
    }
    return true;
  };
  uint64_t steps = 0;
  while (true) {
    auto reachable = layer();
    if (!reachable) return std::unexpected(std::move(reachable).error());
    if (!*reachable) break;
    path.clear();
    uint64_t u = s;
    while (true) {
      if (u != t) {
        if ((++steps & 4095) == 0 && context.is_cancelled()) return cancelled();
        const Index next = layer_of[u] + 1;
        Index a = next_arc[u];
        const Index end = offsets[u + 1];
        while (a < end && !(arcs[a].capacity > 0.0 && layer_of[arcs[a].to] == next)) ++a;
        next_arc[u] = a;
        if (a < end) {
          path.push_back(a);
          u = arcs[a].to;
          continue;
        }
        // No way on from here in this layering.
        layer_of[u] = kDead;
        if (path.empty()) break;
        u = arcs[arcs[path.back()].reverse].to;
        path.pop_back();
        continue;
      }
      if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
      double bottleneck = std::numeric_limits<double>::infinity();
      for (const Index a : path) bottleneck = std::min(bottleneck, arcs[a].capacity);
      if (!std::isfinite(bottleneck)) {
        return std::unexpected(failed("maximum-flow augmentation is not finite"));
      }
      size_t saturated = path.size();
      for (size_t i = 0; i < path.size(); ++i) {
        auto& arc = arcs[path[i]];
        arc.capacity -= bottleneck;
        arcs[arc.reverse].capacity += bottleneck;
        if (keep_edges) {
          out.flows[residual.edge[path[i]]] += residual.direction[path[i]] * bottleneck;
        }
        if (saturated == path.size() && !(arc.capacity > 0.0)) saturated = i;
      }
      out.total += bottleneck;
      if (!std::isfinite(out.total)) {
        return std::unexpected(failed("maximum-flow total is not finite"));
      }
      // The next path shares this one's arcs up to the first it saturated.
      u = arcs[arcs[path[saturated]].reverse].to;
      path.resize(saturated);
    }
  }
  return out;
}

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
  // Sorted as big-endian halves, whose order is the UUID byte order, for the uniqueness check
  // and the endpoint look-ups. The residual graph numbers nodes by input position: the paths
  // depend only on the order of each node's arcs, never on node numbers.
  using Keyed = std::pair<std::pair<uint64_t, uint64_t>, uint64_t>;
  KW_ASSIGN_OR_RETURN(auto keyed,
                      reserved_buffer<Keyed>(node_uuids.size(), "maximum-flow nodes", kExceedsMemory));
  keyed.resize(node_uuids.size());
  for (uint64_t i = 0; i < node_uuids.size(); ++i) keyed[i] = {uuid_key(node_uuids[i]), i};
  if (!std::is_sorted(keyed.begin(), keyed.end())) std::sort(keyed.begin(), keyed.end());
  for (uint64_t r = 1; r < keyed.size(); ++r) {
    if (keyed[r].first == keyed[r - 1].first) {
      return std::unexpected(failed("maximum-flow node UUIDs must be unique"));
    }
  }
  const auto position_of = [&](const UuidBytes& uuid) -> std::optional<uint64_t> {
    const auto key = uuid_key(uuid);
    const auto it = std::lower_bound(keyed.begin(), keyed.end(), key,
                                     [](const auto& item, const auto& k) { return item.first < k; });
    if (it == keyed.end() || it->first != key) return std::nullopt;
    return it->second;
  };
  const auto s = position_of(source);
  if (!s) return std::unexpected(failed("maximum-flow source is outside node selection"));
  const auto t = position_of(sink);
  if (!t) return std::unexpected(failed("maximum-flow target is outside node selection"));
  keyed = {};
  KW_ASSIGN_OR_RETURN(auto kept,
                      reserved_buffer<Kept>(flow_edges.size(), "maximum-flow edges", kExceedsMemory));
  std::optional<UuidSlots> index;
  // A given endpoint position is trusted only when it names the same UUID.
  const auto locate = [&](const UuidBytes& uuid, uint64_t given) -> std::optional<uint64_t> {
    if (given < node_uuids.size() && uuid_bytes_equal(node_uuids[given], uuid)) return given;
    if (!index) index.emplace(node_uuids);
    return index->find(uuid);
  };
  const bool hinted = endpoints != nullptr && endpoints->size() == flow_edges.size();
  constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
  // Whether the edges come in ascending edge UUID order with no UUID twice, as the flow
  // projection lists them: then the sort below is skipped.
  bool ascending = true;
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
    if (ascending && i > 0) {
      ascending = uuid_bytes_less(flow_edges[i - 1].edge_uuid, edge.edge_uuid);
    }
  }
  if (!ascending) {
    const auto uuid_of = [&](const Kept& k) -> const UuidBytes& {
      return flow_edges[k.input].edge_uuid;
    };
    std::stable_sort(kept.begin(), kept.end(), [&](const Kept& a, const Kept& b) {
      return uuid_bytes_less(uuid_of(a), uuid_of(b));
    });
    for (size_t i = 1; i < kept.size(); ++i) {
      if (uuid_bytes_equal(uuid_of(kept[i - 1]), uuid_of(kept[i]))) {
        return std::unexpected(failed("maximum-flow edge UUIDs must be unique"));
      }
    }
  }
  const auto& limits = context.limits();
  if (node_uuids.size() > limits.max_nodes) {
    return std::unexpected(
        AlgorithmError::node_limit_exceeded(node_uuids.size(), limits.max_nodes));
  }
  const uint64_t m = directed ? kept.size() : 2 * static_cast<uint64_t>(kept.size());
  if (m > limits.max_edges) {
    return std::unexpected(AlgorithmError::edge_limit_exceeded(m, limits.max_edges));
  }
  const uint64_t n = node_uuids.size();
  // Two arcs per edge and direction; 32-bit indexes when every arc and node has one.
  const uint64_t arc_bound = 2 * static_cast<uint64_t>(kept.size()) * (directed ? 1 : 2);
  const bool narrow = n < std::numeric_limits<uint32_t>::max() &&
                      arc_bound < std::numeric_limits<uint32_t>::max();
  auto run = narrow ? augment<uint32_t>(n, kept, flow_edges, *s, *t, directed, context, keep_edges)
                    : augment<uint64_t>(n, kept, flow_edges, *s, *t, directed, context, keep_edges);
  if (!run) return std::unexpected(std::move(run).error());
  if (context.is_cancelled()) return cancelled();
  MaxFlowResult result;
  result.total_flow = run->total;
  if (!keep_edges) return result;
  KW_TRY(reserve_labelled(result.edges, kept.size(), "maximum-flow result edges", kExceedsMemory));
  for (uint64_t i = 0; i < kept.size(); ++i) {
    result.edges.push_back({flow_edges[kept[i].input], run->flows[i]});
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
