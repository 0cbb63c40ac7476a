#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "algorithms/paths/paths_hop_search.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

struct KeyLess {
  bool operator()(double a, double b) const { return compare_total_f64(a, b) < 0; }
};

// Bucket key to the nodes added to it; a bucket's nodes are sorted and made distinct when it is
// taken, which walks them as an ordered set would.
using BucketQueue = std::map<double, std::vector<uint32_t>, KeyLess>;

// A node's best entry: its cost and its path in the store, whose hops carry their edge ids.
struct BestEntry {
  double cost = 0.0;
  uint32_t path = PathStore::kNone;
};

// The search's table and store. A candidate's path is the path of the node it extends plus one
// hop, so it is stored once, as a link to that path; a candidate is only stored when it may
// replace an entry.
class DeltaSearch final {
 public:
  explicit DeltaSearch(uint64_t n) : best_(n), pending_(n) {}

  void seed(uint64_t source) { best_[source] = {0.0, add_root(source)}; }
  const std::vector<BestEntry>& best() const { return best_; }
  const PathStore& store() const { return store_; }

  // One relaxation phase over `nodes` (ascending, distinct): every request is weighed against
  // the table as it stood when the phase began and against the smaller requests of the phase;
  // the smallest request of each target that comes before its entry replaces it.
  AlgoStatus relax(const AlgorithmProjection& projection, const std::vector<uint32_t>& nodes,
                   bool light, BucketQueue& buckets, WorkMeter& meter) {
    touched_.clear();
    for (const uint32_t u : nodes) {
      const BestEntry from = best_[u];
      if (from.path == PathStore::kNone) continue;
      for (const auto& edge : projection.neighbours_at(u)) {
        KW_TRY(meter.charge());
        if ((edge.weight <= 1.0) != light) continue;
        KW_TRY(offer(from, edge));
      }
    }
    for (const uint32_t v : touched_) {
      const BestEntry entry = pending_[v];
      pending_[v] = {};
      best_[v] = entry;
      buckets[std::floor(entry.cost)].push_back(v);
    }
    return {};
  }

 private:
  uint32_t add_root(uint64_t position) {
    hop_edges_.push_back(0);
    return store_.root(position);
  }

  AlgoResult<uint32_t> add_hop(uint32_t path, uint64_t position, uint64_t edge_id) {
    if (store_.full()) return std::unexpected(failed("path candidate allocation exceeds available memory"));
    hop_edges_.push_back(edge_id);
    return store_.extend(path, position);
  }

  // Cost, then the node sequence, then the edge ids: the hop order.
  std::strong_ordering compare(const BestEntry& a, const BestEntry& b) const {
    if (const auto c = compare_total_f64(a.cost, b.cost); c != 0) return c;
    return store_.compare_hops(a.path, b.path, hop_edges_);
  }

  AlgoStatus offer(const BestEntry& from, const ProjectedEdge& edge) {
    const uint64_t v = edge.target;
    const double cost = edge.weight + from.cost;
    if (!std::isfinite(cost)) {
      if (store_.contains(from.path, v)) return {};
      return std::unexpected(failed("delta_stepping accumulated cost is not finite"));
    }
    // A node on the path costs no more than the path does, so an edge back onto it can only
    // tie with the node's entry; that is the one case the path is searched for it.
    const BestEntry& entry = best_[v];
    if (entry.path != PathStore::kNone) {
      const auto c = compare_total_f64(cost, entry.cost);
      if (c > 0) return {};
      if (c == 0 && store_.contains(from.path, v)) return {};
    }
    BestEntry& slot = pending_[v];
    if (slot.path != PathStore::kNone && compare_total_f64(cost, slot.cost) > 0) return {};
    KW_ASSIGN_OR_RETURN(const uint32_t path, add_hop(from.path, v, edge.edge_id));
    const BestEntry candidate{cost, path};
    if (slot.path != PathStore::kNone) {
      if (compare(candidate, slot) >= 0) return {};
    } else {
      if (entry.path != PathStore::kNone && compare(candidate, entry) >= 0) return {};
      touched_.push_back(static_cast<uint32_t>(v));
    }
    slot = candidate;
    return {};
  }

  PathStore store_;
  std::vector<uint64_t> hop_edges_;  // by stored path: the edge id of its last hop
  std::vector<BestEntry> best_;
  // The phase's smallest request per target that comes before the target's entry.
  std::vector<BestEntry> pending_;
  std::vector<uint32_t> touched_;
};

