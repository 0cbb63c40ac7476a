// Gusfield's Gomory-Hu cut tree, one tree per connected component of an undirected graph.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/framework/labelled_allocation.h"
#include "algorithms/paths/flow_min_cut.h"

namespace kw::algorithms {

struct GomoryHuRow {
  UuidBytes source_uuid{};  // the smaller UUID of the tree edge
  UuidBytes target_uuid{};
  double cut_value = 0.0;
};

// An empty array with room for exactly `count` elements, or "{label} allocation exceeds
// available memory" when that much cannot be had.
template <typename T>
AlgoResult<std::vector<T>> reserve_gomory_hu_array(uint64_t count, std::string_view label) {
  return reserved_buffer<T>(count, label, AllocationWording::kExceedsMemory);
}

// Rows by (source_uuid, target_uuid, cut_value); independent of the input order.
AlgoResult<std::vector<GomoryHuRow>> gomory_hu_forest(const std::vector<UuidBytes>& node_uuids,
                                                      const std::vector<FlowEdge>& flow_edges,
                                                      bool directed,
                                                      const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
