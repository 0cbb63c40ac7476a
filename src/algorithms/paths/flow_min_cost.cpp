/*
 * Computes a maximum flow of least cost by repeatedly pushing flow along the cheapest
 * source-to-target path of a residual graph, then shapes the result into output rows. Two
 * projections are first joined into one table of edges with capacity and cost, which the solver
 * validates, sorts by UUID and turns into paired residual arcs. Path search, augmentation and the
 * final tie pass share that graph and a running record of flow and cost per edge, both indexed by
 * sorted position. The tie pass must come after the last augmentation, since it only reroutes a
 * finished flow at equal cost. Failures, including failed reservations and cancellation, travel
 * back as error values.
 */
#include "algorithms/paths/flow_min_cost.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

#include "algorithms/framework/labelled_allocation.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

// Marks a node not reached yet, which is why path costs that overflow are turned into failures
// before they are stored as distances.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One direction of travel in the residual graph. Every arc is created together with a partner
// running the other way, and an arc with zero capacity stays in the list but is skipped by the
// searches.
struct ResidualCostArc {
  uint64_t to;
  // Position of the partner arc inside the adjacency list of `to`. It stays valid because lists
  // are only appended to while the graph is built and never reordered.
  uint64_t reverse;
  double capacity;
  // Cost per unit of flow. The partner holds the negated value, so undoing flow refunds what it
  // cost.
  double cost;
  // Position in the UUID-sorted edge list, not in the caller's input.
  uint64_t edge;
  // +1.0 when a push raises the edge's net source-to-target flow, -1.0 when it lowers it.
  double direction;
};

using CostResidual = std::vector<std::vector<ResidualCostArc>>;
using Link = std::pair<uint64_t, uint64_t>;  // (node, arc position)
using Path = std::vector<Link>;

// "minimum-cost maximum-flow {label} allocation failed".
AlgorithmError cost_flow_allocation_failed(std::string_view label) {
  return allocation_failed("minimum-cost maximum-flow " + std::string(label));
}

// Reserves before filling, so a failed reservation comes back as a labelled error and the assign
// finds its room already there.
template <typename T>
AlgoResult<std::vector<T>> cost_flow_filled(uint64_t count, const T& value,
                                            std::string_view label) {
  std::vector<T> buffer;
  if (!try_reserve(buffer, count)) return std::unexpected(cost_flow_allocation_failed(label));
  buffer.assign(static_cast<size_t>(count), value);
  return buffer;
}

template <typename T>
AlgoStatus cost_flow_reserve(std::vector<T>& buffer, uint64_t count, std::string_view label) {
  if (!try_reserve(buffer, count)) return std::unexpected(cost_flow_allocation_failed(label));
  return {};
}

// Appends with explicit growth, so running out of memory is reported as an error value. A full
// buffer asks for double its size with a floor of 4: an empty one requests 4, a full one of 4
// requests 8.
template <typename T>
AlgoStatus cost_flow_push(std::vector<T>& buffer, T value, std::string_view label) {
  if (buffer.size() == buffer.capacity() &&
      !try_reserve(buffer, std::max<uint64_t>(4, 2 * static_cast<uint64_t>(buffer.size())))) {
    return std::unexpected(cost_flow_allocation_failed(label));
  }
  buffer.push_back(std::move(value));
  return {};
}

// Requires from != to, which the caller ensures by dropping self-loops: with one shared list,
// r[to].size() would name the forward arc's own slot instead of its partner's. With 2 arcs at
// `from` and 5 at `to`, the forward arc lands at position 2 with reverse 5, and its partner at
// position 5 with reverse 2.
AlgoStatus add_residual_cost_arc_pair(CostResidual& r, uint64_t from, uint64_t to,
                                      double capacity, double cost, uint64_t edge,
                                      double direction) {
  const uint64_t at = r[from].size();
  KW_TRY(cost_flow_push(r[from], ResidualCostArc{to, r[to].size(), capacity, cost, edge, direction},
                        "adjacency arc"));
  return cost_flow_push(r[to], ResidualCostArc{from, at, 0.0, -cost, edge, -direction},
                        "adjacency reverse arc");
}

