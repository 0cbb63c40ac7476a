// The last step of the Euler algorithms' connectivity check.
#pragma once

#include <cstdint>
#include <span>

namespace kw::algorithms {

// True when some active node (flag 1) was not visited (flag other than 1).
bool any_unvisited_active_node(std::span<const uint8_t> active, std::span<const uint8_t> visited);

}  // namespace kw::algorithms
