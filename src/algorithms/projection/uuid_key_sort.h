// Sorting of (UUID key, item) pairs, the order the projection's UUID ranks are taken in.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace kw::algorithms {

// A UUID as two big-endian halves (analyze_uuid_graph.h `uuid_key`) and the item it belongs to.
using UuidKeyed = std::pair<std::pair<uint64_t, uint64_t>, uint32_t>;

// Sorts ascending by (key, item): the same result as `std::ranges::sort`, by most-significant-
// digit radix passes over the bits where the keys differ. Input already in order is only
// checked. Throws std::bad_alloc when its scratch does not fit.
void sort_uuid_keyed(std::span<UuidKeyed> keyed);

}  // namespace kw::algorithms
