// Parallel passes over a projection's adjacency entries, shared by the members that check their
// edge listings on the CPU pool.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "algorithms/projection/algorithm_projection.h"
#include "relational/parallel.h"

namespace kw::algorithms {

// Both ends of an edge in one word, the lower in the high half: equal for each listing of it.
inline uint64_t packed_ends(uint32_t a, uint32_t b) {
  return uint64_t{std::min(a, b)} << 32 | std::max(a, b);
}

// Every slice of the entries with the row of its first entry, on the CPU pool: a pass knows each
// entry's row without a search per entry.
template <typename Body>
void for_entry_slices(const AlgorithmProjection& projection, Body&& body) {
  constexpr size_t kSlice = size_t{1} << 14;
  const auto& offsets = projection.offsets;
  relational::parallel_ranges(projection.entries.size(), kSlice, [&](size_t begin, size_t end) {
    const auto first_row =
        std::upper_bound(offsets.begin(), offsets.end(), static_cast<uint64_t>(begin)) -
        offsets.begin() - 1;
    body(static_cast<size_t>(first_row), begin, end);
  });
}

}  // namespace kw::algorithms
