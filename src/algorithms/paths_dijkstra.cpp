/*
 * Finds cheapest paths by best-first search over non-negative edge weights, for one source, for
 * all pairs, and for one target guided by a heuristic. The public functions check their input
 * first, because the search loops index by position and rely on finite, non-negative weights
 * without looking again. A search shares three structures: a PathStore holding node sequences, a
 * table with the best candidate per node, and a queue ordering what to expand next. An improvement
 * is written to the table and queued again, and the outdated queue entry is recognised and skipped
 * when it is popped. Ties in cost are broken by path and edge id, so the chosen path does not
 * depend on the order in which edges are listed.
 */
#include "algorithms/paths_dijkstra.h"

#include <cmath>
#include <queue>
#include <string>

#include "algorithms/result_order.h"

namespace kw::algorithms {

namespace {

AlgorithmError failed(std::string message) {
  return AlgorithmError::execution_failed(std::move(message));
}

// One way to reach a node, which is not stored here: it is the last node of `path` in the
// PathStore. Path handles mean something only together with the store that issued them.
struct Candidate {
  double cost = 0.0;
  uint32_t path = PathStore::kNone;
  uint64_t last_edge_id = 0;
};

struct QueueEntry {
  double estimate;
  Candidate candidate;
};

// Path order: cost (total order), then the node sequence, then the last edge id.
std::strong_ordering compare_candidates(const PathStore& store, const Candidate& a,
                                        const Candidate& b) {
  if (const auto c = compare_total_f64(a.cost, b.cost); c != 0) return c;
  if (a.path != b.path) {
    if (const auto c = store.compare(a.path, b.path); c != 0) return c;
  }
  // Decides between parallel edges: two edges 4 and 7 of equal weight from the same path give
  // equal costs and node sequences, and the candidate over edge 4 wins.
  return a.last_edge_id <=> b.last_edge_id;
}

// A min-queue in (estimate, path order); plain dijkstra queues its cost as the estimate.
class SearchQueue final {
 public:
  // The comparator keeps a pointer to the store and follows paths through it, so the store must
  // outlive the queue; the searches declare it first.
  explicit SearchQueue(const PathStore& store) : heap_(After{&store}) {}
  void push(QueueEntry entry) { heap_.push(entry); }
  bool empty() const { return heap_.empty(); }
  QueueEntry pop() {
    QueueEntry top = heap_.top();
    heap_.pop();
    return top;
  }

