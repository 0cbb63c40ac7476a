/*
 * Runs provider calls under budgets for calls, tokens, cost and time, whose running totals live in
 * a ProviderInvocation that the caller keeps. begin_provider_invocation starts the clock; both
 * retry forms then go through invoke_with_retry, which for each attempt checks the deadline,
 * admits the cost, waits if it must, books the call and only then asks the provider. Admission
 * merely computes the new totals, and the loop stores them. The invoke_provider_once forms use
 * neither budgets nor retries.
 */
#include "providers/provider_invocation.h"

#include <limits>

namespace kw::providers {
namespace {

using Class = ProviderErrorClass;
using std::chrono::nanoseconds;

// Other classes end the loop at their first occurrence. A timeout gets here only if it came from
// the attempt itself, since a spent invocation budget is caught before this test.
bool retryable(Class error_class) {
  return error_class == Class::kTimeout || error_class == Class::kTransport ||
         error_class == Class::kProviderRejected;
}

// The loop both retry forms share; `attempt` calls the provider with the probe and validates
// what it answered.
template <typename Value, typename Attempt>
ProviderResult<Value> invoke_with_retry(ProviderInvocation& invocation,
                                        const ProviderCallCost& cost, ProviderClock& clock,
                                        const ProviderCancellation& cancellation,
                                        const ProviderContract& provider_contract,
                                        const ProviderContract& request_contract,
                                        const Attempt& attempt) {
  // n counts the retries made so far: with retries at 2 the provider is called at most three
  // times, for n 0, 1 and 2, and the call budget may end it sooner.
  for (uint64_t n = 0;; ++n) {
    KW_TRY(check_invocation_deadline(invocation, clock, cancellation));
    // Admitted before the wait, so no time is slept for a call the budgets cannot pay. Nothing is
    // stored yet, so a sleep that fails or is cancelled spends no budget but time.
    KW_ASSIGN_OR_RETURN(const AdmittedCall admitted, admit_provider_call(invocation, cost));
    KW_ASSIGN_OR_RETURN(const nanoseconds wait, call_interval_wait(invocation, clock));
    // The longer wait covers both rules; they are not added. With 200 ms of interval left and a
    // backoff of 100 ms, the sleep is 200 ms.
    const nanoseconds delay = std::max(wait, retry_backoff_for_attempt(invocation.limits, n));
    if (delay.count() != 0) {
      KW_ASSIGN_OR_RETURN(const nanoseconds left, remaining_invocation_time(invocation, clock));
      // A sleep the time budget cannot outlast is not begun.
      if (delay >= left) return provider_fail(invocation.contract, Class::kTimeout);
      KW_TRY(clock.sleep(delay, cancellation));
      // The sleep has used up time and may have run longer than asked, so the deadline is tested
      // again before the call is booked.
      KW_TRY(check_invocation_deadline(invocation, clock, cancellation));
    }
    // Booked before the provider is asked, so failed attempts count against the budgets too. The
    // call interval runs from this moment, not from the end of the call.
    invocation.calls = admitted.calls;
    invocation.input_tokens = admitted.input_tokens;
    invocation.estimated_cost_microunits = admitted.estimated_cost_microunits;
    invocation.last_call_at = clock.now();

    const ProviderCancellation probe = provider_call_probe(invocation, clock, cancellation);
    // The lambda keeps an early return inside the attempt: its error lands in outcome and meets
    // the retry test below instead of leaving the loop.
    ProviderResult<Value> outcome = [&]() -> ProviderResult<Value> {
      KW_TRY(check_request_contract(provider_contract, request_contract));
      KW_TRY(probe());
      return attempt(probe);
    }();
    // Asked before the outcome is looked at, so a cancellation or a spent time budget replaces
    // even a good answer.
    KW_TRY(check_invocation_deadline(invocation, clock, cancellation));
    if (outcome) return outcome;
    // When retries run out, the last attempt's own error is returned.
    if (!retryable(outcome.error().error_class) || n >= invocation.limits.retries) {
      return outcome;
    }
  }
}

}  // namespace

ProviderResult<ProviderInvocation> begin_provider_invocation(const ProviderContract& contract,
                                                             const ProviderExecutionLimits& limits,
                                                             const ProviderClock& clock) {
  // Refused here so that the steps that follow can rely on a positive time-out and a cap not below
  // the first delay.
  if (!valid_execution_limits(limits)) return provider_fail(contract, Class::kInvalidRequest);
  ProviderInvocation invocation;
  invocation.contract = contract;
  invocation.started_at = clock.now();
  invocation.limits = limits;
  return invocation;
}

ProviderResult<ProviderCallCost> provider_call_cost(const ProviderContract& contract,
                                                    uint64_t items, uint64_t input_bytes,
                                                    uint64_t input_tokens,
                                                    uint64_t estimated_cost_microunits) {
  // The estimated cost may be zero; the three measured amounts may not.
  if (items == 0 || input_bytes == 0 || input_tokens == 0) {
    return provider_fail(contract, Class::kInvalidRequest);
  }
  return ProviderCallCost{items, input_bytes, input_tokens, estimated_cost_microunits};
}

ProviderResult<void> check_deadline_at(const ProviderContract& contract, nanoseconds started_at,
                                       nanoseconds timeout, nanoseconds now) {
  // A clock reading before the start is reported as an invalid request, not taken as extra time.
  if (now < started_at) return provider_fail(contract, Class::kInvalidRequest);
  // Elapsed time equal to the time-out already counts as expired: with 30 s, the check fails at
  // exactly 30 s.
  if (now - started_at < timeout) return {};
  return provider_fail(contract, Class::kTimeout);
}

ProviderResult<void> check_invocation_deadline(const ProviderInvocation& invocation,
                                               const ProviderClock& clock,
                                               const ProviderCancellation& cancellation) {
  // Asked first, so when the caller has cancelled and the time is also up, the cancellation is
  // what gets reported.
  KW_TRY(cancellation());
  return check_deadline_at(invocation.contract, invocation.started_at, invocation.limits.timeout,
                           clock.now());
}

ProviderResult<AdmittedCall> admit_provider_call(const ProviderInvocation& invocation,
                                                 const ProviderCallCost& cost) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const auto exhausted = [&] {
    return provider_fail(invocation.contract, Class::kResourceExhausted);
  };
  // Comparing against what is left below the maximum keeps the sums that follow from wrapping
  // round to small totals that would pass the limits.
  if (invocation.calls == kMax || invocation.input_tokens > kMax - cost.input_tokens ||
      invocation.estimated_cost_microunits > kMax - cost.estimated_cost_microunits) {
    return exhausted();
  }
  const AdmittedCall next{invocation.calls + 1, invocation.input_tokens + cost.input_tokens,
                          invocation.estimated_cost_microunits + cost.estimated_cost_microunits};
  const ProviderExecutionLimits& limits = invocation.limits;
  // Limits are inclusive: with 128 provider calls allowed, the 128th is admitted and the 129th
  // refused.
  if (limits.provider_calls < next.calls || limits.input_token_exposure < next.input_tokens ||
      limits.estimated_cost_microunits < next.estimated_cost_microunits) {
    return exhausted();
  }
  return next;
}

