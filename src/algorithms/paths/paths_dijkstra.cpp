#include "algorithms/paths/paths_dijkstra.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <string>

#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

struct DijkstraCandidate {
  double cost = 0.0;
  uint32_t path = PathStore::kNone;
  uint64_t last_edge_id = 0;
};

struct QueueEntry {
  double estimate;
  DijkstraCandidate candidate;
};

// Path order: cost (total order), then the node sequence, then the last edge id.
std::strong_ordering compare_candidates(const PathStore& store, const DijkstraCandidate& a,
                                        const DijkstraCandidate& b) {
  if (const auto c = compare_total_f64(a.cost, b.cost); c != 0) return c;
  if (a.path != b.path) {
    if (const auto c = store.compare(a.path, b.path); c != 0) return c;
  }
  return a.last_edge_id <=> b.last_edge_id;
}

// A min-queue in (estimate, path order); plain dijkstra queues its cost as the estimate.
class SearchQueue final {
 public:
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
      if (const auto c = compare_total_f64(a.estimate, b.estimate); c != 0) return c > 0;
      return compare_candidates(*store, a.candidate, b.candidate) > 0;
    }
  };
  std::priority_queue<QueueEntry, std::vector<QueueEntry>, After> heap_;
};

using DijkstraBestTable = std::vector<std::optional<DijkstraCandidate>>;

bool replaces(const PathStore& store, const DijkstraBestTable& table, uint64_t node,
              const DijkstraCandidate& candidate) {
  return !table[node] || compare_candidates(store, candidate, *table[node]) < 0;
}

// A cost above the node's best can never replace it: such a candidate is dropped before its
// path is stored.
bool costs_more(const DijkstraBestTable& table, uint64_t node, double cost) {
  return table[node] && compare_total_f64(cost, table[node]->cost) > 0;
}

PathRecord record_of(const PathStore& store, const DijkstraCandidate& c, uint64_t source,
                     uint64_t node) {
  return PathRecord{store.materialize(c.path), source, node, c.cost};
}

AlgoStatus store_room(const PathStore& store) {
  if (store.full()) return std::unexpected(failed("path candidate allocation exceeds available memory"));
  return {};
}

// True when every relaxation strictly raises the cost: all weights positive, and the smallest
// one too large to vanish when added to the largest cost a simple path can reach. Then no
// candidate ever ties or undercuts the cost of the node it extends, so a node's entry is final
// once the smallest queued cost reaches it, and the order among queued nodes of one cost
// changes neither the table nor which edges are examined (see fast_dijkstra_search).
class IncreaseTest final {
 public:
  void add(double weight) {
    smallest_ = std::min(smallest_, weight);
    sum_ += weight;
  }
  bool holds(const AlgorithmProjection& projection) const {
    if (projection.nodes.size() >= UINT32_MAX) return false;
    if (projection.entries.empty()) return true;
    return smallest_ > 0.0 && std::isfinite(sum_) && smallest_ > std::ldexp(sum_, -40);
  }

 private:
  double smallest_ = std::numeric_limits<double>::infinity();
  double sum_ = 0.0;
};

bool weights_strictly_increase(const AlgorithmProjection& projection) {
  IncreaseTest test;
  for (const auto& entry : projection.entries) test.add(entry.weight);
  return test.holds(projection);
}

// The weight check, which also tells whether weights_strictly_increase holds: one pass.
AlgoResult<bool> check_weights(const AlgorithmProjection& projection, WorkMeter& meter,
                               std::string_view message) {
  IncreaseTest test;
  for (const auto& entry : projection.entries) {
    if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
    if (!std::isfinite(entry.weight) || entry.weight < 0.0) {
      return std::unexpected(failed(std::string(message)));
    }
    test.add(entry.weight);
  }
  return test.holds(projection);
}

