#pragma once

#include <memory>
#include <vector>

#include "relational/functions/function.h"

namespace kw::relational {

// Math and text functions over Arrow kernels, struct and conditional functions.
std::vector<std::shared_ptr<const ScalarFunction>> builtin_math_string_functions();
// The list functions (one-based positions).
std::vector<std::shared_ptr<const ScalarFunction>> builtin_list_functions();

inline std::vector<std::shared_ptr<const ScalarFunction>> builtin_scalar_functions() {
  auto out = builtin_math_string_functions();
  auto lists = builtin_list_functions();
  out.insert(out.end(), lists.begin(), lists.end());
  return out;
}

// Whether each text matches its row's pattern (RE2 through the compute kernels, compiled once
// per distinct pattern of the batch); `full` anchors the pattern at both ends. A null text or
// pattern gives null; `n` is the row count when either side is an array.
RelResult<arrow::Datum> regex_match(const arrow::Datum& text, const arrow::Datum& pattern, bool icase,
                                    bool negate, bool full, int64_t n);

// count, sum, avg, min, max, array_agg.
std::vector<std::shared_ptr<const AggregateFunction>> builtin_aggregate_functions();

}  // namespace kw::relational
