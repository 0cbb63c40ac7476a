// Every provider call runs inside an invocation: one contract, budgets of calls, tokens and cost,
// a least spacing between calls, bounded retries with doubled backoff and one time budget from
// the start, all read off an injectable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "providers/provider_batching.h"
#include "providers/provider_calls.h"
#include "providers/provider_clock.h"
#include "providers/provider_execution_limits.h"

namespace kw::providers {

// What one call is charged at admission; only the tokens and the cost count against budgets.
struct ProviderCallCost {
  uint64_t items = 0;
  uint64_t input_bytes = 0;
  uint64_t input_tokens = 0;
  uint64_t estimated_cost_microunits = 0;
};

// Owned by the operation that began it; changed only when a call is committed.
struct ProviderInvocation {
  ProviderContract contract;
  std::chrono::nanoseconds started_at{0};
  ProviderExecutionLimits limits;
  std::optional<std::chrono::nanoseconds> last_call_at;
  uint64_t calls = 0;
  uint64_t input_tokens = 0;
  uint64_t estimated_cost_microunits = 0;
};

// The counters an admitted call would leave.
struct AdmittedCall {
  uint64_t calls = 0;
  uint64_t input_tokens = 0;
  uint64_t estimated_cost_microunits = 0;
};

// invalid_request when the limits are not valid (see `valid_execution_limits`).
ProviderResult<ProviderInvocation> begin_provider_invocation(const ProviderContract& contract,
                                                             const ProviderExecutionLimits& limits,
                                                             const ProviderClock& clock);

// invalid_request when `items`, `input_bytes` or `input_tokens` is 0.
ProviderResult<ProviderCallCost> provider_call_cost(const ProviderContract& contract,
                                                    uint64_t items, uint64_t input_bytes,
                                                    uint64_t input_tokens,
                                                    uint64_t estimated_cost_microunits);

// invalid_request for a reading before the start, timeout once `timeout` has elapsed.
ProviderResult<void> check_deadline_at(const ProviderContract& contract,
                                       std::chrono::nanoseconds started_at,
                                       std::chrono::nanoseconds timeout,
                                       std::chrono::nanoseconds now);
// The cancellation first, then the deadline at the clock's reading.
ProviderResult<void> check_invocation_deadline(const ProviderInvocation& invocation,
                                               const ProviderClock& clock,
                                               const ProviderCancellation& cancellation);

ProviderResult<AdmittedCall> admit_provider_call(const ProviderInvocation& invocation,
                                                 const ProviderCallCost& cost);
ProviderResult<std::chrono::nanoseconds> call_interval_wait(const ProviderInvocation& invocation,
                                                            const ProviderClock& clock);
ProviderResult<std::chrono::nanoseconds> remaining_invocation_time(
    const ProviderInvocation& invocation, const ProviderClock& clock);

// The probe a call and its validation ask: the caller's cancellation, then the invocation's
// time budget. It refers to its arguments, which must outlive it.
ProviderCancellation provider_call_probe(const ProviderInvocation& invocation,
                                         const ProviderClock& clock,
                                         const ProviderCancellation& cancellation);

// invalid_request, named after the provider's contract, unless the request's equals it.
ProviderResult<void> check_request_contract(const ProviderContract& provider_contract,
                                            const ProviderContract& request_contract);

// Bounded retry loops: timeout, transport and provider_rejected are retried within `retries`;
// every attempt is charged; a response that comes after the time budget is lost.
ProviderResult<std::vector<RerankedCandidate>> invoke_rerank_with_retry(
    ProviderInvocation& invocation, const ProviderCallCost& cost, ProviderClock& clock,
    const ProviderCancellation& cancellation, ProviderRerankCall& provider,
    const ProviderRerankRequest& request);
ProviderResult<EmbeddingBatch> invoke_embeddings_with_retry(
    ProviderInvocation& invocation, const ProviderCallCost& cost, ProviderClock& clock,
    const ProviderCancellation& cancellation, ProviderEmbeddingCall& provider,
    const DocumentEmbeddingRequest& request, const ProviderBatchPlan& plan);

// One call without budgets, spacing, retries or time budget: the contract check, the
// cancellation, then the provider with the cancellation as its probe.
ProviderResult<std::vector<float>> invoke_provider_once(ProviderQueryEmbeddingCall& provider,
                                                        const QueryEmbeddingRequest& request,
                                                        const ProviderCancellation& cancellation);
ProviderResult<std::vector<RawRerankItem>> invoke_provider_once(
    ProviderRerankCall& provider, const ProviderRerankRequest& request,
    const ProviderCancellation& cancellation);

}  // namespace kw::providers
