/*
 * Reduces the edges to distinct ordered arcs, then folds opposite arcs into one two-bit mask per
 * unordered pair. Pairs with both bits are mutual and pairs with one are asymmetric; the null
 * count is what remains of all possible pairs. Parallel edges in one direction therefore count
 * once.
 */
#include "algorithms/analyze/dyad_census.h"

#include <map>
#include <set>
#include <string>

namespace kw::algorithms {

AlgoResult<DyadCounts> count_dyads(const std::vector<UuidBytes>& node_uuids,
                                   const std::vector<DyadEdge>& edges,
                                   const AlgorithmExecutionContext& context) {
  if (auto st = context.checkpoint(); !st) return std::unexpected(std::move(st).error());
  if (context.limits().max_output_rows < 3) {
    return std::unexpected(AlgorithmError::output_row_limit_exceeded(3, context.limits().max_output_rows));
  }
  uint64_t work = 0;
  const auto tick = [&]() -> AlgoStatus {
    if (work != UINT64_MAX) ++work;
    if (work % 4096 == 0) return context.checkpoint();
    if (context.is_cancelled()) return std::unexpected(AlgorithmError::cancelled());
    return {};
  };
  std::set<UuidBytes> nodes;
  for (const auto& uuid : node_uuids) {
    if (auto st = tick(); !st) return std::unexpected(std::move(st).error());
    if (!nodes.insert(uuid).second) return std::unexpected(failed("dyad_census node UUIDs must be unique"));
  }
  std::map<UuidBytes, std::pair<UuidBytes, UuidBytes>> edge_map;
  std::set<std::pair<UuidBytes, UuidBytes>> arcs;
  for (const auto& edge : edges) {
    if (auto st = tick(); !st) return std::unexpected(std::move(st).error());
    if (!nodes.contains(edge.source_uuid) || !nodes.contains(edge.target_uuid)) {
      return std::unexpected(failed("dyad_census edge endpoint is outside node selection"));
    }
    // Direction is kept, so one edge UUID listed again with its ends swapped is rejected as
    // inconsistent.
    const std::pair ends{edge.source_uuid, edge.target_uuid};
    const auto [it, inserted] = edge_map.try_emplace(edge.edge_uuid, ends);
    if (!inserted && it->second != ends) {
      return std::unexpected(failed("dyad_census edge UUID has inconsistent adjacency entries"));
    }
    // A self-loop joins no pair of distinct nodes, but its UUID has still been checked above.
    if (edge.source_uuid != edge.target_uuid) arcs.insert(ends);
  }
  std::map<std::pair<UuidBytes, UuidBytes>, uint8_t> dyads;
  for (const auto& [s, t] : arcs) {
    if (auto st = tick(); !st) return std::unexpected(std::move(st).error());
    if (s < t) {
      // Bit 1 marks an arc from the smaller UUID to the larger, bit 2 the reverse. Arcs both ways
      // give 1 | 2 = 3; a single arc leaves 1 or 2.
      dyads[{s, t}] |= 1;
    } else {
      dyads[{t, s}] |= 2;
    }
  }
  DyadCounts counts;
  for (const auto& [pair, bits] : dyads) {
    if (auto st = tick(); !st) return std::unexpected(std::move(st).error());
    uint64_t& slot = bits == 3 ? counts.mutual : counts.asymmetric;
    if (slot == UINT64_MAX) {
      return std::unexpected(failed(std::string("dyad_census ") + (bits == 3 ? "mutual" : "asymmetric") +
                                    " count exceeds supported range"));
    }
    ++slot;
  }
  const uint64_t n = nodes.size();
  uint64_t ordered_pairs = 0;
  // The test for n > 0 keeps n - 1 from wrapping on an empty selection, which then has zero pairs.
  if (n > 0 && __builtin_mul_overflow(n, n - 1, &ordered_pairs)) {
    return std::unexpected(failed("dyad_census pair count exceeds supported range"));
  }
  uint64_t sum = 0;
  if (__builtin_add_overflow(counts.mutual, counts.asymmetric, &sum)) {
    return std::unexpected(failed("dyad_census category sum exceeds supported range"));
  }
  // One of two consecutive numbers is even, so the halving is exact: 4 nodes give 12 / 2 = 6
  // pairs.
  const uint64_t dyad_count = ordered_pairs / 2;
  // Guards the unsigned subtraction below from wrapping. With 6 pairs, 1 mutual and 2 asymmetric
  // leave 3 null.
  if (sum > dyad_count) return std::unexpected(failed("dyad_census category sum exceeds pair count"));
  counts.null = dyad_count - sum;
  return counts;
}

}  // namespace kw::algorithms