// Moves capacity from an arc to its partner, so their sum stays the same apart from rounding: 5
// and 0 become 2 and 3 after pushing 3. The amount must not exceed the arc's capacity, so callers
// pass the minimum along the whole path or cycle.
void push(CostResidual& r, uint64_t node, uint64_t arc, double amount) {
  auto& a = r[node][arc];
  a.capacity -= amount;
  r[a.to][a.reverse].capacity += amount;
}

// Adds two finite terms but fails when the sum, or a product passed in as a term, has become
// infinite or NaN, so no such value enters the running totals.
AlgoResult<double> checked_flow_sum(double a, double b, const char* message) {
  const double sum = a + b;
  if (!std::isfinite(sum)) return std::unexpected(failed(message));
  return sum;
}

// Negative zero compares equal to 0.0, so both zeros come out as plain 0.0 and every other value
// passes through.
double positive_zero(double x) { return x == 0.0 ? 0.0 : x; }

// Predecessors from `to` back to `from`; nullopt on a repeated node or a missing link.
AlgoResult<std::optional<Path>> walk_back(const std::vector<std::pair<uint64_t, uint64_t>>& parent,
                                          uint64_t from, uint64_t to, bool& repeated, bool tie) {
  // Cannot collide with a node index, since indexes stay below parent.size().
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  KW_ASSIGN_OR_RETURN(auto seen, cost_flow_filled<uint8_t>(
                                     parent.size(), 0, tie ? "tie-path membership" : "path membership"));
  Path path;
  // Tells the two empty results apart: true for a loop among predecessors, false when the chain
  // breaks off before reaching `from`.
  repeated = false;
  for (uint64_t v = to; v != from;) {
    // Bounds the walk to one visit per node; without it a loop in the predecessors would never
    // end.
    if (seen[v]) {
      repeated = true;
      return std::optional<Path>();
    }
    seen[v] = 1;
    if (parent[v].first == kNone) return std::optional<Path>();
    KW_TRY(cost_flow_push(path, parent[v], tie ? "tie-path state" : "path state"));
    v = parent[v].first;
  }
  // Links were gathered from the far end, so they are turned round to run in travel order. Equal
  // endpoints give an empty path rather than nullopt.
  std::reverse(path.begin(), path.end());
  return std::optional<Path>(std::move(path));
}

// Bellman-Ford search from s over arcs with capacity left; it copes with the negative costs that
// partner arcs carry. An empty optional means t cannot be reached, which is the normal end of the
// augmentation and not a failure.
AlgoResult<std::optional<Path>> find_cheapest_augmenting_path(
    const CostResidual& r, uint64_t s, uint64_t t, const AlgorithmExecutionContext& context) {
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  const uint64_t n = r.size();
  KW_ASSIGN_OR_RETURN(auto dist, cost_flow_filled<double>(n, kInf, "distance state"));
  KW_ASSIGN_OR_RETURN(auto parent, cost_flow_filled<Link>(n, Link{kNone, kNone}, "parent state"));
  dist[s] = 0.0;
  for (uint64_t round = 1;; ++round) {
    if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    // A cheapest path without repeated nodes has at most n - 1 arcs, so rounds 1 to n - 1 settle
    // all distances. With n = 4, an improvement still possible in round 4 proves a negative cycle.
    const bool check = round >= n;
    bool changed = false;
    for (uint64_t j = 0; j < n; ++j) {
      if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
      if (!std::isfinite(dist[j])) continue;
      for (uint64_t a = 0; a < r[j].size(); ++a) {
        const auto& arc = r[j][a];
        if (!(arc.capacity > 0.0)) continue;
        const double d = dist[j] + arc.cost;
        if (!std::isfinite(d)) return std::unexpected(failed("minimum-cost maximum-flow path cost is not finite"));
        // The strict comparison keeps the first predecessor found among equal costs, so arc order
        // decides ties. Accepting equal costs would also let zero-cost cycles rewrite predecessors
        // forever.
        if (!(d < dist[arc.to])) continue;
        if (check) {
          // An undirected edge with negative cost triggers this once reached: at cost -1, going
          // there and back costs -2.
          return std::unexpected(failed(
              "minimum-cost maximum flow is undefined because a reachable negative-cost residual cycle exists"));
        }
        dist[arc.to] = d;
        parent[arc.to] = {j, a};
        changed = true;
      }
    }
    if (check || !changed) break;
  }
  if (!std::isfinite(dist[t])) return std::optional<Path>();
  bool repeated = false;
  KW_ASSIGN_OR_RETURN(auto path, walk_back(parent, s, t, repeated, false));
  if (!path) {
    return std::unexpected(failed(repeated ? "minimum-cost maximum-flow predecessor cycle is undefined"
                                           : "minimum-cost maximum-flow path reconstruction failed"));
  }
  return path;
}

