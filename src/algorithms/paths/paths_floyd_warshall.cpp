/*
 * Holds two computations over all pairs of nodes: cheapest paths by Floyd-Warshall, and
 * reachability by a breadth-first search from each node. The first keeps a whole candidate (nodes,
 * cost, edge ids) in each cell of an n by n table and lets the candidate ordering choose between
 * rivals, so equal costs are settled by path and then by edge ids. The second works on positions
 * but emits its pairs in UUID order. Both check the number of result rows against the context
 * before adding them.
 */
#include <cmath>
#include <string>

#include "algorithms/paths/paths_hop_search.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

template <typename T>
std::strong_ordering compare_lists(const std::vector<T>& a, const std::vector<T>& b) {
  return compare_sequence<T>(std::span<const T>(a), std::span<const T>(b),
                             [](const T& x, const T& y) { return x <=> y; });
}

}  // namespace

// The edge ids decide between parallel edges: two edges of cost 2 from 0 to 1 share the path {0,
// 1}, and the lower id wins.
std::strong_ordering compare_hops(const HopCandidate& a, const HopCandidate& b) {
  if (const auto c = compare_total_f64(a.cost, b.cost); c != 0) return c;
  if (const auto c = compare_lists(a.path, b.path); c != 0) return c;
  return compare_lists(a.edge_ids, b.edge_ids);
}

AlgoResult<std::vector<PathRecord>> floyd_warshall_all_pairs(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  if (auto st = begin_algorithm_run(context); !st) return std::unexpected(std::move(st).error());
  WorkMeter meter(context);
  const uint64_t n = projection.nodes.size();
  // An empty cell means no path found so far. Cell (i, j) sits at i * n + j, so with n = 3 the
  // pair (1, 2) is slot 5.
  std::vector<std::optional<HopCandidate>> table(n * n);
  const auto at = [&](uint64_t i, uint64_t j) -> std::optional<HopCandidate>& { return table[i * n + j]; };
  // Replaces a cell just for a strictly smaller candidate; on a tie the stored one stays and the
  // new one is not moved from.
  const auto offer = [&](uint64_t i, uint64_t j, HopCandidate&& candidate) {
    auto& slot = at(i, j);
    if (!slot || compare_hops(candidate, *slot) < 0) slot = std::move(candidate);
  };
  // Each diagonal cell starts as the node alone at cost 0, so a cost below zero there means a
  // closed walk with negative total.
  const auto negative_diagonal = [&]() -> AlgoStatus {
    for (uint64_t v = 0; v < n; ++v) {
      if (at(v, v) && at(v, v)->cost < 0.0) {
        return std::unexpected(failed("floyd_warshall found a negative cycle in the selected graph"));
      }
    }
    return {};
  };
  for (uint64_t v = 0; v < n; ++v) {
    at(v, v) = HopCandidate{{v}, 0.0, {}};
    for (const auto& edge : projection.neighbours_at(v)) {
      if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
      if (!std::isfinite(edge.weight)) return std::unexpected(failed("floyd_warshall requires finite edge weights"));
      // Self loops are offered to the diagonal too: one of weight -1 replaces the zero-cost start
      // and is caught by the check after this loop, while one of weight 3 loses.
      offer(v, edge.target, HopCandidate{{v, edge.target}, edge.weight, {edge.edge_id}});
    }
  }
  if (auto st = negative_diagonal(); !st) return std::unexpected(std::move(st).error());
  // Holds the stamp of the last candidate that visited each node. Raising the stamp makes old
  // marks stale, so nothing is cleared between candidates.
  std::vector<uint64_t> seen(n, UINT64_MAX);
  uint64_t stamp = 0;
  for (uint64_t k = 0; k < n; ++k) {
    if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
    for (uint64_t i = 0; i < n; ++i) {
      if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
      if (!at(i, k)) continue;
      for (uint64_t j = 0; j < n; ++j) {
        if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
        if (!at(k, j) || !at(i, k)) continue;
        const HopCandidate& left = *at(i, k);
        const HopCandidate& right = *at(k, j);
        const double cost = right.cost + left.cost;
        if (!std::isfinite(cost)) return std::unexpected(failed("floyd_warshall accumulated cost is not finite"));
        HopCandidate candidate{left.path, cost, left.edge_ids};
        // The first node of the right half is k, which already ends the left half, so it is
        // skipped: {0, 2} and {2, 1} join to {0, 2, 1}. Edge ids have no such overlap and are
        // appended whole.
        candidate.path.insert(candidate.path.end(), right.path.begin() + 1, right.path.end());
        candidate.edge_ids.insert(candidate.edge_ids.end(), right.edge_ids.begin(), right.edge_ids.end());
        // Off the diagonal a path that repeats a node is dropped: {0, 2, 1} joined with {1, 2, 3}
        // visits 2 twice. A closed walk repeats its start by nature and has to pass, or the
        // negative-cycle check would miss it.
        if (i != j) {
          ++stamp;
          bool repeated = false;
          for (const uint64_t node : candidate.path) {
            if (seen[node] == stamp) {
              repeated = true;
              break;
            }
            seen[node] = stamp;
          }
          if (repeated) continue;
        }
        offer(i, j, std::move(candidate));
      }
    }
    // Checked after each k, so no later round builds on a negative closed walk.
    if (auto st = negative_diagonal(); !st) return std::unexpected(std::move(st).error());
  }
  uint64_t pairs = 0;
  for (uint64_t s = 0; s < n; ++s) {
    for (uint64_t t = 0; t < n; ++t) pairs += (s != t && at(s, t)) ? 1 : 0;
  }
  if (auto st = output_row_check(pairs, context); !st) return std::unexpected(std::move(st).error());
  std::vector<PathRecord> records;
  records.reserve(pairs);
  uint64_t cells = 0;
  for (uint64_t s = 0; s < n; ++s) {
    for (uint64_t t = 0; t < n; ++t) {
      if (s == t || !at(s, t)) continue;
      if (auto st = charge_path_cells(cells, at(s, t)->path.size()); !st) {
        return std::unexpected(std::move(st).error());
      }
      records.push_back({std::move(at(s, t)->path), s, t, at(s, t)->cost});
    }
  }
  return records;
}

