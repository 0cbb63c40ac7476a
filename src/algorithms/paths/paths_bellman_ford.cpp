/*
 * Computes cheapest paths without repeated nodes from one source, negative weights allowed, by
 * relaxing the edges in repeated passes. A table keeps the best entry found for each reached node,
 * with its path held in a shared PathStore from which the records are built at the end. A separate
 * sweep after the passes rejects graphs with a reachable negative cycle.
 */
#include "algorithms/paths/paths_bellman_ford.h"

#include <cmath>
#include <string>

#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

struct Entry {
  double cost = 0.0;
  uint32_t path = PathStore::kNone;
  uint64_t last_edge_id = 0;
};

// Orders by cost, then path, then last edge id, which settles parallel edges: of two with equal
// weight and ids 7 and 9, the entry through 7 wins.
std::strong_ordering compare_entries(const PathStore& store, const Entry& a, const Entry& b) {
  if (const auto c = compare_total_f64(a.cost, b.cost); c != 0) return c;
  if (a.path != b.path) {
    if (const auto c = store.compare(a.path, b.path); c != 0) return c;
  }
  return a.last_edge_id <=> b.last_edge_id;
}

}  // namespace

AlgoResult<std::vector<PathRecord>> bellman_ford_shortest_paths(
    const AlgorithmProjection& projection, uint64_t source, std::optional<uint64_t> target,
    const AlgorithmExecutionContext& context) {
  if (auto st = begin_algorithm_run(context); !st) return std::unexpected(std::move(st).error());
  const uint64_t n = projection.nodes.size();
  if (source >= n) return std::unexpected(failed("bellman_ford source is outside node selection"));
  if (target && *target >= n) {
    return std::unexpected(failed("bellman_ford target is outside node selection"));
  }
  WorkMeter meter(context);
  for (const auto& edge : projection.entries) {
    if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
    if (!std::isfinite(edge.weight)) {
      return std::unexpected(failed("bellman_ford requires finite edge weights"));
    }
  }
  PathStore store;
  // An empty slot means that the node has not been reached.
  std::vector<std::optional<Entry>> table(n);
  table[source] = Entry{0.0, store.root(source), 0};
  if (n >= 2) {
    // A path without repeated nodes has at most n - 1 edges, which bounds the passes.
    for (uint64_t pass = 0; pass < n - 1; ++pass) {
      if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
      bool changed = false;
      for (uint64_t node = 0; node < n; ++node) {
        if (!table[node]) continue;
        const Entry from = *table[node];
        for (const auto& edge : projection.neighbours_at(node)) {
          if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
          // Skipping nodes already on the path keeps a negative cycle from lowering costs round
          // after round; the sweep below detects it instead.
          if (store.contains(from.path, edge.target)) continue;
          const double cost = edge.weight + from.cost;
          if (!std::isfinite(cost)) {
            return std::unexpected(failed("bellman_ford accumulated cost is not finite"));
          }
          if (store.full()) {
            return std::unexpected(failed("path candidate allocation exceeds available memory"));
          }
          // The path is extended before the comparison because the tie-break needs it. An equal
          // candidate does not replace the slot, so a pass without improvement ends the loop.
          const Entry candidate{cost, store.extend(from.path, edge.target), edge.edge_id};
          auto& slot = table[edge.target];
          if (slot && compare_entries(store, candidate, *slot) >= 0) continue;
          slot = candidate;
          changed = true;
        }
      }
      if (!changed) break;
    }
  }
  // An edge that could still lower a cost reveals a negative cycle. With A to B at 1 and B to A at
  // -2, B costs 1 and the way back gives -1, below A's 0. This applies even if the cycle is off
  // the route to the target.
  for (uint64_t node = 0; node < n; ++node) {
    if (!table[node]) continue;
    for (const auto& edge : projection.neighbours_at(node)) {
      if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
      const double value = table[node]->cost + edge.weight;
      if (!std::isfinite(value)) {
        return std::unexpected(failed("bellman_ford accumulated cost is not finite"));
      }
      if (table[edge.target] && compare_total_f64(value, table[edge.target]->cost) < 0) {
        return std::unexpected(
            failed("bellman_ford found a negative cycle reachable from the source"));
      }
    }
  }
  std::vector<PathRecord> records;
  for (uint64_t node = 0; node < n; ++node) {
    // An unreached target gives an empty result, not an error.
    if (!table[node] || (target && node != *target)) continue;
    records.push_back({store.materialize(table[node]->path), source, node, table[node]->cost});
  }
  if (auto st = output_row_check(records.size(), context); !st) {
    return std::unexpected(std::move(st).error());
  }
  return records;
}

}  // namespace kw::algorithms