// Flow and cost bookkeeping that must change together with each push on the residual graph. Both
// vectors are indexed by sorted edge position. Flow is signed, so an undirected edge used from
// target to source holds a negative value.
struct FlowState {
  std::vector<double> flow;
  std::vector<double> edge_cost;
  double total_cost = 0.0;
};

// Takes edges in ascending UUID order and moves flow off each one onto later edges wherever that
// costs nothing. Say s->x has capacity 1, and edges 0 and 1 both run x->t with capacity 1 and cost
// 2. Augmentation picks edge 0. Here its partner arc t->x costs -2 and the way back over edge 1
// costs 2, so the cycle sums to 0, one unit moves, and the flows become 0 and 1 with the total
// cost still 2.
AlgoStatus settle_flow_ties(CostResidual& r, FlowState& state,
                            const AlgorithmExecutionContext& context) {
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  const uint64_t n = r.size();
  const uint64_t m = state.flow.size();
  for (uint64_t o = 0; o < m; ++o) {
    // Starts over after each push, because the changed capacities can open a cycle through an arc
    // that had none before.
    while (true) {
      if (auto st = context.checkpoint(); !st) return st;
      bool pushed = false;
      for (uint64_t v = 0; v < n && !pushed; ++v) {
        for (uint64_t ai = 0; ai < r[v].size() && !pushed; ++ai) {
          const auto& a = r[v][ai];
          // Looks for an arc v->u whose use lowers the net flow of edge o and which still has
          // capacity; a path from u back to v then closes the cycle.
          if (a.edge != o || !(a.direction < 0.0) || !(a.capacity > 0.0)) continue;
          const uint64_t u = a.to;
          KW_ASSIGN_OR_RETURN(auto dist, cost_flow_filled<double>(n, kInf, "tie-distance state"));
          KW_ASSIGN_OR_RETURN(auto parent, cost_flow_filled<Link>(n, Link{kNone, kNone},
                                                                     "tie-parent state"));
          dist[u] = 0.0;
          // No extra round tests for negative cycles here; a loop among the predecessors makes
          // walk_back return nothing, and that candidate is passed over.
          for (uint64_t round = 1; round < n; ++round) {
            if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
            bool changed = false;
            for (uint64_t j = 0; j < n; ++j) {
              if (!std::isfinite(dist[j])) continue;
              for (uint64_t b = 0; b < r[j].size(); ++b) {
                const auto& arc = r[j][b];
                // Restricting the way back to later edges leaves flows settled for earlier ones
                // untouched. It also bars the partner of the chosen arc, which would close a
                // zero-cost cycle that merely undoes itself.
                if (!(arc.capacity > 0.0) || arc.edge <= o) continue;
                const double d = dist[j] + arc.cost;
                if (!std::isfinite(d)) return std::unexpected(failed("minimum-cost maximum-flow tie cost is not finite"));
                if (d < dist[arc.to]) {
                  dist[arc.to] = d;
                  parent[arc.to] = {j, b};
                  changed = true;
                }
              }
            }
            if (!changed) break;
          }
          // No way back to v, so the next candidate arc is tried.
          if (!std::isfinite(dist[v])) continue;
          bool repeated = false;
          KW_ASSIGN_OR_RETURN(const auto path, walk_back(parent, u, v, repeated, true));
          if (!path) continue;
          double cycle = a.cost;
          for (const auto& [node, arc] : *path) {
            cycle += r[node][arc].cost;
            if (!std::isfinite(cycle)) {
              return std::unexpected(failed("minimum-cost maximum-flow tie cycle cost is not finite"));
            }
          }
          // The comparison is exact, with no tolerance. Costs -2 and 2 count as a tie, while -0.3
          // + 0.1 + 0.2 leaves a tiny remainder in binary floating point and does not.
          if (cycle != 0.0) continue;
          // The smallest capacity on the cycle limits the push, so at least one arc is used up by
          // it.
          double amount = a.capacity;
          for (const auto& [node, arc] : *path) amount = std::fmin(amount, r[node][arc].capacity);
          Path cycle_arcs;
          KW_TRY(cost_flow_reserve(cycle_arcs, path->size() + 1, "tie-path state"));
          // The opening arc joins the way back, so the loop below treats the whole cycle alike.
          // Flow in equals flow out at each node of a cycle, which is why the total flow needs no
          // update.
          cycle_arcs.emplace_back(v, ai);
          cycle_arcs.insert(cycle_arcs.end(), path->begin(), path->end());
          for (const auto& [node, arc] : cycle_arcs) {
            const ResidualCostArc taken = r[node][arc];
            push(r, node, arc, amount);
            auto f = checked_flow_sum(taken.direction * amount, state.flow[taken.edge],
                                      "minimum-cost maximum-flow tie accumulation is not finite");
            if (!f) return std::unexpected(std::move(f).error());
            state.flow[taken.edge] = *f;
            const double c = amount * taken.cost;
            auto ec = checked_flow_sum(state.edge_cost[taken.edge], c,
                                       "minimum-cost maximum-flow tie cost is not finite");
            if (!ec) return std::unexpected(std::move(ec).error());
            state.edge_cost[taken.edge] = *ec;
            auto tc = checked_flow_sum(state.total_cost, c,
                                       "minimum-cost maximum-flow total tie cost is not finite");
            if (!tc) return std::unexpected(std::move(tc).error());
            state.total_cost = *tc;
          }
          pushed = true;
        }
      }
      if (!pushed) break;
    }
  }
  return {};
}

}  // namespace

