// Room for `more` elements at the end of a vector that grows batch by batch. Reserving exactly
// size + more on every batch reallocates, and copies everything gathered so far, each time;
// this grows at least geometrically, so the copies stay linear in the final size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kw {

// The same for a hash container, whose exact reserve rehashes everything gathered so far.
template <typename Set>
  requires requires(Set s) { s.max_load_factor(); }
void reserve_more(Set& out, size_t more) {
  const size_t wanted = out.size() + more;
  if (wanted > out.bucket_count() * out.max_load_factor()) {
    out.reserve(std::max(wanted, out.size() * 2));
  }
}

template <typename T>
void reserve_more(std::vector<T>& out, size_t more) {
  const size_t wanted = out.size() + more;
  if (wanted > out.capacity()) out.reserve(std::max(wanted, out.capacity() * 2));
}

}  // namespace kw
