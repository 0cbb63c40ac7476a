// One direction of a projection taken from a kept both-directions projection of the same files
// and selection, instead of reading the edge rows again.
#pragma once

#include <cstdint>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"

namespace kw::algorithms::detail {

// A projection as an adjacency state keeps it. For a both-directions projection whose entries
// follow the edge rows unsorted (every edge id on one row, ids ascending), `outgoing` holds
// per entry 1 where the entry lists its edge at the edge's source and 0 at its target; it is
// empty otherwise, and then `sided` is false.
struct KeptProjection {
  AlgorithmProjection projection;
  std::vector<uint8_t> outgoing;
  bool sided = false;
};

// The outgoing or incoming projection the both-directions projection `both` (sided) holds:
// the same rows, entries and order as reading that direction from the same edge rows.
AlgorithmProjection one_side_of(const KeptProjection& both, ProjectionDirection side);

}  // namespace kw::algorithms::detail
