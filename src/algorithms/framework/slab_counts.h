// Rows placed by counting, in slabs: consecutive runs of the input, each counting its entries
// per node in counts of its own, so no count is shared between threads. The slabs' counts, taken
// in slab order, say where each slab places a node's entries: a node's entries follow input
// order whatever the number of slabs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kw::algorithms {

// Nodes per range when the slabs' counts are summed into offsets and starts.
inline constexpr size_t kSlabNodeRange = size_t{1} << 15;

template <typename Count>
struct SlabCounts {
  size_t count = 1;
  size_t nodes = 0;
  // Input [first[k], first[k + 1]) forms slab k.
  std::vector<uint64_t> first;
  // Slab k's counts at [k * nodes, (k + 1) * nodes); after `start_slabs`, where the slab's next
  // entry of each node goes, counted from the start of the rows.
  std::unique_ptr<Count[]> counts;

  Count* of(size_t k) { return counts.get() + k * nodes; }
  // Room for every slab's counts, not yet set: each slab sets its own.
  void make_counts() { counts = std::make_unique_for_overwrite<Count[]>(count * nodes); }
};

// As many slabs as threads, fewer when the counts would outweigh the entries: no more slabs
// than entries per node.
inline uint64_t slabs_for(uint64_t threads, uint64_t entries, uint64_t nodes) {
  const uint64_t by_memory = std::max<uint64_t>(1, entries / std::max<uint64_t>(nodes, 1));
  return std::max<uint64_t>(1, std::min(threads, by_memory));
}

// Runs `body(begin, end)` over consecutive ranges of [0, count), `range` items each; each range
// writes only its own items, so any spread over threads gives the same result.
using SlabRanges = std::function<void(size_t count, size_t range,
                                      const std::function<void(size_t, size_t)>& body)>;

// Returns the offsets of the rows and turns the slabs' counts into the position of each slab's
// first entry of each node. `Count` holds every position.
template <typename Count>
std::vector<uint64_t> start_slabs(SlabCounts<Count>& slabs, const SlabRanges& ranges) {
  const size_t n = slabs.nodes;
  std::vector<uint64_t> offsets(n + 1, 0);
  ranges(n, kSlabNodeRange, [&](size_t from, size_t to) {
    for (size_t k = 0; k < slabs.count; ++k) {
      const Count* counts = slabs.of(k);
      for (size_t p = from; p < to; ++p) offsets[p + 1] += counts[p];
    }
  });
  for (size_t p = 0; p < n; ++p) offsets[p + 1] += offsets[p];
  ranges(n, kSlabNodeRange, [&](size_t from, size_t to) {
    for (size_t p = from; p < to; ++p) {
      auto at = static_cast<Count>(offsets[p]);
      for (size_t k = 0; k < slabs.count; ++k) {
        Count& count = slabs.of(k)[p];
        const Count own = count;
        count = at;
        at += own;
      }
    }
  });
  return offsets;
}

}  // namespace kw::algorithms