// Joins two projections of the same edges, one read for capacities and one for costs. Endpoints
// are taken from the capacity side, and any difference in the edge sets is a failure.
AlgoResult<std::vector<CostFlowEdge>> build_min_cost_flow_table(const AlgorithmProjection& capacities,
                                                                const AlgorithmProjection& costs) {
  auto capacity_edges = build_flow_projection(capacities);
  if (!capacity_edges) return std::unexpected(std::move(capacity_edges).error());
  auto cost_edges = build_flow_projection(costs);
  if (!cost_edges) return std::unexpected(std::move(cost_edges).error());
  if (capacity_edges->size() != cost_edges->size()) {
    return std::unexpected(failed("minimum-cost maximum-flow property projections disagree on selected edges"));
  }
  std::vector<CostFlowEdge> out;
  out.reserve(capacity_edges->size());
  // Both lists ascend by edge UUID, so equal UUID sets pair up position by position.
  for (size_t i = 0; i < capacity_edges->size(); ++i) {
    const auto& c = (*capacity_edges)[i];
    const auto& k = (*cost_edges)[i];
    // Equal sizes do not prove equal sets: edges {1, 2} against {1, 3} pass the size test and fail
    // here at the second position.
    if (c.edge_uuid != k.edge_uuid) {
      return std::unexpected(failed("minimum-cost maximum-flow property projections disagree on selected edges"));
    }
    // The projection stores its number in `capacity` whatever it means, so k.capacity is the cost.
    out.push_back({c.edge_uuid, c.source_uuid, c.target_uuid, c.capacity, k.capacity});
  }
  return out;
}

