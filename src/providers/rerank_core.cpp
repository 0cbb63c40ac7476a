/*
 * Rescores fused search hits through a provider and returns them with a receipt of the contract
 * and the amounts sent. Before the call, provider, invocation and request must share one contract,
 * and the request must list the candidates one for one. The request is then measured, priced and
 * handed to the retry loop together with the caller's `invocation`. The new scores are sorted into
 * the hits, or, for some failures and only if the caller allows it, the candidates return
 * unchanged.
 */
#include "providers/rerank_core.h"

#include <cmath>
#include <limits>

#include "storage/text/search_orderings.h"

namespace kw::providers {

namespace {

// The three counts stay 0 here and are set once the request has been checked and summed, so an
// outcome without candidates reports nothing sent.
RerankReceipt receipt_of(const ProviderContract& c) {
  RerankReceipt r;
  r.provider = c.provider;
  r.model = c.model;
  r.revision = c.revision;
  r.response_contract_version = c.response_contract_version;
  r.tokenizer = c.tokenizer;
  r.chunking = c.chunking;
  return r;
}

bool add(uint64_t& total, uint64_t value) {
  if (total > std::numeric_limits<uint64_t>::max() - value) return false;
  total += value;
  return true;
}

}  // namespace

ProviderResult<RerankOutcome> rerank_search_hits(
    std::span<const storage::FusedSearchHit> candidates, const ProviderRerankRequest* request,
    ProviderRerankCall& provider, ProviderInvocation& invocation, ProviderClock& clock,
    bool keep_canonical_on_failure, const RerankCostEstimate& estimate_cost,
    const ProviderCancellation& cancellation) {
  const ProviderContract& contract = provider.contract();
  const auto refuse = [&](ProviderErrorClass c) { return provider_fail(contract, c); };
  if (!has_provider_capability(contract.capabilities, ProviderCapability::kCandidateReranking)) {
    return refuse(ProviderErrorClass::kUnsupportedCapability);
  }
  if (!(invocation.contract == contract)) return refuse(ProviderErrorClass::kInvalidRequest);
  RerankOutcome outcome;
  outcome.receipt = receipt_of(contract);
  if (candidates.empty()) {
    // An empty list must come without a request. It ends as `kNotInvoked` with no hits and leaves
    // the invocation untouched, though a cancelled caller still gets the cancellation error.
    if (request != nullptr) return refuse(ProviderErrorClass::kInvalidRequest);
    if (auto c = cancellation(); !c) return std::unexpected(c.error());
    return outcome;
  }
  if (request == nullptr || !(request->contract == contract)) {
    return refuse(ProviderErrorClass::kInvalidRequest);
  }
  for (const auto& hit : candidates) {
    if (!std::isfinite(hit.score)) return refuse(ProviderErrorClass::kInvalidRequest);
  }
  // The fusion's order, so a list it produced always passes and signed zeros never tie.
  if (!storage::is_strict_hit_order(candidates)) return refuse(ProviderErrorClass::kInvalidRequest);
  if (request->documents.size() != candidates.size()) {
    return refuse(ProviderErrorClass::kInvalidRequest);
  }
  for (size_t k = 0; k < candidates.size(); ++k) {
    const auto& doc = request->documents[k];
    if (doc.node_uuid.bytes() != candidates[k].node_uuid || doc.position != k + 1) {
      return refuse(ProviderErrorClass::kInvalidRequest);
    }
  }
  if (auto c = cancellation(); !c) return std::unexpected(c.error());
  uint64_t bytes = request->query.size();
  uint64_t tokens = request->query_input_tokens;
  for (const auto& doc : request->documents) {
    if (!add(bytes, doc.text.size()) || !add(tokens, doc.input_tokens)) {
      return refuse(ProviderErrorClass::kResourceExhausted);
    }
  }
  outcome.receipt.items = request->documents.size();
  outcome.receipt.input_bytes = bytes;
  outcome.receipt.input_tokens = tokens;
  auto estimate = estimate_cost(outcome.receipt.items, bytes, tokens);
  if (!estimate) return std::unexpected(estimate.error());
  auto cost = provider_call_cost(contract, outcome.receipt.items, bytes, tokens, *estimate);
  if (!cost) return std::unexpected(cost.error());
  auto reranked =
      invoke_rerank_with_retry(invocation, *cost, clock, cancellation, provider, *request);
  if (!reranked) {
    const auto c = reranked.error().error_class;
    // Only failures of the retry loop get this far; the refusals above are returned even with
    // `keep_canonical_on_failure` set. Error classes numbered 0 to 2 are passed on as well, so the
    // numeric order of `ProviderErrorClass` matters here.
    if (keep_canonical_on_failure && static_cast<uint8_t>(c) > 2) {
      outcome.kind = RerankOutcome::Kind::kKeptCanonical;
      outcome.hits.assign(candidates.begin(), candidates.end());
      outcome.absorbed = c;
      return outcome;
    }
    return std::unexpected(reranked.error());
  }
  outcome.kind = RerankOutcome::Kind::kReranked;
  outcome.hits.reserve(candidates.size());
  // The k-th result is taken to belong to the k-th candidate, which is how `matched_on` finds its
  // hit again. Sorting must therefore wait until the loop is done.
  for (size_t k = 0; k < candidates.size(); ++k) {
    const auto& r = (*reranked)[k];
    outcome.hits.push_back(
        storage::FusedSearchHit{r.node_uuid.bytes(), r.score, candidates[k].matched_on});
  }
  storage::sort_search_hits(std::span<storage::FusedSearchHit>(outcome.hits));
  return outcome;
}

}  // namespace kw::providers
