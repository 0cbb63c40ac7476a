// Runs a provider batch plan: the batches one after another in plan order, each admitted and
// sent through the embedding retry loop, then every returned row checked as one batch.
#pragma once

#include <cstdint>
#include <functional>

#include "providers/provider_invocation.h"

namespace kw::providers {

// What one batch is charged, from its input count, byte sum and token sum.
using BatchAdmissionHook = std::function<ProviderResult<ProviderCallCost>(
    uint64_t items, uint64_t bytes, uint64_t tokens)>;

// A batch charged its items, bytes and tokens at no estimated cost.
BatchAdmissionHook uncosted_batch_admission(const ProviderContract& contract);

// The invocation's contract and the provider's must both equal the plan's. The rows are checked
// against the plan's eligible set and dimension, without normalising again (each batch was
// normalised when it was validated).
ProviderResult<EmbeddingBatch> run_provider_batch_plan(ProviderEmbeddingCall& provider,
                                                       const ProviderBatchPlan& plan,
                                                       ProviderInvocation& invocation,
                                                       ProviderClock& clock,
                                                       const BatchAdmissionHook& admission,
                                                       const ProviderCancellation& cancellation);

}  // namespace kw::providers