// The bucket's nodes, ascending and distinct, without those whose best cost lies in another
// bucket by now.
std::vector<uint32_t> take(BucketQueue& buckets, BucketQueue::iterator it,
                           const std::vector<BestEntry>& best) {
  const double key = it->first;
  std::vector<uint32_t> nodes = std::move(it->second);
  buckets.erase(it);
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  std::erase_if(nodes, [&](uint32_t v) {
    return best[v].path == PathStore::kNone || std::floor(best[v].cost) != key;
  });
  return nodes;
}

// Adds the sorted `more` to the sorted `into`, keeping it sorted and distinct.
void merge_into(std::vector<uint32_t>& into, const std::vector<uint32_t>& more) {
  std::vector<uint32_t> merged;
  merged.reserve(into.size() + more.size());
  std::set_union(into.begin(), into.end(), more.begin(), more.end(), std::back_inserter(merged));
  into.swap(merged);
}

AlgoResult<DeltaSearch> delta_stepping_run(const AlgorithmProjection& projection, uint64_t source,
                                           std::optional<uint64_t> target,
                                           const AlgorithmExecutionContext& context) {
  KW_TRY(begin_algorithm_run(context));
  const uint64_t n = projection.nodes.size();
  if (source >= n) return std::unexpected(failed("delta_stepping source is outside node selection"));
  if (target && *target >= n) return std::unexpected(failed("delta_stepping target is outside node selection"));
  WorkMeter meter(context);
  for (const auto& edge : projection.entries) {
    KW_TRY(meter.charge());
    if (!std::isfinite(edge.weight) || edge.weight < 0.0) {
      return std::unexpected(failed("delta_stepping requires finite non-negative edge weights"));
    }
  }
  // Positions are kept in 32 bits.
  if (n >= PathStore::kNone) return std::unexpected(failed("path candidate allocation exceeds available memory"));
  DeltaSearch search(n);
  search.seed(source);
  BucketQueue buckets;
  buckets[0.0].push_back(static_cast<uint32_t>(source));
  while (!buckets.empty()) {
    const double key = buckets.begin()->first;
    std::vector<uint32_t> nodes = take(buckets, buckets.begin(), search.best());
    KW_TRY(meter.charge());
    if (nodes.empty()) continue;
    std::vector<uint32_t> settled;
    while (!nodes.empty()) {
      KW_TRY(meter.charge());
      merge_into(settled, nodes);
      KW_TRY(search.relax(projection, nodes, true, buckets, meter));
      const auto again = buckets.find(key);
      nodes = again == buckets.end() ? std::vector<uint32_t>() : take(buckets, again, search.best());
    }
    KW_TRY(search.relax(projection, settled, false, buckets, meter));
  }
  return search;
}

}  // namespace

AlgoResult<std::vector<PathRecord>> delta_stepping_shortest_paths(
    const AlgorithmProjection& projection, uint64_t source, std::optional<uint64_t> target,
    const AlgorithmExecutionContext& context) {
  KW_ASSIGN_OR_RETURN(const DeltaSearch search,
                      delta_stepping_run(projection, source, target, context));
  const auto& best = search.best();
  std::vector<PathRecord> records;
  for (uint64_t v = 0; v < best.size(); ++v) {
    if (best[v].path == PathStore::kNone || (target && v != *target)) continue;
    records.push_back({search.store().materialize(best[v].path), source, v, best[v].cost});
  }
  KW_TRY(output_row_check(records.size(), context));
  return records;
}

AlgoResult<AlgorithmOutput> delta_stepping_output(const AlgorithmProjection& projection,
                                                  AlgorithmId id, uint64_t source,
                                                  std::optional<uint64_t> target,
                                                  const AlgorithmExecutionContext& context) {
  if (target) {
    KW_ASSIGN_OR_RETURN(const auto records,
                        delta_stepping_shortest_paths(projection, source, target, context));
    return path_record_rows(projection, id, records);
  }
  KW_ASSIGN_OR_RETURN(const DeltaSearch search,
                      delta_stepping_run(projection, source, target, context));
  const auto& best = search.best();
  std::vector<uint32_t> path_of(best.size());
  std::vector<double> cost_of(best.size());
  uint64_t rows = 0;
  for (uint64_t v = 0; v < best.size(); ++v) {
    path_of[v] = best[v].path;
    cost_of[v] = best[v].cost;
    rows += best[v].path != PathStore::kNone ? 1 : 0;
  }
  KW_TRY(output_row_check(rows, context));
  return reached_path_columns(projection, id, search.store(), source, path_of, cost_of, context);
}

}  // namespace kw::algorithms
