// Room for `more` elements at the end of a vector that grows batch by batch. Reserving exactly
// size + more on every batch reallocates, and copies everything gathered so far, each time;
// this grows at least geometrically, so the copies stay linear in the final size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kw {

template <typename T>
void reserve_more(std::vector<T>& out, size_t more) {
  const size_t wanted = out.size() + more;
  if (wanted > out.capacity()) out.reserve(std::max(wanted, out.capacity() * 2));
}

}  // namespace kw
