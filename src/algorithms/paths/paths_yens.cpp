/*
 * Lists up to k simple paths between two nodes, smallest first in the order of compare_hops, with
 * Yen's algorithm. yens_k_shortest_paths finds the first path by a search over whole paths, then
 * in each round lets yens_spur_candidates branch off the last accepted path and moves the smallest
 * pooled branch into the result. The pool lives through all rounds, so a branch found early still
 * competes later. One WorkMeter is shared by the searches and scans, and a refused charge ends the
 * run with its error.
 */
#include <cmath>
#include <map>
#include <queue>
#include <set>
#include <string>

#include "algorithms/paths/paths_hop_search.h"

namespace kw::algorithms {

namespace {

using Pool = std::map<std::vector<uint64_t>, HopCandidate>;

// The smallest simple path in hop order from `start` to `target` avoiding the removed nodes and
// hops; a best-first search over whole paths.
AlgoResult<std::optional<HopCandidate>> yens_shortest_simple_path(
    const AlgorithmProjection& projection, uint64_t start, uint64_t target,
    const std::set<uint64_t>& removed_nodes, const std::set<std::pair<uint64_t, uint64_t>>& removed_hops,
    WorkMeter& meter) {
  if (removed_nodes.contains(start) || removed_nodes.contains(target)) {
    return std::optional<HopCandidate>();
  }
  // priority_queue keeps its largest element on top, so the comparison is turned round to make the
  // smallest candidate come out first.
  const auto later = [](const HopCandidate& a, const HopCandidate& b) { return compare_hops(a, b) > 0; };
  std::priority_queue<HopCandidate, std::vector<HopCandidate>, decltype(later)> heap(later);
  heap.push(HopCandidate{{start}, 0.0, {}});
  while (!heap.empty()) {
    HopCandidate entry = heap.top();
    heap.pop();
    if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
    const uint64_t last = entry.path.back();
    if (last == target) return std::optional<HopCandidate>(std::move(entry));
    for (const auto& edge : projection.neighbours_at(last)) {
      if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
      // Rejecting nodes already on the path keeps it simple. The removed hops that
      // yens_spur_candidates passes all leave the start node, and a simple path never returns
      // there, so they only restrict the first hop.
      if (removed_nodes.contains(edge.target) || removed_hops.contains({last, edge.target}) ||
          std::ranges::find(entry.path, edge.target) != entry.path.end()) {
        continue;
      }
      const double cost = entry.cost + edge.weight;
      // Finite weights can still add up to infinity, and the run then fails rather than rank a
      // path by a meaningless cost.
      if (!std::isfinite(cost)) return std::unexpected(failed("yens accumulated cost is not finite"));
      HopCandidate next{entry.path, cost, entry.edge_ids};
      next.path.push_back(edge.target);
      next.edge_ids.push_back(edge.edge_id);
      heap.push(std::move(next));
    }
  }
  return std::optional<HopCandidate>();
}

// For each position j but the last, keeps the nodes before j, treats node j as the spur and
// searches a new way from there to the target. With A-B-C-D accepted and j = 1, A is removed, hop
// B-C is barred, and a spur path B-E-D gives the candidate A-B-E-D.
AlgoStatus yens_spur_candidates(const AlgorithmProjection& projection, uint64_t target,
                                const HopCandidate& last, const std::vector<HopCandidate>& accepted,
                                Pool& pool, WorkMeter& meter) {
  const size_t n = last.path.size();
  if (n == 1) return {};
  double root_cost = 0.0;
  for (size_t j = 0; j + 1 < n; ++j) {
    if (auto st = meter.charge(); !st) return st;
    const uint64_t spur = last.path[j];
    const std::set<uint64_t> removed_nodes(last.path.begin(), last.path.begin() + static_cast<int64_t>(j));
    std::set<std::pair<uint64_t, uint64_t>> removed_hops;
    for (const auto& q : accepted) {
      if (auto st = meter.charge(); !st) return st;
      // Each accepted path that shares the first j + 1 nodes loses its next hop, so the search
      // can't find that path again. Since last is itself accepted, its own hop is barred too. Hops
      // are barred as node pairs, so parallel edges between the same two nodes don't count as a
      // new path.
      if (q.path.size() > j + 1 &&
          std::equal(q.path.begin(), q.path.begin() + static_cast<int64_t>(j + 1), last.path.begin())) {
        removed_hops.emplace(q.path[j], q.path[j + 1]);
      }
    }
    auto spur_path = yens_shortest_simple_path(projection, spur, target, removed_nodes, removed_hops, meter);
    if (!spur_path) return std::unexpected(std::move(spur_path).error());
    // Finding no spur path is not an error, and the loop must still reach the root cost update
    // below.
    if (*spur_path) {
      const HopCandidate& s = **spur_path;
      const double total = s.cost + root_cost;
      if (!std::isfinite(total)) return std::unexpected(failed("yens accumulated cost is not finite"));
      HopCandidate candidate{{last.path.begin(), last.path.begin() + static_cast<int64_t>(j)}, total,
                             {last.edge_ids.begin(), last.edge_ids.begin() + static_cast<int64_t>(j)}};
      // The kept prefix stops before the spur node because the spur path starts with it; otherwise
      // the node would appear twice.
      candidate.path.insert(candidate.path.end(), s.path.begin(), s.path.end());
      candidate.edge_ids.insert(candidate.edge_ids.end(), s.edge_ids.begin(), s.edge_ids.end());
      bool known = false;
      for (const auto& q : accepted) {
        if (auto st = meter.charge(); !st) return st;
        known = known || q.path == candidate.path;
      }
      if (!known) {
        const auto it = pool.find(candidate.path);
        if (it == pool.end()) {
          pool.emplace(candidate.path, std::move(candidate));
        } else if (compare_hops(candidate, it->second) < 0) {
          it->second = std::move(candidate);
        }
      }
    }
    const ProjectedEdge* hop = nullptr;
    for (const auto& edge : projection.neighbours_at(spur)) {
      if (edge.edge_id == last.edge_ids[j] && edge.target == last.path[j + 1]) {
        hop = &edge;
        break;
      }
    }
    if (hop == nullptr) return std::unexpected(failed("yens accepted path references a missing edge"));
    // Added only after position j has been handled, so root_cost covers just the hops before the
    // spur. With hop weights 1, 2 and 4 it is 0, 1 and 3 at j = 0, 1 and 2.
    root_cost += hop->weight;
    if (!std::isfinite(root_cost)) return std::unexpected(failed("yens accumulated cost is not finite"));
  }
  return {};
}

}  // namespace

AlgoResult<std::vector<HopCandidate>> yens_k_shortest_paths(const AlgorithmProjection& projection,
                                                            uint64_t source, uint64_t target,
                                                            uint64_t k,
                                                            const AlgorithmExecutionContext& context) {
  if (auto st = begin_algorithm_run(context); !st) return std::unexpected(std::move(st).error());
  if (k == 0) return std::unexpected(failed("yens k must be at least 1"));
  const uint64_t n = projection.nodes.size();
  if (source >= n) return std::unexpected(failed("yens source is outside node selection"));
  if (target >= n) return std::unexpected(failed("yens target is outside node selection"));
  WorkMeter meter(context);
  for (const auto& edge : projection.entries) {
    if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
    // Best-first order relies on this: with a negative weight, a longer path could become cheaper
    // than one already taken from the heap.
    if (!std::isfinite(edge.weight) || edge.weight < 0.0) {
      return std::unexpected(failed("yens requires finite non-negative edge weights"));
    }
  }
  const uint64_t row_limit = context.limits().max_output_rows;
  if (source == target) {
    if (auto st = output_row_check(1, context); !st) return std::unexpected(std::move(st).error());
    // A node reaches itself by one path without hops, whatever k is.
    return std::vector<HopCandidate>{HopCandidate{{source}, 0.0, {}}};
  }
  auto first = yens_shortest_simple_path(projection, source, target, {}, {}, meter);
  if (!first) return std::unexpected(std::move(first).error());
  if (!*first) return std::vector<HopCandidate>();
  if (auto st = output_row_check(1, context); !st) return std::unexpected(std::move(st).error());
  std::vector<HopCandidate> accepted = {std::move(**first)};
  Pool pool;
  while (accepted.size() < k) {
    const HopCandidate last = accepted.back();
    if (auto st = yens_spur_candidates(projection, target, last, accepted, pool, meter); !st) {
      return std::unexpected(std::move(st).error());
    }
    auto best = pool.end();
    // The pool is ordered by node sequence, not by cost, so the smallest candidate has to be found
    // by a full scan.
    for (auto it = pool.begin(); it != pool.end(); ++it) {
      if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
      if (best == pool.end() || compare_hops(it->second, best->second) < 0) best = it;
    }
    // An empty pool means there are no more paths, and the caller gets fewer than k without an
    // error.
    if (best == pool.end()) break;
    // Tested only once a further path is in hand. With a limit of 3 and k = 5, a graph with
    // exactly three paths succeeds, while a fourth one fails the run.
    if (accepted.size() >= row_limit) {
      return std::unexpected(AlgorithmError::output_row_limit_exceeded(accepted.size() + 1, row_limit));
    }
    accepted.push_back(std::move(best->second));
    pool.erase(best);
  }
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  return accepted;
}

}  // namespace kw::algorithms
