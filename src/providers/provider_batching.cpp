/*
 * Checks that a provider contract fits an embedding space and cuts a sorted list of inputs into
 * document embedding requests. Planning first settles capability, limits and storage bounds, then
 * records index ranges in one pass over the inputs, and only then builds a request from each
 * range. The two entry points share the helpers that treat a zero limit as missing.
 */
#include "providers/provider_batching.h"

#include <algorithm>
#include <limits>

namespace kw::providers {
namespace {

using Class = ProviderErrorClass;

// The non-zero dimension matters beyond completeness: plan_provider_batches divides by it.
bool batch_limits_complete(const ProviderEmbeddingSpec& spec) {
  const auto& b = spec.batch_limits;
  return spec.dimension != 0 && b.items != 0 && b.input_bytes != 0 && b.input_tokens != 0;
}

bool request_limits_complete(const ProviderRequestLimits& r) {
  return r.items != 0 && r.input_bytes != 0 && r.input_tokens != 0 && r.output_values != 0 &&
         r.provider_calls != 0;
}

// Returns true on overflow and leaves `sum` untouched; otherwise adds the value and returns false.
bool add_exceeds_u64(uint64_t& sum, uint64_t value) {
  if (sum > std::numeric_limits<uint64_t>::max() - value) return true;
  sum += value;
  return false;
}

}  // namespace

ProviderResult<ProviderEmbeddingBinding> validate_provider_request_limits(
    const storage::EmbeddingCompatibilityDescriptor& descriptor, const ProviderContract& contract,
    const ProviderEmbeddingSpec& spec, uint64_t first_pass_through, uint64_t second_pass_through) {
  const auto refuse = [&] { return provider_fail(contract, Class::kInvalidRequest); };
  if (!batch_limits_complete(spec) || !request_limits_complete(spec.request_limits) ||
      !storage::validate_vector_batch(spec.dimension, spec.vector_limits)) {
    return refuse();
  }
  // The pointer is null when the space came from some other kind of producer, which is refused
  // like a mismatch. Capabilities are not compared here; plan_provider_batches asks for the one it
  // needs.
  const auto* remote = std::get_if<storage::RemoteProducer>(&descriptor.producer);
  if (remote == nullptr || remote->provider != contract.provider ||
      remote->model != contract.model || remote->revision != contract.revision ||
      remote->response_contract_version != contract.response_contract_version) {
    return refuse();
  }
  const auto expected_normalization = spec.normalize ? storage::EmbeddingNormalization::kL2
                                                     : storage::EmbeddingNormalization::kNone;
  if (descriptor.dimensions != spec.dimension ||
      descriptor.normalization != expected_normalization) {
    return refuse();
  }
  if (!descriptor.tokenizer || *descriptor.tokenizer != contract.tokenizer ||
      descriptor.chunking != contract.chunking) {
    return refuse();
  }
  // The binding keeps a pointer to the descriptor, so the descriptor must outlive it; contract and
  // spec are held by value.
  return ProviderEmbeddingBinding{contract, spec, &descriptor, first_pass_through,
                                  second_pass_through};
}

ProviderResult<ProviderBatchPlan> plan_provider_batches(const ProviderContract& contract,
                                                        std::span<const EmbeddingInput> inputs,
                                                        const ProviderEmbeddingSpec& spec,
                                                        const ProviderCancellation& cancellation) {
  KW_TRY(cancellation());
  KW_TRY(require_provider_capability(contract, ProviderCapability::kDocumentEmbeddings));
  if (!batch_limits_complete(spec) || !request_limits_complete(spec.request_limits)) {
    return provider_fail(contract, Class::kInvalidRequest);
  }
  if (auto schema = storage::validate_vector_batch(spec.dimension, spec.vector_limits); !schema) {
    switch (schema.error().kind()) {
      case storage::SearchStorageError::Kind::kCancelled:
        return provider_fail(contract, Class::kCancelled);
      case storage::SearchStorageError::Kind::kResourceExhausted:
        return provider_fail(contract, Class::kResourceExhausted);
      default:
        return provider_fail(contract, Class::kMalformedResponse);
    }
  }
  const uint64_t n = inputs.size();
  const auto& vl = spec.vector_limits;
  // The division comes first so that n * dimension cannot wrap. With dimension 1000 and
  // vector_cells 3000, three inputs pass and four are refused.
  if (n > std::numeric_limits<uint64_t>::max() / spec.dimension || n > vl.stored_vectors ||
      n > vl.eligible_nodes || n * spec.dimension > vl.vector_cells) {
    return provider_fail(contract, Class::kResourceExhausted);
  }
  if (n == 0) return provider_fail(contract, Class::kInvalidRequest);
  // Ids must rise strictly, so duplicates are refused along with unsorted input. The hinted
  // inserts into `eligible` at the end rely on this order.
  for (size_t i = 1; i < n; ++i) {
    if (!(inputs[i - 1].node_uuid < inputs[i].node_uuid)) {
      return provider_fail(contract, Class::kInvalidRequest);
    }
  }
  const auto& batch = spec.batch_limits;
  const auto& request = spec.request_limits;
  // The tighter of batch and request limit applies to each run. The tokenizer's maximum bounds a
  // single input only, not the sum of a run.
  const uint64_t items_bound = std::min(batch.items, request.items);
  const uint64_t bytes_bound = std::min(batch.input_bytes, request.input_bytes);
  const uint64_t tokens_bound = std::min(batch.input_tokens, request.input_tokens);
  const uint64_t input_token_cap = std::min(tokens_bound, contract.tokenizer.max_input_tokens);

  // Each run is [first, first + count).
  struct Run {
    size_t first = 0;
    size_t count = 0;
  };
  std::vector<Run> runs;
  Run open;
  uint64_t bytes = 0;
  uint64_t tokens = 0;
  for (size_t i = 0; i < n; ++i) {
    KW_TRY(cancellation());
    const EmbeddingInput& input = inputs[i];
    if (input.text.empty() || input.input_tokens == 0) {
      return provider_fail(contract, Class::kInvalidRequest);
    }
    // An input that breaks a bound by itself could not be sent in any run. Refusing it here means
    // a run of one input always fits, so the restart below needs no further check.
    if (input.text.size() > bytes_bound || input.input_tokens > input_token_cap) {
      return provider_fail(contract, Class::kResourceExhausted);
    }
    // The sums are tried on copies, because the open run must keep its own totals if this input
    // turns out to belong to the next run.
    uint64_t new_bytes = bytes;
    uint64_t new_tokens = tokens;
    if (add_exceeds_u64(new_bytes, input.text.size()) ||
        add_exceeds_u64(new_tokens, input.input_tokens)) {
      return provider_fail(contract, Class::kResourceExhausted);
    }
    if (open.count == 0) {
      open = {i, 1};
      bytes = new_bytes;
      tokens = new_tokens;
      continue;
    }
    // With a token bound of 100 and the other bounds wide, inputs of 40, 50, 30 and 80 tokens give
    // the runs {0, 2}, {2, 1} and {3, 1}: 90 + 30 and then 30 + 80 would pass 100. A sum equal to
    // the bound still fits.
    if (open.count + 1 > items_bound || new_bytes > bytes_bound || new_tokens > tokens_bound) {
      runs.push_back(open);
      open = {i, 1};
      bytes = input.text.size();
      tokens = input.input_tokens;
      continue;
    }
    ++open.count;
    bytes = new_bytes;
    tokens = new_tokens;
  }
  // The loop stores a run only when a later input closes it, so the last one is added here. It is
  // never empty, as n is at least 1.
  runs.push_back(open);

  // Requests are built under the same tightened bounds that shaped the runs; the output and call
  // limits come from the request limits unchanged.
  const ProviderRequestLimits limits{items_bound, bytes_bound, tokens_bound, request.output_values,
                                     request.provider_calls};
  ProviderBatchPlan plan{contract, {}, spec, {}};
  plan.batches.reserve(runs.size());
  for (const Run& run : runs) {
    KW_TRY(cancellation());
    KW_ASSIGN_OR_RETURN(auto built, build_document_embedding_request(
                                        contract, inputs.subspan(run.first, run.count), limits));
    plan.batches.push_back(std::move(built));
  }
  for (const EmbeddingInput& input : inputs)
    plan.eligible.insert(plan.eligible.end(), input.node_uuid);
  return plan;
}

}  // namespace kw::providers
