/*
 * Sends the batches of a plan through the retry loop one at a time and joins the returned rows
 * into one checked batch. For each batch the sizes are summed, the admission hook prices them, and
 * the price goes with the request into invoke_embeddings_with_retry. Rows collect in plan order,
 * and an error at any step ends the run without returning those already gathered.
 */
#include "providers/provider_batch_run.h"

#include <limits>

namespace kw::providers {

BatchAdmissionHook uncosted_batch_admission(const ProviderContract& contract) {
  // The contract is captured by value, so the hook may outlive the reference it was made from.
  return [contract](uint64_t items, uint64_t bytes, uint64_t tokens) {
    return provider_call_cost(contract, items, bytes, tokens, 0);
  };
}

ProviderResult<EmbeddingBatch> run_provider_batch_plan(ProviderEmbeddingCall& provider,
                                                       const ProviderBatchPlan& plan,
                                                       ProviderInvocation& invocation,
                                                       ProviderClock& clock,
                                                       const BatchAdmissionHook& admission,
                                                       const ProviderCancellation& cancellation) {
  using Class = ProviderErrorClass;
  const ProviderContract& contract = plan.contract;
  if (provider.contract() != contract || invocation.contract != contract) {
    return provider_fail(contract, Class::kInvalidRequest);
  }
  KW_TRY(cancellation());
  storage::UnsortedVectorRows gathered;
  gathered.uuids.reserve(plan.eligible.size());
  for (const DocumentEmbeddingRequest& batch : plan.batches) {
    KW_TRY(cancellation());
    uint64_t bytes = 0;
    uint64_t tokens = 0;
    for (const EmbeddingInput& input : batch.inputs) {
      // Tested by subtraction before adding, since an unsigned sum would wrap to a small number
      // and the batch would be charged too little.
      if (bytes > std::numeric_limits<uint64_t>::max() - input.text.size() ||
          tokens > std::numeric_limits<uint64_t>::max() - input.input_tokens) {
        return provider_fail(contract, Class::kResourceExhausted);
      }
      bytes += input.text.size();
      tokens += input.input_tokens;
    }
    // Admission comes before the emptiness test, so an error from the hook takes precedence over
    // kInvalidRequest.
    KW_ASSIGN_OR_RETURN(const ProviderCallCost cost, admission(batch.inputs.size(), bytes, tokens));
    if (batch.inputs.empty() || bytes == 0 || tokens == 0) {
      return provider_fail(contract, Class::kInvalidRequest);
    }
    KW_ASSIGN_OR_RETURN(
        EmbeddingBatch rows,
        invoke_embeddings_with_retry(invocation, cost, clock, cancellation, provider, batch, plan));
    // Ids and values are appended in the same order, which keeps each id's position in step with
    // its block of values.
    gathered.uuids.insert(gathered.uuids.end(), rows.uuids.begin(), rows.uuids.end());
    gathered.values.insert(gathered.values.end(), rows.values.begin(), rows.values.end());
  }
  std::optional<ProviderInvocationError> stopped;
  // Checking the joined rows against the whole eligible set covers what no single batch can show,
  // such as an id returned by two batches. `stopped` is passed on so that the error conversion
  // below can use it.
  auto batch =
      build_provider_embedding_batch(std::move(gathered), plan.eligible, plan.spec.dimension, false,
                                     plan.spec.vector_limits, cancellation, stopped);
  if (!batch) {
    return std::unexpected(
        embedding_batch_provider_error(contract, batch.error(), std::move(stopped)));
  }
  return std::move(*batch);
}

}  // namespace kw::providers