// Validates the input, builds the residual graph, augments until the target is cut off, then
// settles ties. Size limits are tested before any copy is made, so an oversized input fails ahead
// of its other errors. Nodes and edges are renumbered by UUID, which makes the result independent
// of the caller's ordering.
AlgoResult<MinCostFlowResult> minimum_cost_maximum_flow(const std::vector<UuidBytes>& node_uuids,
                                                        const std::vector<CostFlowEdge>& edges,
                                                        const UuidBytes& source,
                                                        const UuidBytes& target, bool directed,
                                                        const AlgorithmExecutionContext& context) {
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  uint64_t usable = 0;
  // Self-loops and zero-capacity edges never become arcs, so they do not count towards the edge
  // limit.
  for (const auto& e : edges) usable += (e.source_uuid != e.target_uuid && e.capacity != 0.0) ? 1 : 0;
  const auto& limits = context.limits();
  if (node_uuids.size() > limits.max_nodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(node_uuids.size(), limits.max_nodes));
  }
  // Each usable edge gives one arc pair when directed and two when undirected: 3 edges make 6 or
  // 12 arcs.
  const uint64_t arcs = usable * (directed ? 2 : 4);
  if (arcs > limits.max_edges) return std::unexpected(AlgorithmError::edge_limit_exceeded(arcs, limits.max_edges));
  if (source == target) return std::unexpected(failed("minimum-cost maximum flow requires distinct endpoints"));
  std::vector<UuidBytes> nodes;
  KW_TRY(cost_flow_reserve(nodes, node_uuids.size(), "node ordering"));
  nodes.assign(node_uuids.begin(), node_uuids.end());
  std::sort(nodes.begin(), nodes.end(), uuid_bytes_less);
  if (std::adjacent_find(nodes.begin(), nodes.end()) != nodes.end()) {
    return std::unexpected(failed("minimum-cost maximum-flow node UUIDs must be unique"));
  }
  // Binary search, valid only because `nodes` was sorted with the same comparison. The position
  // returned serves as the node's number from here on.
  const auto index_of = [&](const UuidBytes& uuid) -> std::optional<uint64_t> {
    const auto it = std::lower_bound(nodes.begin(), nodes.end(), uuid, uuid_bytes_less);
    if (it == nodes.end() || *it != uuid) return std::nullopt;
    return static_cast<uint64_t>(it - nodes.begin());
  };
  const auto s = index_of(source);
  if (!s) return std::unexpected(failed("minimum-cost maximum-flow source is outside node selection"));
  const auto t = index_of(target);
  if (!t) return std::unexpected(failed("minimum-cost maximum-flow target is outside node selection"));
  std::vector<CostFlowEdge> sorted;
  KW_TRY(cost_flow_reserve(sorted, edges.size(), "edge ordering"));
  sorted.assign(edges.begin(), edges.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const CostFlowEdge& a, const CostFlowEdge& b) {
    return uuid_bytes_less(a.edge_uuid, b.edge_uuid);
  });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1].edge_uuid == sorted[i].edge_uuid) {
      return std::unexpected(failed("minimum-cost maximum-flow edge UUIDs must be unique"));
    }
  }
  // Endpoint numbers, parallel to `sorted`.
  std::vector<std::pair<uint64_t, uint64_t>> ends;
  KW_TRY(cost_flow_reserve(ends, sorted.size(), "node index"));
  // Checks every edge, including those that will get no arcs, so a self-loop with an infinite cost
  // still fails the run.
  for (const auto& e : sorted) {
    if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    if (!std::isfinite(e.capacity) || e.capacity < 0.0) {
      return std::unexpected(failed("minimum-cost maximum flow requires finite nonnegative capacities"));
    }
    if (!std::isfinite(e.cost)) return std::unexpected(failed("minimum-cost maximum flow requires finite costs"));
    const auto a = index_of(e.source_uuid);
    const auto b = index_of(e.target_uuid);
    if (!a || !b) return std::unexpected(failed("minimum-cost maximum-flow edge endpoint is outside node selection"));
    ends.emplace_back(*a, *b);
  }
  // Arcs are created in one canonical order so every tie-break follows from it alone.
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t, double, double, double>> taken;
  // Counted in advance so that one reservation covers every entry added below.
  uint64_t taken_count = 0;
  for (uint64_t i = 0; i < sorted.size(); ++i) {
    if (ends[i].first == ends[i].second || sorted[i].capacity == 0.0) continue;
    const uint64_t add = directed ? 1 : 2;
    if (taken_count > UINT64_MAX - add) {
      return std::unexpected(failed("minimum-cost maximum-flow adjacency size overflow"));
    }
    taken_count += add;
  }
  KW_TRY(cost_flow_reserve(taken, taken_count, "canonical adjacency"));
  for (uint64_t i = 0; i < sorted.size(); ++i) {
    const auto [a, b] = ends[i];
    if (a == b || sorted[i].capacity == 0.0) continue;
    taken.emplace_back(a, b, i, -1.0, sorted[i].capacity, sorted[i].cost);
    // An undirected edge offers its full capacity both ways; the opposite entry has direction
    // -1.0, so its flow is subtracted from the net.
    if (!directed) taken.emplace_back(b, a, i, 1.0, sorted[i].capacity, sorted[i].cost);
  }
  // The fourth field is the negated direction, so +1.0 sorts before -1.0.
  std::sort(taken.begin(), taken.end(), [](const auto& x, const auto& y) {
    return std::tie(std::get<0>(x), std::get<1>(x), std::get<2>(x), std::get<3>(x)) <
           std::tie(std::get<0>(y), std::get<1>(y), std::get<2>(y), std::get<3>(y));
  });
  KW_ASSIGN_OR_RETURN(CostResidual residual,
                      cost_flow_filled(nodes.size(), std::vector<ResidualCostArc>{}, "adjacency index"));
  for (const auto& [from, to, edge, neg_direction, capacity, cost] : taken) {
    // Negating once more restores the real direction: -1.0 in the tuple becomes +1.0 on the arc.
    KW_TRY(add_residual_cost_arc_pair(residual, from, to, capacity, cost, edge, -neg_direction));
  }
  FlowState state;
  KW_ASSIGN_OR_RETURN(state.flow, cost_flow_filled<double>(sorted.size(), 0.0, "edge-flow state"));
  KW_ASSIGN_OR_RETURN(state.edge_cost,
                      cost_flow_filled<double>(sorted.size(), 0.0, "edge-cost state"));
  double total_flow = 0.0;
  // Each pass sends as much as the cheapest remaining path can carry, so capacities 4, 2 and 7
  // give z = 2. The loop ends when the search returns an empty optional.
  while (true) {
    auto path = find_cheapest_augmenting_path(residual, *s, *t, context);
    if (!path) return std::unexpected(std::move(path).error());
    if (!*path) break;
    if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
    double z = kInf;
    for (const auto& [node, arc] : **path) z = std::fmin(z, residual[node][arc].capacity);
    if (!std::isfinite(z) || !(z > 0.0)) {
      return std::unexpected(failed("minimum-cost maximum-flow augmentation is not finite"));
    }
    for (const auto& [node, arc] : **path) {
      const ResidualCostArc used = residual[node][arc];
      push(residual, node, arc, z);
      // A partner arc takes back earlier flow. If an edge of cost 3 carries 2 units at cost 6 and
      // z = 1 passes over its partner, its flow drops to 1 and its cost to 3.
      auto f = checked_flow_sum(state.flow[used.edge], used.direction * z,
                                "minimum-cost maximum-flow edge accumulation is not finite");
      if (!f) return std::unexpected(std::move(f).error());
      state.flow[used.edge] = *f;
      const double c = used.cost * z;
      auto tc = checked_flow_sum(state.total_cost, c, "minimum-cost maximum-flow cost is not finite");
      if (!tc) return std::unexpected(std::move(tc).error());
      state.total_cost = *tc;
      auto ec = checked_flow_sum(state.edge_cost[used.edge], c, "minimum-cost maximum-flow edge cost is not finite");
      if (!ec) return std::unexpected(std::move(ec).error());
      state.edge_cost[used.edge] = *ec;
    }
    auto total = checked_flow_sum(total_flow, z, "minimum-cost maximum-flow total is not finite");
    if (!total) return std::unexpected(std::move(total).error());
    total_flow = *total;
  }
  if (auto st = settle_flow_ties(residual, state, context); !st) return std::unexpected(std::move(st).error());
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  MinCostFlowResult result;
  KW_TRY(cost_flow_reserve(result.edge_flows, sorted.size(), "edge-flow result"));
  for (uint64_t i = 0; i < sorted.size(); ++i) {
    // One entry per input edge in ascending UUID order; edges that never had arcs appear with zero
    // flow and zero cost.
    result.edge_flows.push_back({sorted[i], positive_zero(state.flow[i]), positive_zero(state.edge_cost[i])});
  }
  result.total_flow = positive_zero(total_flow);
  result.total_cost = positive_zero(state.total_cost);
  return result;
}