ProviderResult<nanoseconds> call_interval_wait(const ProviderInvocation& invocation,
                                               const ProviderClock& clock) {
  const nanoseconds now = clock.now();
  if (now < invocation.started_at) {
    return provider_fail(invocation.contract, Class::kInvalidRequest);
  }
  // The first call of an invocation has nothing to keep its distance from.
  if (!invocation.last_call_at) return nanoseconds(0);
  if (now < *invocation.last_call_at) {
    return provider_fail(invocation.contract, Class::kInvalidRequest);
  }
  const nanoseconds since = now - *invocation.last_call_at;
  const nanoseconds interval = invocation.limits.minimum_call_interval;
  // With an interval of 300 ms and 100 ms since the last call, 200 ms remain.
  return since >= interval ? nanoseconds(0) : interval - since;
}

ProviderResult<nanoseconds> remaining_invocation_time(const ProviderInvocation& invocation,
                                                      const ProviderClock& clock) {
  const nanoseconds now = clock.now();
  if (now < invocation.started_at) {
    return provider_fail(invocation.contract, Class::kInvalidRequest);
  }
  const nanoseconds elapsed = now - invocation.started_at;
  const nanoseconds timeout = invocation.limits.timeout;
  // Clamped to zero, so an expired invocation reports no time left rather than a negative span.
  return elapsed >= timeout ? nanoseconds(0) : timeout - elapsed;
}

