// Which parameter names a descriptor of each verb and algorithm may carry.
#pragma once

#include <string_view>
#include <vector>

#include "contract/algorithm_catalog.h"

namespace kw::invocation {

struct RegisteredNames {
  std::vector<std::string_view> accepted;
  // Empty when any subset of `accepted` will do; otherwise the exact set, sorted.
  std::vector<std::string_view> exact;
};

RegisteredNames registered_parameter_names(AlgorithmId id);

}  // namespace kw::invocation
