/*
 * Bundles one client and a set of callbacks into the services a provider operation works through.
 * The callbacks capture the session's contract and rate, not the session itself.
 */
#include "api/embeddings/provider_services.h"

#include "api/embeddings/openrouter_session.h"
#include "providers/openrouter_client.h"

namespace kw::api {

providers::ProviderResult<ProviderServices> session_provider_services(
    const OpenRouterSession& session) {
  auto client = build_openrouter_client(session);
  if (!client) return std::unexpected(client.error());
  // The embedding, query and rerank calls share ownership of this one client.
  auto shared = std::make_shared<providers::OpenRouterClient>(std::move(*client));
  ProviderServices services;
  services.embedding = shared;
  services.query = shared;
  services.rerank = shared;
  services.clock = std::make_shared<providers::SystemProviderClock>();
  services.count_tokens = [](std::string_view text) -> providers::ProviderResult<uint64_t> {
    return utf8_byte_token_count(text);
  };
  // The item and byte counts are ignored: the estimate rests on the contract, the rate and the
  // token count alone, so callers must pass a real token count.
  services.estimate_cost = [contract = session.contract(),
                            rate = session.settings().estimated_cost_microunits_per_token](
                               uint64_t, uint64_t,
                               uint64_t tokens) -> providers::ProviderResult<uint64_t> {
    return estimate_call_cost(contract, rate, tokens);
  };
  // Read at each check, never kept: services can outlive the call that built them.
  services.cancellation = [contract = session.contract()]() {
    return providers::current_call_cancellation(contract)();
  };
  return services;
}

}  // namespace kw::api