// Produces either one row with the two totals or one row per edge, and `edges` selects the
// algorithm index along with the row shape. The row limit is tested before rows are reserved, so
// too large a result fails whole and is never cut short.
AlgoResult<AlgorithmOutput> build_min_cost_flow_output(const MinCostFlowResult& result,
                                                       const UuidBytes& source,
                                                       const UuidBytes& target, bool edges,
                                                       const AlgorithmExecutionContext& context) {
  const uint8_t index = edges ? 13 : 12;
  AlgorithmOutput output = empty_output(AlgorithmId{AlgorithmFamily::kPaths, index});
  const uint64_t limit = context.limits().max_output_rows;
  if (!edges) {
    if (limit < 1) return std::unexpected(AlgorithmError::output_row_limit_exceeded(1, limit));
    AlgorithmRow row;
    KW_TRY(cost_flow_reserve(row, 4, "scalar output values"));
    row.emplace_back(source);
    row.emplace_back(target);
    row.emplace_back(result.total_flow);
    row.emplace_back(result.total_cost);
    KW_TRY(cost_flow_reserve(output.rows, 1, "output rows"));
    output.rows.push_back(std::move(row));
    return output;
  }
  // An empty edge list passes even a limit of 0, while the single-row form needs a limit of at
  // least 1.
  if (result.edge_flows.size() > limit) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(result.edge_flows.size(), limit));
  }
  KW_TRY(cost_flow_reserve(output.rows, result.edge_flows.size(), "output rows"));
  for (const auto& r : result.edge_flows) {
    AlgorithmRow row;
    KW_TRY(cost_flow_reserve(row, 6, "edge output values"));
    row.emplace_back(r.edge.edge_uuid);
    row.emplace_back(r.edge.source_uuid);
    row.emplace_back(r.edge.target_uuid);
    row.emplace_back(r.flow);
    // The cost per unit comes first, then the cost of the flow actually carried.
    row.emplace_back(r.edge.cost);
    row.emplace_back(r.flow_cost);
    output.rows.push_back(std::move(row));
  }
  return output;
}

}  // namespace kw::algorithms