// The start is queued but not marked as reached, so (s, s) appears just when a walk leads back to
// s. With edges 0 to 1 and 1 to 0, the search from 0 reaches 1 and then 0.
AlgoResult<std::vector<std::pair<uint64_t, uint64_t>>> compute_transitive_closure(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  const auto cancelled = [] { return std::unexpected(AlgorithmError::cancelled()); };
  if (context.is_cancelled()) return cancelled();
  const uint64_t n = projection.nodes.size();
  if (projection.node_uuids.size() < n) {
    return std::unexpected(failed("transitive_closure source has no UUID identity"));
  }
  const auto key_less = [&](uint64_t a, uint64_t b) {
    const auto c = compare_uuid(projection.node_uuids[a], projection.node_uuids[b]);
    // Equal UUIDs fall back to position, so distinct nodes never compare equal and the order is
    // fixed.
    return c != 0 ? c < 0 : a < b;
  };
  std::vector<uint64_t> sources(n);
  for (uint64_t p = 0; p < n; ++p) sources[p] = p;
  std::stable_sort(sources.begin(), sources.end(), key_less);
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  // Stores the last source that reached each node. Each source is searched once, so marks from
  // earlier searches never match and need no reset.
  std::vector<uint64_t> reached_at(n, UINT64_MAX);
  std::vector<uint64_t> queue;
  std::vector<uint64_t> reached;
  uint64_t steps = 0;
  for (const uint64_t s : sources) {
    if (context.is_cancelled()) return cancelled();
    queue.assign(1, s);
    reached.clear();
    for (size_t head = 0; head < queue.size(); ++head) {
      for (const auto& edge : projection.neighbours_at(queue[head])) {
        // The counter runs on across sources, giving a checkpoint at the first edge and then at
        // each 4096th.
        if (steps % 4096 == 0) {
          if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
        }
        if (steps != UINT64_MAX) ++steps;
        if (reached_at[edge.target] == s) continue;
        reached_at[edge.target] = s;
        reached.push_back(edge.target);
        queue.push_back(edge.target);
      }
    }
    std::sort(reached.begin(), reached.end(), key_less);
    if (auto st = output_row_check(pairs.size() + reached.size(), context); !st) {
      return std::unexpected(std::move(st).error());
    }
    for (const uint64_t t : reached) pairs.emplace_back(s, t);
  }
  return pairs;
}

}  // namespace kw::algorithms
