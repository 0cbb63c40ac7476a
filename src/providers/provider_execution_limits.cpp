/*
 * Checks the limits of an invocation and computes its capped, doubling retry delays.
 */
#include "providers/provider_execution_limits.h"

namespace kw::providers {

bool valid_execution_limits(const ProviderExecutionLimits& limits) {
  // Retries, call interval and first backoff may be zero.
  return limits.provider_calls != 0 && limits.input_token_exposure != 0 &&
         limits.estimated_cost_microunits != 0 && limits.timeout.count() > 0 &&
         limits.minimum_call_interval.count() >= 0 && limits.retry_backoff.count() >= 0 &&
         limits.maximum_retry_backoff >= limits.retry_backoff;
}

std::chrono::nanoseconds retry_backoff_for_attempt(const ProviderExecutionLimits& limits,
                                                   uint64_t attempt) {
  if (attempt == 0 || limits.retry_backoff.count() == 0) return std::chrono::nanoseconds(0);
  const auto cap = limits.maximum_retry_backoff;
  auto delay = limits.retry_backoff;
  // With 100 ms and a 2 s cap, attempts 1 to 6 wait 100, 200, 400, 800, 1600 and 2000 ms. Reaching
  // the cap ends the loop, however large the attempt.
  for (uint64_t i = 1; i < attempt && delay < cap; ++i) {
    // Halving the cap instead of doubling the delay keeps the test free of overflow.
    delay = delay > cap / 2 ? cap : delay * 2;
  }
  return delay;
}

}  // namespace kw::providers
