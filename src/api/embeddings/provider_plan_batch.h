// One request batch of a provider embedding plan, in plan order.
#pragma once

#include <cstdint>

namespace kw::api {

struct ProviderPlanBatch {
  uint64_t items = 0;  // inputs in the batch
  uint64_t input_bytes = 0;
  uint64_t input_tokens = 0;
};

}  // namespace kw::api