// A min-queue of nodes by (cost, position) whose entries are lowered in place.
class NodeQueue final {
 public:
  explicit NodeQueue(uint64_t n) : where_(n, kAbsent) {}
  bool empty() const { return items_.empty(); }
  void set(uint32_t node, double cost) {
    uint32_t at = where_[node];
    if (at == kAbsent) {
      at = static_cast<uint32_t>(items_.size());
      items_.push_back({cost, node});
    } else {
      items_[at].cost = cost;
    }
    up(at);
  }
  uint32_t pop() {
    const uint32_t top = items_.front().node;
    where_[top] = kAbsent;
    const Item last = items_.back();
    items_.pop_back();
    if (!items_.empty()) {
      items_.front() = last;
      where_[last.node] = 0;
      down(0);
    }
    return top;
  }

 private:
  static constexpr uint32_t kAbsent = UINT32_MAX;
  struct Item {
    double cost;
    uint32_t node;
  };
  static bool before(const Item& a, const Item& b) {
    return a.cost < b.cost || (a.cost == b.cost && a.node < b.node);
  }
  void up(uint32_t at) {
    const Item item = items_[at];
    while (at > 0) {
      const uint32_t parent = (at - 1) / 4;
      if (!before(item, items_[parent])) break;
      items_[at] = items_[parent];
      where_[items_[at].node] = at;
      at = parent;
    }
    items_[at] = item;
    where_[item.node] = at;
  }
  void down(uint32_t at) {
    const Item item = items_[at];
    const size_t size = items_.size();
    while (true) {
      const size_t first = size_t{at} * 4 + 1;
      if (first >= size) break;
      size_t best = first;
      const size_t end = std::min(first + 4, size);
      for (size_t c = first + 1; c < end; ++c) {
        if (before(items_[c], items_[best])) best = c;
      }
      if (!before(items_[best], item)) break;
      items_[at] = items_[best];
      where_[items_[at].node] = at;
      at = static_cast<uint32_t>(best);
    }
    items_[at] = item;
    where_[item.node] = at;
  }
  std::vector<Item> items_;
  std::vector<uint32_t> where_;
};

// dijkstra_search when weights_strictly_increase holds. Nodes leave the queue in cost order;
// the table decisions use the full path order, so every node ends with the entry the path-ordered
// queue gives it, and every node of a cost below the target's is expanded as there. Of the
// nodes that share the target's cost only those whose entry comes before the target's are
// expanded, as the path-ordered queue pops exactly those before the target.
// What a search leaves: each reached node's path, cost and last edge id.
struct SearchState {
  PathStore store;
  std::vector<double> cost_of;
  std::vector<uint32_t> path_of;
  std::vector<uint64_t> edge_of;
};

AlgoStatus fast_dijkstra_run(const AlgorithmProjection& projection, uint64_t source,
                             std::optional<uint64_t> target, WorkMeter& meter,
                             SearchState& state) {
  const uint64_t n = projection.nodes.size();
  PathStore& store = state.store;
  std::vector<double>& cost_of = state.cost_of;
  std::vector<uint32_t>& path_of = state.path_of;
  std::vector<uint64_t>& edge_of = state.edge_of;
  cost_of.assign(n, 0.0);
  path_of.assign(n, PathStore::kNone);
  edge_of.assign(n, 0);
  NodeQueue queue(n);
  path_of[source] = store.root(source);
  queue.set(static_cast<uint32_t>(source), 0.0);
  const auto candidate_at = [&](uint64_t node) {
    return DijkstraCandidate{cost_of[node], path_of[node], edge_of[node]};
  };
  while (!queue.empty()) {
    const uint32_t node = queue.pop();
    const double cost = cost_of[node];
    if (target) {
      const uint64_t t = *target;
      if (path_of[t] != PathStore::kNone && cost_of[t] < cost) break;
      if (node == t) continue;
      if (path_of[t] != PathStore::kNone && cost_of[t] == cost &&
          compare_candidates(store, candidate_at(node), candidate_at(t)) > 0) {
        continue;
      }
    }
    const uint32_t path = path_of[node];
    for (const auto& edge : projection.neighbours_at(node)) {
      if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
      const double next = edge.weight + cost;
      if (!std::isfinite(next)) {
        if (store.contains(path, edge.target)) continue;
        return std::unexpected(failed("dijkstra accumulated cost is not finite"));
      }
      const uint64_t v = edge.target;
      if (v == node) continue;
      const bool reached = path_of[v] != PathStore::kNone;
      if (reached) {
        if (next > cost_of[v]) continue;
        if (next == cost_of[v]) {
          auto c = store.compare_extension(path, v, path_of[v]);
          if (c == 0) c = edge.edge_id <=> edge_of[v];
          if (c >= 0) continue;
        }
      }
      if (auto st = store_room(store); !st) return std::unexpected(std::move(st).error());
      path_of[v] = store.extend(path, v);
      edge_of[v] = edge.edge_id;
      if (!reached || next < cost_of[v]) {
        cost_of[v] = next;
        queue.set(static_cast<uint32_t>(v), next);
      }
    }
  }
  return {};
}

