// Binding a session's provider contract to an embedding space, and splitting the documents to
// embed into requests that each keep within the request and batch bounds.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "providers/provider_requests.h"
#include "storage/records/compatibility_descriptor.h"
#include "storage/vectors/vector_store.h"

namespace kw::providers {

// The bounds of one batch.
struct ProviderBatchLimits {
  uint64_t items = 0;
  uint64_t input_bytes = 0;
  uint64_t input_tokens = 0;
  bool operator==(const ProviderBatchLimits&) const = default;
};

struct ProviderEmbeddingSpec {
  ProviderRequestLimits request_limits;
  ProviderBatchLimits batch_limits;
  uint64_t dimension = 0;
  storage::VectorLimits vector_limits;
  bool normalize = false;  // the space's normalization is l2
};

struct ProviderEmbeddingBinding {
  ProviderContract contract;
  ProviderEmbeddingSpec spec;
  const storage::EmbeddingCompatibilityDescriptor* descriptor = nullptr;
  // Carried through unchanged for the caller.
  uint64_t first_pass_through = 0;
  uint64_t second_pass_through = 0;
};

// Requests in input order; they refer to the inputs, which must outlive the plan.
struct ProviderBatchPlan {
  ProviderContract contract;
  std::vector<DocumentEmbeddingRequest> batches;
  ProviderEmbeddingSpec spec;
  std::set<Uuid> eligible;
};

// invalid_request, named after the contract, unless the space was produced by exactly this
// remote provider and tokenizer and the spec is complete.
ProviderResult<ProviderEmbeddingBinding> validate_provider_request_limits(
    const storage::EmbeddingCompatibilityDescriptor& descriptor, const ProviderContract& contract,
    const ProviderEmbeddingSpec& spec, uint64_t first_pass_through, uint64_t second_pass_through);

// Greedy and in input order: each batch is a run of consecutive inputs that the next input would
// have pushed past a bound; no input is split or dropped.
ProviderResult<ProviderBatchPlan> plan_provider_batches(const ProviderContract& contract,
                                                        std::span<const EmbeddingInput> inputs,
                                                        const ProviderEmbeddingSpec& spec,
                                                        const ProviderCancellation& cancellation);

}  // namespace kw::providers
