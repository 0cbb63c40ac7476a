#include "algorithms/paths/paths_dijkstra.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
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
// changes neither the table nor which edges are examined (see fast_dijkstra_run). The search
// keeps positions and entry indices in 32 bits, so larger projections take the ordered search.
class IncreaseTest final {
 public:
  void add(double weight) {
    smallest_ = std::min(smallest_, weight);
    sum_ += weight;
  }
  // The smallest weight and the sum a pass of `add` over every entry would leave.
  void take(double smallest, double sum) {
    smallest_ = smallest;
    sum_ = sum;
  }
  bool holds(const AlgorithmProjection& projection) const {
    if (projection.nodes.size() >= UINT32_MAX) return false;
    if (projection.entries.size() >= UINT32_MAX) return false;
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

// The weight check, which also tells whether weights_strictly_increase holds: one pass, or for
// a search that reads the search rows, what the rows found of the weights when they were made,
// charged as that pass.
AlgoResult<bool> check_weights(const AlgorithmProjection& projection, WorkMeter& meter,
                               std::string_view message, bool searched = false) {
  IncreaseTest test;
  if (searched && projection.nodes.size() < UINT32_MAX) {
    const auto rows = projection.search_rows.rows(projection.entries);
    if (rows->weights_valid) {
      KW_TRY(meter.charge(projection.entries.size()));
      test.take(rows->smallest, rows->sum);
      return test.holds(projection);
    }
  }
  for (const auto& entry : projection.entries) {
    if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
    if (!std::isfinite(entry.weight) || entry.weight < 0.0) {
      return std::unexpected(failed(std::string(message)));
    }
    test.add(entry.weight);
  }
  return test.holds(projection);
}

// A min-queue of (cost, position) pairs for a search whose costs never fall below the last one
// taken out: a radix heap over the bits of the non-negative costs. A pair sits in the bucket of
// the highest bit where its cost differs from the last cost taken out; taking out empties the
// lowest bucket into lower ones, so each pair moves a few times, always to lower buckets, and
// every move reads and writes memory in order, where a comparison heap of a million pairs misses
// the cache at nearly every level. A node whose cost drops is queued again rather than moved;
// the earlier, costlier pair is skipped when it comes up. Pairs of one cost come out in no fixed
// order: the fast search's table does not depend on it.
class NodeQueue final {
 public:
  struct Item {
    double cost;
    uint32_t node;
  };
  bool empty() const { return size_ == 0; }
  // The pair that comes out next when it is known without emptying a bucket; null otherwise.
  const Item* next() const { return lowest_.empty() ? nullptr : &lowest_.back(); }
  void push(double cost, uint32_t node) {
    const uint64_t key = std::bit_cast<uint64_t>(cost);
    ++size_;
    if (key == last_) {
      lowest_.push_back({cost, node});
      return;
    }
    const int b = bucket_of(key);
    buckets_[b].push_back({cost, node});
    filled_ |= uint64_t{1} << b;
  }
  Item pop() {
    if (lowest_.empty()) refill();
    const Item top = lowest_.back();
    lowest_.pop_back();
    --size_;
    return top;
  }

 private:
  // Bucket b holds the keys whose highest bit differing from last_ is bit b.
  int bucket_of(uint64_t key) const { return 63 - std::countl_zero(key ^ last_); }
  void refill() {
    const int b = std::countr_zero(filled_);
    std::vector<Item>& from = buckets_[b];
    uint64_t least = UINT64_MAX;
    for (const Item& item : from) least = std::min(least, std::bit_cast<uint64_t>(item.cost));
    last_ = least;
    for (const Item& item : from) {
      const uint64_t key = std::bit_cast<uint64_t>(item.cost);
      if (key == least) {
        lowest_.push_back(item);
        continue;
      }
      const int to = bucket_of(key);
      buckets_[to].push_back(item);
      filled_ |= uint64_t{1} << to;
    }
    from.clear();
    filled_ &= ~(uint64_t{1} << b);
  }
  std::vector<Item> lowest_;
  std::array<std::vector<Item>, 64> buckets_;
  uint64_t filled_ = 0;
  uint64_t last_ = 0;
  size_t size_ = 0;
};

// A reached node's entry: its cost, its path and the adjacency entry it was last reached over,
// side by side so that relaxing an edge reads one cache line of its target.
struct ReachedNode {
  double cost = 0.0;
  uint32_t path = PathStore::kNone;
  uint32_t entry = 0;
};

// What a search leaves: each reached node's path, cost and last edge id.
struct SearchState {
  PathStore store;
  std::vector<ReachedNode> reached;
  // The id of the edge the node was last reached over; 0 for the source.
  uint64_t edge_id(const AlgorithmProjection& projection, uint64_t node, uint64_t source) const {
    return node == source ? 0 : projection.entries[reached[node].entry].edge_id;
  }
};

// dijkstra_search when weights_strictly_increase holds. Nodes leave the queue in cost order;
// the table decisions use the full path order, so every node ends with the entry the path-ordered
// queue gives it, and every node of a cost below the target's is expanded as there. Of the
// nodes that share the target's cost only those whose entry comes before the target's are
// expanded, as the path-ordered queue pops exactly those before the target.
AlgoStatus fast_dijkstra_run(const AlgorithmProjection& projection, uint64_t source,
                             std::optional<uint64_t> target, WorkMeter& meter,
                             SearchState& state) {
  const uint64_t n = projection.nodes.size();
  PathStore& store = state.store;
  std::vector<ReachedNode>& reached = state.reached;
  reached.assign(n, ReachedNode{});
  // A search to every node stores a path for each node it reaches and one more for each later
  // improvement: room for twice the nodes is mapped only as it is used.
  if (!target) store.reserve(std::min<uint64_t>(2 * n, PathStore::kNone - 1));
  const uint64_t* offsets = projection.offsets.data();
  const ProjectedEdge* entries = projection.entries.data();
  // The weights and neighbours in the compact form the projection keeps for searches; the
  // entries themselves are read only where two paths of one cost meet.
  const auto kept_rows = projection.search_rows.rows(projection.entries);
  const SearchEntry* rows = kept_rows->entries.data();
  NodeQueue queue;
  reached[source].path = store.root(source);
  queue.push(0.0, static_cast<uint32_t>(source));
  const auto candidate_at = [&](uint64_t node) {
    return DijkstraCandidate{reached[node].cost, reached[node].path,
                             state.edge_id(projection, node, source)};
  };
  while (!queue.empty()) {
    const auto [cost, node] = queue.pop();
    if (cost > reached[node].cost) continue;
    if (const auto* ahead = queue.next()) {
      // The next node out is most often known now: its row is fetched meanwhile.
      __builtin_prefetch(offsets + ahead->node);
    }
    if (target) {
      const uint64_t t = *target;
      const ReachedNode& at_target = reached[t];
      if (at_target.path != PathStore::kNone && at_target.cost < cost) break;
      if (node == t) continue;
      if (at_target.path != PathStore::kNone && at_target.cost == cost &&
          compare_candidates(store, candidate_at(node), candidate_at(t)) > 0) {
        continue;
      }
    }
    const uint32_t path = reached[node].path;
    const uint64_t first = offsets[node];
    const uint64_t last = offsets[node + 1];
    for (uint64_t k = first; k < last; ++k) __builtin_prefetch(&reached[rows[k].target]);
    for (uint64_t k = first; k < last; ++k) {
      const SearchEntry& edge = rows[k];
      if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
      const double next = edge.weight + cost;
      if (!std::isfinite(next)) {
        if (store.contains(path, edge.target)) continue;
        return std::unexpected(failed("dijkstra accumulated cost is not finite"));
      }
      const uint64_t v = edge.target;
      if (v == node) continue;
      ReachedNode& at = reached[v];
      const bool seen = at.path != PathStore::kNone;
      if (seen) {
        if (next > at.cost) continue;
        if (next == at.cost) {
          auto c = store.compare_extension(path, v, at.path);
          if (c == 0) c = entries[k].edge_id <=> state.edge_id(projection, v, source);
          if (c >= 0) continue;
        }
      }
      if (auto st = store_room(store); !st) return std::unexpected(std::move(st).error());
      at.path = store.extend(path, v);
      at.entry = static_cast<uint32_t>(k);
      if (!seen || next < at.cost) {
        at.cost = next;
        queue.push(next, static_cast<uint32_t>(v));
      }
    }
    if (const auto* ahead = queue.next()) {
      // The next node's row start was asked for as this node came out and has most often
      // arrived: its first entries are fetched while the queue gives it up.
      __builtin_prefetch(rows + offsets[ahead->node]);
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
  const auto record_at = [&](uint64_t node) {
    const ReachedNode& at = state.reached[node];
    return PathRecord{store.materialize(at.path), source, node, at.cost};
  };
  std::vector<PathRecord> records;
  if (target) {
    if (state.reached[*target].path != PathStore::kNone) records.push_back(record_at(*target));
    return records;
  }
  for (uint64_t p = 0; p < n; ++p) {
    if (state.reached[p].path != PathStore::kNone) records.push_back(record_at(p));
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
  auto increasing = check_weights(projection, meter,
                                  "dijkstra requires finite non-negative edge weights", true);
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
  const uint64_t n = projection.nodes.size();
  std::vector<uint32_t> path_of(n);
  std::vector<double> cost_of(n);
  uint64_t rows = 0;
  for (uint64_t p = 0; p < n; ++p) {
    path_of[p] = state.reached[p].path;
    cost_of[p] = state.reached[p].cost;
    rows += path_of[p] != PathStore::kNone ? 1 : 0;
  }
  std::vector<ReachedNode>().swap(state.reached);
  if (auto st = output_row_check(rows, context); !st) return std::unexpected(std::move(st).error());
  return reached_path_columns(projection, id, state.store, source, path_of, cost_of, context);
}

AlgoResult<std::vector<PathRecord>> dijkstra_all_pairs_paths(
    const AlgorithmProjection& projection, const AlgorithmExecutionContext& context) {
  if (auto st = begin_algorithm_run(context); !st) return std::unexpected(std::move(st).error());
  WorkMeter meter(context);
  const auto checked = check_weights(projection, meter,
                                     "dijkstra requires finite non-negative edge weights", true);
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
