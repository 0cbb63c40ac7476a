#pragma once

#include <memory>
#include <vector>

#include "relational/function.h"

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

// count, sum, avg, min, max, array_agg.
std::vector<std::shared_ptr<const AggregateFunction>> builtin_aggregate_functions();

}  // namespace kw::relational