ProviderCancellation provider_call_probe(const ProviderInvocation& invocation,
                                         const ProviderClock& clock,
                                         const ProviderCancellation& cancellation) {
  // Captures by reference, so the probe must not outlive the invocation, clock or cancellation it
  // was made from. Each call reads the clock anew, which lets a long provider call notice the
  // deadline midway.
  return [&invocation, &clock, &cancellation]() -> ProviderResult<void> {
    KW_TRY(cancellation());
    return check_deadline_at(invocation.contract, invocation.started_at, invocation.limits.timeout,
                             clock.now());
  };
}

ProviderResult<void> check_request_contract(const ProviderContract& provider_contract,
                                            const ProviderContract& request_contract) {
  if (provider_contract != request_contract) {
    // The error names the provider's own contract, not the one in the request.
    return provider_fail(provider_contract, Class::kInvalidRequest);
  }
  return {};
}

ProviderResult<std::vector<RerankedCandidate>> invoke_rerank_with_retry(
    ProviderInvocation& invocation, const ProviderCallCost& cost, ProviderClock& clock,
    const ProviderCancellation& cancellation, ProviderRerankCall& provider,
    const ProviderRerankRequest& request) {
  return invoke_with_retry<std::vector<RerankedCandidate>>(
      invocation, cost, clock, cancellation, provider.contract(), request.contract,
      [&](const ProviderCancellation& probe) -> ProviderResult<std::vector<RerankedCandidate>> {
        KW_ASSIGN_OR_RETURN(auto answer, provider.rerank(request, probe));
        // Validation is part of the attempt, so its error passes the same retry test as a failed
        // call, and the probe can stop it too.
        return validate_rerank_response(request, answer, probe);
      });
}

ProviderResult<EmbeddingBatch> invoke_embeddings_with_retry(
    ProviderInvocation& invocation, const ProviderCallCost& cost, ProviderClock& clock,
    const ProviderCancellation& cancellation, ProviderEmbeddingCall& provider,
    const DocumentEmbeddingRequest& request, const ProviderBatchPlan& plan) {
  return invoke_with_retry<EmbeddingBatch>(
      invocation, cost, clock, cancellation, provider.contract(), request.contract,
      [&](const ProviderCancellation& probe) -> ProviderResult<EmbeddingBatch> {
        KW_ASSIGN_OR_RETURN(auto answer, provider.embed_documents(request, probe));
        // The expected dimension, normalisation and vector limits come from the plan, not from the
        // answer.
        return validate_document_embedding_response(request, std::move(answer), plan.spec.dimension,
                                                    plan.spec.normalize, plan.spec.vector_limits,
                                                    probe);
      });
}

// One call with no time budget of its own: only the caller's cancellation can stop it, and the
// provider's answer is returned without validation here.
ProviderResult<std::vector<float>> invoke_provider_once(ProviderQueryEmbeddingCall& provider,
                                                        const QueryEmbeddingRequest& request,
                                                        const ProviderCancellation& cancellation) {
  KW_TRY(check_request_contract(provider.contract(), request.contract));
  KW_TRY(cancellation());
  return provider.embed_query(request, cancellation);
}

ProviderResult<std::vector<RawRerankItem>> invoke_provider_once(
    ProviderRerankCall& provider, const ProviderRerankRequest& request,
    const ProviderCancellation& cancellation) {
  KW_TRY(check_request_contract(provider.contract(), request.contract));
  KW_TRY(cancellation());
  // Returns the raw items; the retry form is the one that turns them into validated candidates.
  return provider.rerank(request, cancellation);
}

}  // namespace kw::providers
