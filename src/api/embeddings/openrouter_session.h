// The one OpenRouter session of an engine object: the checked settings, the provider contract
// built from them, the fixed limits and the credential. Every provider-backed operation checks
// its request against the session before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/embeddings/provider_embedding_plan.h"
#include "contract/error.h"
#include "providers/openrouter_client.h"
#include "providers/openrouter_origin.h"
#include "providers/provider_contract.h"
#include "providers/provider_credential.h"
#include "providers/provider_execution_limits.h"

namespace kw::api {

inline constexpr char kSessionTokenizer[] = "knotwright_utf8_byte_upper_bound";

struct OpenRouterSessionSettings {
  std::string origin;
  std::string model;
  std::string revision = "unavailable";
  std::string response_contract_version = "v1";
  providers::ProviderCapabilitySet capabilities;
  uint64_t max_input_tokens = 1'000'000;
  uint64_t transport_timeout_millis = 30'000;
  uint64_t estimated_cost_microunits_per_token = 1;
};

class OpenRouterSession final {
 public:
  const OpenRouterSessionSettings& settings() const { return settings_; }
  const providers::ProviderContract& contract() const { return contract_; }
  const providers::OpenRouterTransport& transport() const { return transport_; }
  const providers::ProviderExecutionLimits& execution_limits() const { return execution_; }
  const providers::ProviderRequestLimits& request_limits() const { return request_; }
  std::chrono::nanoseconds transport_timeout() const { return transport_.timeout; }
  const providers::ProviderCredential& credential() const { return credential_; }

 private:
  friend Result<std::shared_ptr<const OpenRouterSession>> open_openrouter_session(
      const OpenRouterSessionSettings& settings, std::string_view credential);

  OpenRouterSessionSettings settings_;
  providers::ProviderContract contract_;
  providers::OpenRouterTransport transport_;
  providers::ProviderExecutionLimits execution_;
  providers::ProviderRequestLimits request_;
  providers::ProviderCredential credential_;
};

// The estimated cost of one call: its input tokens times the cost per token; resource_exhausted
// past 64 bits.
providers::ProviderResult<uint64_t> estimate_call_cost(const providers::ProviderContract& contract,
                                                       uint64_t microunits_per_token,
                                                       uint64_t input_tokens);

// The checks run in this order: contract fields, request limits, execution limits, origin and
// time-out, credential. A failure opens nothing.
Result<std::shared_ptr<const OpenRouterSession>> open_openrouter_session(
    const OpenRouterSessionSettings& settings, std::string_view credential);

// A second session from the same settings and a copy of the credential, checked again: what a
// refresh binding keeps, so a later configure leaves earlier spaces' refreshes as they were.
Result<std::shared_ptr<const OpenRouterSession>> reopen_openrouter_session(
    const OpenRouterSession& session);

// The origin and time-out checked again, then a client with a copy of the credential.
providers::ProviderResult<providers::OpenRouterClient> build_openrouter_client(
    const OpenRouterSession& session);

// The plan the Python layer builds for `name`, `label` and `properties` under the session.
ProviderEmbeddingPlan session_embedding_plan(const OpenRouterSession& session, std::string name,
                                             std::string label, std::vector<std::string> properties,
                                             uint32_t dimensions, bool l2, bool replace);

bool same_execution_limits(const providers::ProviderExecutionLimits& a,
                           const providers::ProviderExecutionLimits& b);

// Validation "provider embedding request does not match the configured session contract and
// limits" unless contract and both limit records equal the session's.
Status check_plan_matches_session(const OpenRouterSession& session,
                                  const ProviderEmbeddingPlan& plan);

// The session-gated inspection: the plan checked against the session, then inspected.
ProviderOperationResult<ProviderPlanInspection> inspect_provider_embedding_plan(
    const OpenRouterSession& session, const KnotWright& engine, const ProviderEmbeddingPlan& plan);

}  // namespace kw::api
