#pragma once

#include <chrono>
#include <cstdint>

namespace kw::providers {

// What one provider invocation may spend; the defaults are the OpenRouter session's.
struct ProviderExecutionLimits {
  uint64_t provider_calls = 128;
  uint64_t retries = 2;
  uint64_t input_token_exposure = 1'000'000;
  uint64_t estimated_cost_microunits = UINT64_MAX;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds minimum_call_interval{0};
  std::chrono::nanoseconds retry_backoff = std::chrono::milliseconds(100);
  std::chrono::nanoseconds maximum_retry_backoff = std::chrono::seconds(2);
};

// The three budgets and the time-out non-zero, and the backoff cap not below the first delay.
bool valid_execution_limits(const ProviderExecutionLimits& limits);

// The delay before attempt `attempt` of one request (0 for its first call): the first retry
// waits `retry_backoff`, each later one twice the one before, never past the cap.
std::chrono::nanoseconds retry_backoff_for_attempt(const ProviderExecutionLimits& limits,
                                                   uint64_t attempt);

}  // namespace kw::providers
