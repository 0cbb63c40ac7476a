// Every unordered pair of distinct nodes classified by the directed edges between them.
#pragma once

#include <vector>

#include "algorithms/framework/algorithm_registry.h"

namespace kw::algorithms {

struct DyadEdge {
  UuidBytes edge_uuid{};
  UuidBytes source_uuid{};
  UuidBytes target_uuid{};
};

struct DyadCounts {
  uint64_t mutual = 0;
  uint64_t asymmetric = 0;
  uint64_t null = 0;
  bool operator==(const DyadCounts&) const = default;
};

// The null count is computed, never enumerated.
AlgoResult<DyadCounts> count_dyads(const std::vector<UuidBytes>& node_uuids,
                                   const std::vector<DyadEdge>& edges,
                                   const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
