/*
 * Scores partitions of an undirected graph in stages, each relying on the checks before it. Node
 * and label sets are matched first, then edges are checked and reduced to one record per edge
 * UUID. Each kept weight is added to the volumes of both endpoints' partitions, and to their cuts
 * when the labels differ. Rows are formed last, so a failure returns an error and no partial
 * result.
 */
#include "algorithms/analyze/conductance_partition.h"

#include <cmath>
#include <set>
#include <tuple>

#include "algorithms/paths/paths_search.h"

namespace kw::algorithms {

namespace {

AlgoStatus accumulate_partition_weight(std::map<std::string, double>& map, const std::string& label,
                                       double weight) {
  // The caller seeds both maps with every label, so this lookup finds an existing sum and adds no
  // partition.
  double& sum = map[label];
  sum += weight;
  if (!std::isfinite(sum)) return std::unexpected(failed("conductance accumulation exceeds finite range"));
  return {};
}

AlgoResult<double> complement_volume(const std::map<std::string, double>& volume,
                                     const std::string& label) {
  // Adds up the other partitions directly; subtracting from a grand total could lose a small
  // remainder to rounding.
  double sum = 0.0;
  for (const auto& [other, v] : volume) {
    if (other == label) continue;
    sum += v;
    if (!std::isfinite(sum)) return std::unexpected(failed("conductance accumulation exceeds finite range"));
  }
  return sum;
}

// Cancellation every step; one unit of the shared budget every 4096 steps.
class StepMeter final {
 public:
  explicit StepMeter(const AlgorithmExecutionContext& context) : context_(context) {}
  AlgoStatus step() {
    ++steps_;
    // One meter serves all three loops below, so the count carries over: after 3000 edges, the
    // 1096th merged edge reaches the checkpoint.
    if (steps_ % 4096 == 0) return context_.checkpoint();
    if (context_.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    return {};
  }

 private:
  const AlgorithmExecutionContext& context_;
  uint64_t steps_ = 0;
};

}  // namespace

AlgoResult<std::vector<std::pair<std::string, double>>> partition_conductance(
    const std::vector<UuidBytes>& node_uuids, const std::vector<ConductanceEdge>& edges,
    bool directed, const PartitionLabels& labels, const AlgorithmExecutionContext& context) {
  const auto& limits = context.limits();
  if (node_uuids.size() > limits.max_nodes) {
    return std::unexpected(AlgorithmError::node_limit_exceeded(node_uuids.size(), limits.max_nodes));
  }
  if (edges.size() > limits.max_edges) {
    return std::unexpected(AlgorithmError::edge_limit_exceeded(edges.size(), limits.max_edges));
  }
  if (auto st = begin_algorithm_run(context); !st) return std::unexpected(std::move(st).error());
  if (directed) return std::unexpected(failed("conductance requires an undirected graph"));
  const std::set<UuidBytes> nodes(node_uuids.begin(), node_uuids.end());
  if (nodes.size() < node_uuids.size()) {
    return std::unexpected(failed("conductance node UUIDs must be unique"));
  }
  // Keys are unique on both sides, so equal sizes plus every label key being a node prove the two
  // sets identical. The later labels.at calls rely on this.
  bool same = labels.size() == nodes.size();
  for (auto a = labels.begin(), end = labels.end(); same && a != end; ++a) same = nodes.contains(a->first);
  if (!same) return std::unexpected(failed("partition mapping must exactly match selection"));
  std::map<std::string, double> volume;
  // Seeding at zero keeps a partition without edges in the map, where it ends as undefined instead
  // of vanishing from the result.
  for (const auto& [uuid, label] : labels) volume.emplace(label, 0.0);
  if (volume.size() < 2) return std::unexpected(failed("conductance requires two non-empty partitions"));
  if (volume.size() > limits.max_output_rows) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(volume.size(), limits.max_output_rows));
  }
  // Copied while all sums are still zero, which gives the cut the same labels as the volume.
  std::map<std::string, double> cut = volume;
  StepMeter meter(context);
  std::map<UuidBytes, std::tuple<UuidBytes, UuidBytes, double>> edge_map;
  for (const auto& edge : edges) {
    if (auto st = meter.step(); !st) return std::unexpected(std::move(st).error());
    if (!std::isfinite(edge.weight) || edge.weight < 0.0) {
      return std::unexpected(failed("conductance weights must be finite and nonnegative"));
    }
    UuidBytes low = edge.source_uuid;
    UuidBytes high = edge.target_uuid;
    // Endpoints are put in order so that one edge listed from either side compares equal.
    if (high < low) std::swap(low, high);
    if (!nodes.contains(low) || !nodes.contains(high)) {
      return std::unexpected(failed("conductance edge endpoint is outside selection"));
    }
    // A repeated listing with the same ends and exactly the same weight is dropped, so an edge
    // listed from both sides counts once.
    const auto [it, inserted] = edge_map.try_emplace(edge.edge_uuid, low, high, edge.weight);
    if (!inserted) {
      const auto& [l, h, w] = it->second;
      if (l != low || h != high || w != edge.weight) {
        return std::unexpected(failed("conductance edge UUID is inconsistent"));
      }
    }
  }
  // Summing in edge UUID order makes the floating-point result independent of the order of the
  // input list.
  for (const auto& [uuid, entry] : edge_map) {
    if (auto st = meter.step(); !st) return std::unexpected(std::move(st).error());
    const auto& [low, high, weight] = entry;
    const std::string& a = labels.at(low);
    const std::string& b = labels.at(high);
    // Both ends are charged even when the labels match. An edge of weight 3 inside a adds 6 to a,
    // and an edge of weight 2 between a and b adds 2 to each, giving volumes 8 and 2 and cuts of
    // 2.
    if (auto st = accumulate_partition_weight(volume, a, weight); !st) return std::unexpected(std::move(st).error());
    if (auto st = accumulate_partition_weight(volume, b, weight); !st) return std::unexpected(std::move(st).error());
    if (a != b) {
      if (auto st = accumulate_partition_weight(cut, a, weight); !st) return std::unexpected(std::move(st).error());
      if (auto st = accumulate_partition_weight(cut, b, weight); !st) return std::unexpected(std::move(st).error());
    }
  }
  std::vector<std::pair<std::string, double>> rows;
  for (const auto& [label, vol] : volume) {
    if (auto st = meter.step(); !st) return std::unexpected(std::move(st).error());
    auto rest = complement_volume(volume, label);
    if (!rest) return std::unexpected(std::move(rest).error());
    // With volumes 8 and 2 both labels divide by 2, so each scores 2 / 2 = 1. Zero means the
    // partition or all the others together have no weight, and that fails the whole call.
    const double denominator = std::fmin(vol, *rest);
    if (denominator == 0.0) return std::unexpected(AlgorithmError::conductance_undefined(label));
    rows.emplace_back(label, cut.at(label) / denominator);
  }
  if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
  return rows;
}

}  // namespace kw::algorithms
