// Many version-7 UUIDs at once, for writes that create whole columns of entities.
#pragma once

#include <cstdint>
#include <span>

namespace kw {

// `out.size() / 16` version-7 UUIDs laid end to end, as that many calls of `Uuid::new_v7` would
// give them (strictly increasing after every UUID made before), with one reading of the clock
// and of the random source for all.
void fill_uuids_v7(std::span<uint8_t> out);

}  // namespace kw
