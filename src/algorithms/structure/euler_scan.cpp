/*
 * A linear scan that stops at the first hit; an active index past the end of `visited` counts as
 * unvisited.
 */
#include "algorithms/structure/euler_scan.h"

namespace kw::algorithms {

bool any_unvisited_active_node(std::span<const uint8_t> active, std::span<const uint8_t> visited) {
  for (size_t i = 0; i < active.size(); ++i) {
    if (active[i] != 1) continue;
    if (i >= visited.size() || visited[i] != 1) return true;
  }
  return false;
}

}  // namespace kw::algorithms
