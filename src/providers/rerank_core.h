// Rescoring fused candidates by the provider: the prepared request is proved to describe exactly
// these candidates under exactly the provider's contract, the call runs through the bounded
// retry loop, and the candidates come back in the provider's order, each keeping its channel.
// Under "canonical_unreranked" a failure on the provider's side keeps the candidates as given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "providers/provider_invocation.h"
#include "storage/search/hybrid_fusion.h"

namespace kw::providers {

struct RerankReceipt {
  std::string provider;
  std::string model;
  std::string revision;
  std::string response_contract_version;
  TokenizerContract tokenizer;
  std::optional<ChunkingPolicy> chunking;
  uint64_t items = 0;
  uint64_t input_bytes = 0;
  uint64_t input_tokens = 0;
};

struct RerankOutcome {
  enum class Kind : uint8_t { kReranked, kNotInvoked, kKeptCanonical };
  Kind kind = Kind::kNotInvoked;
  std::vector<storage::FusedSearchHit> hits;
  RerankReceipt receipt;
  std::optional<ProviderErrorClass> absorbed;  // kKeptCanonical only
};

using RerankCostEstimate =
    std::function<ProviderResult<uint64_t>(uint64_t items, uint64_t input_bytes, uint64_t tokens)>;

ProviderResult<RerankOutcome> rerank_search_hits(
    std::span<const storage::FusedSearchHit> candidates, const ProviderRerankRequest* request,
    ProviderRerankCall& provider, ProviderInvocation& invocation, ProviderClock& clock,
    bool keep_canonical_on_failure, const RerankCostEstimate& estimate_cost,
    const ProviderCancellation& cancellation);

}  // namespace kw::providers