AlgoResult<std::vector<PathRecord>> fast_dijkstra_search(const AlgorithmProjection& projection,
                                                         uint64_t source,
                                                         std::optional<uint64_t> target,
                                                         WorkMeter& meter) {
  SearchState state;
  KW_TRY(fast_dijkstra_run(projection, source, target, meter, state));
  const uint64_t n = projection.nodes.size();
  const PathStore& store = state.store;
  const auto candidate_at = [&](uint64_t node) {
    return DijkstraCandidate{state.cost_of[node], state.path_of[node], state.edge_of[node]};
  };
  const auto& path_of = state.path_of;
  std::vector<PathRecord> records;
  if (target) {
    if (path_of[*target] != PathStore::kNone) {
      records.push_back(record_of(store, candidate_at(*target), source, *target));
    }
    return records;
  }
  for (uint64_t p = 0; p < n; ++p) {
    if (path_of[p] == PathStore::kNone) continue;
    records.push_back(record_of(store, candidate_at(p), source, p));
  }
  return records;
}

}  // namespace

AlgoStatus validate_dijkstra_weights(const AlgorithmProjection& projection, WorkMeter& meter,
                                     std::string_view message) {
  auto checked = check_weights(projection, meter, message);
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

namespace {

AlgoResult<std::vector<PathRecord>> ordered_dijkstra_search(const AlgorithmProjection& projection,
                                                            uint64_t source,
                                                            std::optional<uint64_t> target,
                                                            WorkMeter& meter) {
  PathStore store;
  DijkstraBestTable table(projection.nodes.size());
  SearchQueue queue(store);
  const DijkstraCandidate start{0.0, store.root(source), 0};
  table[source] = start;
  queue.push({start.cost, start});
  while (!queue.empty()) {
    const DijkstraCandidate popped = queue.pop().candidate;
    const uint64_t node = store.last(popped.path);
    if (compare_candidates(store, popped, *table[node]) != 0) continue;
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
      const DijkstraCandidate candidate{cost, store.extend(popped.path, edge.target), edge.edge_id};
      if (!replaces(store, table, edge.target, candidate)) continue;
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

AlgoResult<std::vector<PathRecord>> search_from(const AlgorithmProjection& projection,
                                                uint64_t source, std::optional<uint64_t> target,
                                                WorkMeter& meter, bool increasing) {
  return increasing ? fast_dijkstra_search(projection, source, target, meter)
                    : ordered_dijkstra_search(projection, source, target, meter);
}

// What a single-source call checks before it searches; the value tells whether every weight is
// positive.
AlgoResult<bool> check_single_source(const AlgorithmProjection& projection, uint64_t source,
                                     std::optional<uint64_t> target, WorkMeter& meter) {
  auto increasing =
      check_weights(projection, meter, "dijkstra requires finite non-negative edge weights");
  if (!increasing) return increasing;
  const uint64_t n = projection.nodes.size();
  if (source >= n) return std::unexpected(failed("dijkstra source is outside node selection"));
  if (target && *target >= n) {
    return std::unexpected(failed("dijkstra target is outside node selection"));
  }
  return increasing;
}

}  // namespace

AlgoResult<std::vector<PathRecord>> dijkstra_search(const AlgorithmProjection& projection,
                                                    uint64_t source, std::optional<uint64_t> target,
                                                    WorkMeter& meter) {
  return search_from(projection, source, target, meter, weights_strictly_increase(projection));
}

AlgoResult<std::vector<PathRecord>> dijkstra_shortest_paths(
    const AlgorithmProjection& projection, uint64_t source, std::optional<uint64_t> target,
    const AlgorithmExecutionContext& context) {
  if (auto st = begin_algorithm_run(context); !st) return std::unexpected(std::move(st).error());
  WorkMeter meter(context);
  const auto increasing = check_single_source(projection, source, target, meter);
  if (!increasing) return std::unexpected(increasing.error());
  auto records = search_from(projection, source, target, meter, *increasing);
  if (!records) return records;
  if (auto st = output_row_check(records->size(), context); !st) {
    return std::unexpected(std::move(st).error());
  }
  return records;
}

AlgoResult<AlgorithmOutput> dijkstra_shortest_path_output(
    const AlgorithmProjection& projection, AlgorithmId id, uint64_t source,
    std::optional<uint64_t> target, const AlgorithmExecutionContext& context) {
  if (auto st = begin_algorithm_run(context); !st) return std::unexpected(std::move(st).error());
  WorkMeter meter(context);
  const auto increasing = check_single_source(projection, source, target, meter);
  if (!increasing) return std::unexpected(increasing.error());
  if (target || !*increasing) {
    auto records = search_from(projection, source, target, meter, *increasing);
    if (!records) return error_of(std::move(records));
    if (auto st = output_row_check(records->size(), context); !st) {
      return std::unexpected(std::move(st).error());
    }
    return path_record_rows(projection, id, *records);
  }
  SearchState state;
  KW_TRY(fast_dijkstra_run(projection, source, std::nullopt, meter, state));
  std::vector<uint64_t>().swap(state.edge_of);
  uint64_t rows = 0;
  for (const uint32_t path : state.path_of) rows += path != PathStore::kNone ? 1 : 0;
  if (auto st = output_row_check(rows, context); !st) return std::unexpected(std::move(st).error());
  return reached_path_columns(projection, id, state.store, source, state.path_of, state.cost_of,
                              context);
}

AlgoResult<std::vector<PathRecord>> dijkstra_all_pairs_paths(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  if (auto st = begin_algorithm_run(context); !st) return std::unexpected(std::move(st).error());
  WorkMeter meter(context);
  const auto checked =
      check_weights(projection, meter, "dijkstra requires finite non-negative edge weights");
  if (!checked) return std::unexpected(checked.error());
  const bool increasing = *checked;
  std::vector<PathRecord> all;
  uint64_t cells = 0;
  for (uint64_t s = 0; s < projection.nodes.size(); ++s) {
    if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
    auto records = search_from(projection, s, std::nullopt, meter, increasing);
    if (!records) return records;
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
  DijkstraBestTable table(n);
  SearchQueue queue(store);
  const DijkstraCandidate start{0.0, store.root(source), 0};
  table[source] = start;
  queue.push({h[source], start});
  while (!queue.empty()) {
    const DijkstraCandidate popped = queue.pop().candidate;
    const uint64_t node = store.last(popped.path);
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
      if (edge.target == node || costs_more(table, edge.target, cost)) continue;
      if (auto st = store_room(store); !st) return std::unexpected(std::move(st).error());
      const DijkstraCandidate candidate{cost, store.extend(popped.path, edge.target), edge.edge_id};
      if (!replaces(store, table, edge.target, candidate)) continue;
      table[edge.target] = candidate;
      queue.push({estimate, candidate});
    }
  }
  return std::optional<PathRecord>();
}

}  // namespace kw::algorithms
