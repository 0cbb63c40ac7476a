#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <vector>

#include "providers/provider_calls.h"
#include "providers/provider_clock.h"

namespace kw::providers::testing {

// A clock that moves only when told to or when slept on; it keeps every sleep it was asked for.
class ScriptedClock final : public ProviderClock {
 public:
  std::chrono::nanoseconds now() const override { return now_; }
  ProviderResult<void> sleep(std::chrono::nanoseconds duration,
                             const ProviderCancellation& cancellation) override {
    sleeps.push_back(duration);
    KW_TRY(cancellation());
    now_ += duration;
    return {};
  }
  void advance(std::chrono::nanoseconds by) { now_ += by; }
  void set(std::chrono::nanoseconds to) { now_ = to; }

  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  std::chrono::nanoseconds now_{0};
};

// Answers each call with the next scripted step: a failure class, or a success built from the
// request. A step may move the clock, as a slow answer would.
struct ScriptedStep {
  std::optional<ProviderErrorClass> failure;
  std::chrono::nanoseconds takes{0};
};

class ScriptedProvider final : public ProviderRerankCall, public ProviderEmbeddingCall {
 public:
  ScriptedProvider(ProviderContract contract, ScriptedClock& clock)
      : contract_(std::move(contract)), clock_(clock) {}

  const ProviderContract& contract() const override { return contract_; }

  ProviderResult<std::vector<RawRerankItem>> rerank(const ProviderRerankRequest& request,
                                                    const ProviderCancellation&) override {
    KW_TRY(next());
    std::vector<RawRerankItem> out;
    for (const RerankDocument& d : request.documents) {
      const double score = d.position <= rerank_scores.size() ? rerank_scores[d.position - 1]
                                                              : static_cast<double>(d.position);
      out.push_back({d.node_uuid, score});
    }
    return out;
  }

  ProviderResult<std::vector<RawEmbeddingItem>> embed_documents(
      const DocumentEmbeddingRequest& request, const ProviderCancellation&) override {
    KW_TRY(next());
    std::vector<RawEmbeddingItem> out;
    for (const EmbeddingInput& input : request.inputs) {
      out.push_back({{static_cast<float>(input.text.size()), 1.0f}, input.node_uuid});
    }
    return out;
  }

  std::deque<ScriptedStep> script;
  // Rerank scores by document position from 1; a position past the end scores as itself.
  std::vector<double> rerank_scores;
  int calls = 0;

 private:
  ProviderResult<void> next() {
    ++calls;
    ScriptedStep step;
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    clock_.advance(step.takes);
    if (step.failure) return provider_fail(contract_, *step.failure);
    return {};
  }

  ProviderContract contract_;
  ScriptedClock& clock_;
};

}  // namespace kw::providers::testing
