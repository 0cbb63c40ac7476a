// Gusfield's Gomory-Hu cut tree, one tree per connected component of an undirected graph.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/paths/flow_min_cut.h"

namespace kw::algorithms {

struct GomoryHuRow {
  UuidBytes source_uuid{};  // the smaller UUID of the tree edge
  UuidBytes target_uuid{};
  double cut_value = 0.0;
};

// An empty array with room for exactly `count` elements, or an ordinary error naming `label`
// when that much cannot be had: a size that overflows, passes the largest single allocation or
// that the allocator refuses.
template <typename T>
AlgoResult<std::vector<T>> reserve_gomory_hu_array(uint64_t count, std::string_view label) {
  std::vector<T> out;
  if (count == 0) return out;
  const auto refused = [&] {
    return std::unexpected(AlgorithmError::execution_failed(
        std::string(label) + " allocation exceeds available memory"));
  };
  if (count > out.max_size() ||
      count > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T)) {
    return refused();
  }
  try {
    out.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return refused();
  } catch (const std::length_error&) {
    return refused();
  }
  return out;
}

// Rows by (source_uuid, target_uuid, cut_value); independent of the input order.
AlgoResult<std::vector<GomoryHuRow>> gomory_hu_forest(const std::vector<UuidBytes>& node_uuids,
                                                      const std::vector<FlowEdge>& flow_edges,
                                                      bool directed,
                                                      const AlgorithmExecutionContext& context);

}  // namespace kw::algorithms
