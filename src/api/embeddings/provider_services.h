// What one provider-backed operation borrows from the session: the provider's calls, a clock, the
// session tokenizer's counter, the call cost estimate and the cancellation of the running call.
// Built per operation and dropped when it ends; tests build their own around a fake provider.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "providers/provider_calls.h"
#include "providers/provider_cancellation.h"
#include "providers/provider_clock.h"

namespace kw::api {

class OpenRouterSession;

using ProviderTokenCount = std::function<providers::ProviderResult<uint64_t>(std::string_view)>;
// The estimated cost, in microunits, of a call of the given items, bytes and tokens.
using ProviderCostEstimate = std::function<providers::ProviderResult<uint64_t>(
    uint64_t items, uint64_t input_bytes, uint64_t input_tokens)>;

struct ProviderServices {
  std::shared_ptr<providers::ProviderEmbeddingCall> embedding;
  std::shared_ptr<providers::ProviderQueryEmbeddingCall> query;
  std::shared_ptr<providers::ProviderRerankCall> rerank;
  std::shared_ptr<providers::ProviderClock> clock;
  ProviderTokenCount count_tokens;
  ProviderCostEstimate estimate_cost;
  providers::ProviderCancellation cancellation;
};

// A fresh OpenRouter client of the session, with a system clock whose origin is now, the byte
// counter, the session's cost per token and the cancellation of the call running on the
// checking thread (the interrupt key).
providers::ProviderResult<ProviderServices> session_provider_services(
    const OpenRouterSession& session);

}  // namespace kw::api
