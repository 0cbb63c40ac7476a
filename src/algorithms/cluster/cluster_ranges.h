// Work of the community members spread over a call's threads in fixed ranges, each range
// writing only its own items, so the result is the same at any thread count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "algorithms/framework/algorithm_registry.h"
#include "contract/unfilled_allocator.h"
#include "relational/parallel.h"

namespace kw::algorithms {

// `body(begin, end)` over consecutive ranges of [0, count), `range` items each, on the threads
// the context allows.
inline void in_ranges(const AlgorithmExecutionContext& context, size_t count, size_t range,
                      const std::function<void(size_t, size_t)>& body) {
  if (count == 0) return;
  const size_t ranges = (count + range - 1) / range;
  if (context.threads() <= 1 || ranges == 1) {
    for (size_t r = 0; r < ranges; ++r) body(r * range, std::min(count, (r + 1) * range));
    return;
  }
  (void)relational::parallel_for(ranges, context.threads(), [&](size_t r) -> relational::RelStatus {
    body(r * range, std::min(count, (r + 1) * range));
    return {};
  });
}

// Boundaries 0 = b0 < b1 < ... = count of ranges holding about `share` weight each (at least one
// item), where `weight(i)` is item i's: a few heavy items (hub rows, large communities) would
// leave the threads of equal item counts idle.
template <typename Weight>
std::vector<uint64_t> weighed_ranges(uint64_t count, uint64_t share, const Weight& weight) {
  std::vector<uint64_t> start{0};
  for (uint64_t i = 0, held = 0; i < count; ++i) {
    held += weight(i);
    if (held >= share && i + 1 < count) {
      start.push_back(i + 1);
      held = 0;
    }
  }
  start.push_back(count);
  return start;
}

// `body(begin, end)` over the ranges `start` bounds, on the context's threads.
inline void in_weighed_ranges(const AlgorithmExecutionContext& context,
                              const std::vector<uint64_t>& start,
                              const std::function<void(uint64_t, uint64_t)>& body) {
  const size_t ranges = start.size() - 1;
  if (context.threads() <= 1 || ranges == 1) {
    for (size_t r = 0; r < ranges; ++r) body(start[r], start[r + 1]);
    return;
  }
  (void)relational::parallel_for(ranges, context.threads(), [&](size_t r) -> relational::RelStatus {
    body(start[r], start[r + 1]);
    return {};
  });
}

// `values` sized to `count` unwritten items, its pages mapped on the CPU pool first: one thread
// having the system zero each small page of a large row took longer than filling it. For a
// row its caller writes whole, often on several threads.
template <typename T>
void unfilled_room(std::vector<T, UnfilledAllocator<T>>& values, size_t count) {
  values.clear();
  values.reserve(count);
  relational::prepare_huge_page_room(values.data(), count * sizeof(T));
  values.resize(count);
}

}  // namespace kw::algorithms
