#include <cmath>
#include <map>
#include <set>
#include <string>

#include "algorithms/paths/paths_hop_search.h"
#include "algorithms/framework/result_order.h"

namespace kw::algorithms {

namespace {

struct KeyLess {
  bool operator()(double a, double b) const { return compare_total_f64(a, b) < 0; }
};

using BucketQueue = std::map<double, std::set<uint64_t>, KeyLess>;
using DeltaBestTable = std::vector<std::optional<HopCandidate>>;

struct RelaxRequest {
  uint64_t target;
  HopCandidate candidate;
};

AlgoStatus delta_stepping_relax(const AlgorithmProjection& projection,
                                const std::set<uint64_t>& nodes, bool light, DeltaBestTable& best,
                                BucketQueue& buckets, WorkMeter& meter) {
  std::vector<RelaxRequest> requests;
  for (const uint64_t u : nodes) {
    if (!best[u]) continue;
    const HopCandidate from = *best[u];
    for (const auto& edge : projection.neighbours_at(u)) {
      if (auto st = meter.charge(); !st) return st;
      if ((edge.weight <= 1.0) != light) continue;
      if (std::ranges::find(from.path, edge.target) != from.path.end()) continue;
      const double cost = edge.weight + from.cost;
      if (!std::isfinite(cost)) return std::unexpected(failed("delta_stepping accumulated cost is not finite"));
      HopCandidate next{from.path, cost, from.edge_ids};
      next.path.push_back(edge.target);
      next.edge_ids.push_back(edge.edge_id);
      requests.push_back({edge.target, std::move(next)});
    }
  }
  std::sort(requests.begin(), requests.end(), [](const RelaxRequest& a, const RelaxRequest& b) {
    if (a.target != b.target) return a.target < b.target;
    return compare_hops(a.candidate, b.candidate) < 0;
  });
  for (auto& request : requests) {
    auto& slot = best[request.target];
    if (slot && compare_hops(request.candidate, *slot) >= 0) continue;
    buckets[std::floor(request.candidate.cost)].insert(request.target);
    slot = std::move(request.candidate);
  }
  return {};
}

}  // namespace

AlgoResult<std::vector<PathRecord>> delta_stepping_shortest_paths(
    const AlgorithmProjection& projection, uint64_t source, std::optional<uint64_t> target,
    const AlgorithmExecutionContext& context) {
  if (auto st = begin_algorithm_run(context); !st) return std::unexpected(std::move(st).error());
  const uint64_t n = projection.nodes.size();
  if (source >= n) return std::unexpected(failed("delta_stepping source is outside node selection"));
  if (target && *target >= n) return std::unexpected(failed("delta_stepping target is outside node selection"));
  WorkMeter meter(context);
  for (const auto& edge : projection.entries) {
    if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
    if (!std::isfinite(edge.weight) || edge.weight < 0.0) {
      return std::unexpected(failed("delta_stepping requires finite non-negative edge weights"));
    }
  }
  DeltaBestTable best(n);
  best[source] = HopCandidate{{source}, 0.0, {}};
  BucketQueue buckets;
  buckets[0.0].insert(source);
  const auto take = [&](BucketQueue::iterator it) {
    const double key = it->first;
    std::set<uint64_t> nodes = std::move(it->second);
    buckets.erase(it);
    std::erase_if(nodes, [&](uint64_t v) { return !best[v] || std::floor(best[v]->cost) != key; });
    return nodes;
  };
  while (!buckets.empty()) {
    const double key = buckets.begin()->first;
    std::set<uint64_t> nodes = take(buckets.begin());
    if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
    if (nodes.empty()) continue;
    std::set<uint64_t> settled;
    while (!nodes.empty()) {
      if (auto st = meter.charge(); !st) return std::unexpected(std::move(st).error());
      settled.insert(nodes.begin(), nodes.end());
      if (auto st = delta_stepping_relax(projection, nodes, true, best, buckets, meter); !st) {
        return std::unexpected(std::move(st).error());
      }
      const auto again = buckets.find(key);
      nodes = again == buckets.end() ? std::set<uint64_t>() : take(again);
    }
    if (auto st = delta_stepping_relax(projection, settled, false, best, buckets, meter); !st) {
      return std::unexpected(std::move(st).error());
    }
  }
  std::vector<PathRecord> records;
  for (uint64_t v = 0; v < n; ++v) {
    if (!best[v] || (target && v != *target)) continue;
    records.push_back({std::move(best[v]->path), source, v, best[v]->cost});
  }
  if (auto st = output_row_check(records.size(), context); !st) return std::unexpected(std::move(st).error());
  return records;
}

}  // namespace kw::algorithms
