/*
 * Opens a session from settings and a credential in a fixed chain of checks, then serves plans,
 * clients and cost estimates from it. The contract and limits are settled once at opening and
 * handed out as const, so session_embedding_plan copies them into a plan and
 * check_plan_matches_session later compares the plan with the same values. Clients are not kept:
 * build_openrouter_client makes one per call from the stored settings and credential. Failures
 * from the storage and provider layers become KwError where a Result is returned and stay provider
 * errors where a ProviderResult is.
 */
#include "api/embeddings/openrouter_session.h"

#include <limits>

#include "storage/records/search_storage_error.h"

namespace kw::api {

namespace {

using providers::ProviderErrorClass;

KwError selector_error(const storage::SearchStorageError& e) {
  return storage::search_storage_error_to_api(e);
}

// Only the token cap varies between sessions; identifier, version, count class and normalization
// are fixed. The result becomes part of the contract, so a plan made under another cap fails the
// contract comparison.
providers::TokenizerContract session_tokenizer(uint64_t max_input_tokens) {
  providers::TokenizerContract t;
  t.identifier = kSessionTokenizer;
  t.version = "v1";
  t.count_class = storage::TokenCountClass::kApproximate;
  t.max_input_tokens = max_input_tokens;
  t.normalization = "utf8_bytes_v1";
  return t;
}

}  // namespace

providers::ProviderResult<uint64_t> estimate_call_cost(const providers::ProviderContract& contract,
                                                       uint64_t microunits_per_token,
                                                       uint64_t input_tokens) {
  // Dividing first keeps the product from wrapping, and the zero test keeps the division defined.
  // At 3 microunits per token the largest accepted count is 6148914691236517205, whose product is
  // exactly the 64-bit maximum; one token more is refused. A zero rate costs 0 for any count.
  if (microunits_per_token != 0 &&
      input_tokens > std::numeric_limits<uint64_t>::max() / microunits_per_token) {
    return providers::provider_fail(contract, ProviderErrorClass::kResourceExhausted);
  }
  return input_tokens * microunits_per_token;
}

Result<std::shared_ptr<const OpenRouterSession>> open_openrouter_session(
    const OpenRouterSessionSettings& settings, std::string_view credential) {
  auto session = std::make_shared<OpenRouterSession>();
  auto contract = providers::new_provider_contract(
      std::nullopt, settings.model, settings.revision, settings.response_contract_version,
      settings.capabilities, session_tokenizer(settings.max_input_tokens), std::nullopt);
  if (!contract) return fail(selector_error(contract.error()));
  // Stored before the later steps because the execution-limit error and the trial client both read
  // the contract from the session.
  session->contract_ = std::move(*contract);
  auto limits = providers::check_provider_request_limits(providers::kSessionRequestLimits);
  if (!limits) return fail(selector_error(limits.error()));
  session->request_ = *limits;
  session->execution_ = providers::ProviderExecutionLimits{};
  if (!providers::valid_execution_limits(session->execution_)) {
    return fail(providers::provider_error_to_api(
        providers::provider_error(session->contract_, ProviderErrorClass::kInvalidRequest)));
  }
  const auto timeout = std::chrono::milliseconds(settings.transport_timeout_millis);
  auto transport = providers::validate_openrouter_origin(settings.origin, timeout);
  if (!transport) return fail(selector_error(transport.error()));
  session->transport_ = std::move(*transport);
  session->credential_ = providers::ProviderCredential(credential);
  // A client is built once only to prove the settings make one; it is dropped at once.
  if (auto client = providers::open_router_provider_new(
          session->contract_, providers::ProviderCredential(credential), session->transport_,
          providers::kSessionRequestBodyBytes, providers::kSessionResponseBodyBytes);
      !client) {
    return fail(providers::provider_error_to_api(client.error()));
  }
  // Later calls rebuild transports and whole sessions from this copy, so it must hold the settings
  // that were just checked. Every failure above returns before the session is handed out.
  session->settings_ = settings;
  return std::shared_ptr<const OpenRouterSession>(std::move(session));
}

providers::ProviderResult<providers::OpenRouterClient> build_openrouter_client(
    const OpenRouterSession& session) {
  const auto timeout = std::chrono::milliseconds(session.settings().transport_timeout_millis);
  auto transport = providers::validate_openrouter_origin(session.settings().origin, timeout);
  if (!transport) {
    // The return type carries provider errors, so a refused origin or time-out is reported as an
    // invalid request under the session's contract, without the detail of the transport error.
    return providers::provider_fail(session.contract(), ProviderErrorClass::kInvalidRequest);
  }
  return providers::open_router_provider_new(
      session.contract(), providers::ProviderCredential(session.credential().reveal()),
      std::move(*transport), providers::kSessionRequestBodyBytes,
      providers::kSessionResponseBodyBytes);
}

Result<std::shared_ptr<const OpenRouterSession>> reopen_openrouter_session(
    const OpenRouterSession& session) {
  return open_openrouter_session(session.settings(), session.credential().reveal());
}

ProviderEmbeddingPlan session_embedding_plan(const OpenRouterSession& session, std::string name,
                                             std::string label, std::vector<std::string> properties,
                                             uint32_t dimensions, bool l2, bool replace) {
  ProviderEmbeddingPlan plan;
  plan.name = std::move(name);
  plan.label = std::move(label);
  plan.properties = std::move(properties);
  // Contract and both limit records come straight from the session, so the plan passes
  // check_plan_matches_session on it as long as these three stay unchanged.
  plan.contract = session.contract();
  plan.execution_limits = session.execution_limits();
  plan.request_limits = session.request_limits();
  plan.dimensions = dimensions;
  plan.l2 = l2;
  plan.replace = replace;
  return plan;
}

bool same_execution_limits(const providers::ProviderExecutionLimits& a,
                           const providers::ProviderExecutionLimits& b) {
  // Compared field by field: a field added to the limits needs a term here, or plans differing in
  // that field alone would count as equal.
  return a.provider_calls == b.provider_calls && a.retries == b.retries &&
         a.input_token_exposure == b.input_token_exposure &&
         a.estimated_cost_microunits == b.estimated_cost_microunits && a.timeout == b.timeout &&
         a.minimum_call_interval == b.minimum_call_interval && a.retry_backoff == b.retry_backoff &&
         a.maximum_retry_backoff == b.maximum_retry_backoff;
}

Status check_plan_matches_session(const OpenRouterSession& session,
                                  const ProviderEmbeddingPlan& plan) {
  // Name, label, properties, dimensions, l2 and replace are the caller's choice and are not
  // compared.
  if (plan.contract == session.contract() &&
      same_execution_limits(plan.execution_limits, session.execution_limits()) &&
      plan.request_limits == session.request_limits()) {
    return ok();
  }
  return fail(KwError::validation(
      "provider embedding request does not match the configured session contract and limits"));
}

ProviderOperationResult<ProviderPlanInspection> inspect_provider_embedding_plan(
    const OpenRouterSession& session, const KnotWright& engine, const ProviderEmbeddingPlan& plan) {
  // The match comes first, so a plan from another configuration is refused before the engine is
  // consulted.
  if (auto m = check_plan_matches_session(session, plan); !m) return operation_fail(m.error());
  return plan_provider_embedding_inspection(engine, plan);
}

}  // namespace kw::api
