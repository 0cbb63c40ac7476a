// The elements of range(start, end, step) without the list: UNWIND walks them lazily.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <arrow/type_fwd.h>

#include "relational/error.h"

namespace kw::rel {

struct RangeBounds {
  int64_t start = 0;
  int64_t step = 1;
  uint64_t count = 0;  // elements
  int64_t at(uint64_t k) const {
    return static_cast<int64_t>(static_cast<uint64_t>(start) + k * static_cast<uint64_t>(step));
  }
};

// The range of row `row` of range()'s three argument columns; none when an argument is null.
// Fails as range() fails (non-integer argument, zero step, a step past the end overflowing);
// `max_count` bounds the elements ("cypher_range: list too long").
relational::RelResult<std::optional<RangeBounds>> range_bounds(
    const std::vector<std::shared_ptr<arrow::Array>>& args, int64_t row, int64_t max_count);

}  // namespace kw::rel