 private:
  struct After {
    const PathStore* store;
    bool operator()(const QueueEntry& a, const QueueEntry& b) const {
      // std::priority_queue puts its greatest element on top, so the comparison is reversed to
      // bring the smallest estimate out first.
      if (const auto c = compare_total_f64(a.estimate, b.estimate); c != 0) return c > 0;
      return compare_candidates(*store, a.candidate, b.candidate) > 0;
    }
  };
  std::priority_queue<QueueEntry, std::vector<QueueEntry>, After> heap_;
};

using BestTable = std::vector<std::optional<Candidate>>;

// An equal candidate does not replace, so a table entry changes only for a strictly better one and
// nothing is queued twice for the same result.
bool replaces(const PathStore& store, const BestTable& table, uint64_t node,
              const Candidate& candidate) {
  return !table[node] || compare_candidates(store, candidate, *table[node]) < 0;
}

// A cost above the node's best can never replace it: such a candidate is dropped before its
// path is stored.
bool costs_more(const BestTable& table, uint64_t node, double cost) {
  // Equal cost must pass, since the path order can still favour the new candidate and that can be
  // judged only once its path is stored.
  return table[node] && compare_total_f64(cost, table[node]->cost) > 0;
}

PathRecord record_of(const PathStore& store, const Candidate& c, uint64_t source, uint64_t node) {
  return PathRecord{store.materialize(c.path), source, node, c.cost};
}

// Called before each extend in the search loops, so a full store ends the run with an error before
// another path is added.
AlgoStatus store_room(const PathStore& store) {
  if (store.full()) return std::unexpected(failed("path candidate allocation exceeds available memory"));
  return {};
}

}  // namespace

AlgoStatus validate_dijkstra_weights(const AlgorithmProjection& projection, WorkMeter& meter,
                                     std::string_view message) {
  for (const auto& entry : projection.entries) {
    if (auto st = meter.charge(); !st) return st;
    // The finiteness test comes with the sign test because NaN compares false with 0.0 and would
    // pass the second alone. A weight of zero is accepted.
    if (!std::isfinite(entry.weight) || entry.weight < 0.0) {
      return std::unexpected(failed(std::string(message)));
    }
  }
  return {};
}

// Expects validated weights and positions inside the node selection; its callers see to both.
// Without a target it returns a record for each reached node in ascending position, the source
// included at cost 0. With a target it returns one record, or an empty list if the target was not
// reached.
AlgoResult<std::vector<PathRecord>> dijkstra_search(const AlgorithmProjection& projection,
                                                    uint64_t source, std::optional<uint64_t> target,
                                                    WorkMeter& meter) {
  PathStore store;
  BestTable table(projection.nodes.size());
  SearchQueue queue(store);
  const Candidate start{0.0, store.root(source), 0};
  table[source] = start;
  queue.push({start.cost, start});
  while (!queue.empty()) {
    const Candidate popped = queue.pop().candidate;
    const uint64_t node = store.last(popped.path);
    // Skips outdated entries: if a node was queued at cost 5 and then improved to 3, the table
    // holds 3 and the later pop of 5 no longer matches. The table entry exists for whatever is
    // popped, because it is written before each push.
    if (compare_candidates(store, popped, *table[node]) != 0) continue;
    // With non-negative weights nothing still queued can improve on a popped, current entry, so
    // the target's path is final here.
    if (target && node == *target) break;
    for (const auto& edge : projection.neighbours_at(node)) {
      if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
      const double cost = edge.weight + popped.cost;
      // With non-negative weights an edge back onto the popped path never beats the table
      // entry of its target, so the on-path test is needed only before reporting an overflow.
      if (!std::isfinite(cost)) {
        if (store.contains(popped.path, edge.target)) continue;
        return std::unexpected(failed("dijkstra accumulated cost is not finite"));
      }
      if (edge.target == node || costs_more(table, edge.target, cost)) continue;
      if (auto st = store_room(store); !st) return std::unexpected(std::move(st).error());
      const Candidate candidate{cost, store.extend(popped.path, edge.target), edge.edge_id};
      if (!replaces(store, table, edge.target, candidate)) continue;
      // The table must be updated along with the push, since the check at the pop compares the
      // two.
      table[edge.target] = candidate;
      queue.push({candidate.cost, candidate});
    }
  }
  std::vector<PathRecord> records;
  if (target) {
    if (table[*target]) records.push_back(record_of(store, *table[*target], source, *target));
    return records;
  }
  for (uint64_t p = 0; p < table.size(); ++p) {
    if (table[p]) records.push_back(record_of(store, *table[p], source, p));
  }
  return records;
}

AlgoResult<std::vector<PathRecord>> dijkstra_shortest_paths(
    const AlgorithmProjection& projection, uint64_t source, std::optional<uint64_t> target,
    const AlgorithmExecutionContext& context) {
  if (auto st = begin_algorithm_run(context); !st) return std::unexpected(std::move(st).error());
  WorkMeter meter(context);
  if (auto st = validate_dijkstra_weights(projection, meter,
                                          "dijkstra requires finite non-negative edge weights");
      !st) {
    return std::unexpected(std::move(st).error());
  }
  const uint64_t n = projection.nodes.size();
  if (source >= n) return std::unexpected(failed("dijkstra source is outside node selection"));
  if (target && *target >= n) {
    return std::unexpected(failed("dijkstra target is outside node selection"));
  }
  auto records = dijkstra_search(projection, source, target, meter);
  if (!records) return records;
  if (auto st = output_row_check(records->size(), context); !st) {
    return std::unexpected(std::move(st).error());
  }
  return records;
}

// Runs one search per source, so rows come out by source and then by target position. The meter,
// the row count and the cell count run across all sources, which makes the limits hold for the
// whole result.
AlgoResult<std::vector<PathRecord>> dijkstra_all_pairs_paths(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  if (auto st = begin_algorithm_run(context); !st) return std::unexpected(std::move(st).error());
  WorkMeter meter(context);
  if (auto st = validate_dijkstra_weights(projection, meter,
                                          "dijkstra requires finite non-negative edge weights");
      !st) {
    return std::unexpected(std::move(st).error());
  }
  std::vector<PathRecord> all;
  uint64_t cells = 0;
  for (uint64_t s = 0; s < projection.nodes.size(); ++s) {
    // Charged per source as well as per edge, so nodes without edges also count as work.
    if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
    auto records = dijkstra_search(projection, s, std::nullopt, meter);
    if (!records) return records;
    // Each search reports its own source at cost 0; that record is dropped before the rows are
    // counted.
    std::erase_if(*records, [s](const PathRecord& r) { return r.target == s; });
    if (auto st = output_row_check(all.size() + records->size(), context); !st) {
      return std::unexpected(std::move(st).error());
    }
    for (auto& record : *records) {
      if (auto st = charge_path_cells(cells, record.path.size()); !st) {
        return std::unexpected(std::move(st).error());
      }
      all.push_back(std::move(record));
    }
  }
  return all;
}

// Orders the queue by cost plus heuristic: cost 3 with heuristic 2 is expanded before cost 1 with
// heuristic 6. Without a heuristic all values are 0 and the order is that of plain dijkstra. The
// first current entry popped for the target is returned, which is a cheapest path provided the
// heuristic never exceeds the true remaining cost. An unreached target gives an empty optional,
// not an error.
AlgoResult<std::optional<PathRecord>> astar_shortest_path(
    const AlgorithmProjection& projection, uint64_t source, uint64_t target,
    const std::optional<HeuristicValues>& heuristic, const AlgorithmExecutionContext& context) {
  if (auto st = begin_algorithm_run(context); !st) return std::unexpected(std::move(st).error());
  WorkMeter meter(context);
  const uint64_t n = projection.nodes.size();
  if (source >= n) return std::unexpected(failed("astar source is outside node selection"));
  if (target >= n) return std::unexpected(failed("astar target is outside node selection"));
  std::vector<double> h(n, 0.0);
  if (heuristic) {
    if (heuristic->empty()) return std::unexpected(failed("astar heuristic is missing a selected node"));
    for (uint64_t p = 0; p < n; ++p) {
      if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
      const auto it = heuristic->find(p);
      if (it == heuristic->end()) {
        return std::unexpected(failed("astar heuristic is missing a selected node"));
      }
      if (!std::isfinite(it->second) || it->second < 0.0) {
        return std::unexpected(failed("astar heuristic values must be finite and non-negative"));
      }
      h[p] = it->second;
    }
    if (h[target] != 0.0) return std::unexpected(failed("astar target heuristic must be zero"));
  }
  if (auto st = validate_dijkstra_weights(projection, meter,
                                          "astar requires finite non-negative edge weights");
      !st) {
    return std::unexpected(std::move(st).error());
  }
  PathStore store;
  BestTable table(n);
  SearchQueue queue(store);
  const Candidate start{0.0, store.root(source), 0};
  table[source] = start;
  queue.push({h[source], start});
  while (!queue.empty()) {
    const Candidate popped = queue.pop().candidate;
    const uint64_t node = store.last(popped.path);
    // Costs are compared here, not estimates. A node expanded earlier is expanded again if a
    // cheaper candidate for it was found since.
    if (compare_candidates(store, popped, *table[node]) != 0) continue;
    if (node == target) {
      if (auto st = output_row_check(1, context); !st) return std::unexpected(std::move(st).error());
      return record_of(store, popped, source, target);
    }
    for (const auto& edge : projection.neighbours_at(node)) {
      if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
      const double cost = popped.cost + edge.weight;
      const double estimate = h[edge.target] + cost;
      // As in dijkstra: an edge back onto the path never replaces, so the on-path test only
      // guards the overflow reports.
      if (!std::isfinite(cost) || !std::isfinite(estimate)) {
        if (store.contains(popped.path, edge.target)) continue;
        return std::unexpected(failed(!std::isfinite(cost) ? "astar accumulated cost is not finite"
                                                           : "astar estimated cost is not finite"));
      }
      // The table is judged by cost alone: the heuristic is the same for every path to one node,
      // so it cannot change which is better.
      if (edge.target == node || costs_more(table, edge.target, cost)) continue;
      if (auto st = store_room(store); !st) return std::unexpected(std::move(st).error());
      const Candidate candidate{cost, store.extend(popped.path, edge.target), edge.edge_id};
      if (!replaces(store, table, edge.target, candidate)) continue;
      table[edge.target] = candidate;
      queue.push({estimate, candidate});
    }
  }
  return std::optional<PathRecord>();
}

}  // namespace kw::algorithms
