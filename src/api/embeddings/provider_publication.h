// Publishing a provider embedding generation: the plan's documents embedded in request batches
// through the provider and published as one generation of the plan's lineage, with one retry
// when the source moves meanwhile; and the refresh of a published space through the binding its
// publication registered.
#pragma once

#include <memory>
#include <optional>

#include "api/embeddings/embedding_spaces.h"
#include "api/embeddings/openrouter_session.h"
#include "api/embeddings/provider_embedding_plan.h"
#include "api/embeddings/provider_services.h"
#include "api/embeddings/refresh_binding.h"
#include "providers/provider_invocation.h"

namespace kw::api {

// What a later write refreshes a provider space through: its own reopened session, the plan and
// the lineage, keyed by the plan's compatibility identity.
struct ProviderRefreshBinding final : RefreshBinding {
  std::shared_ptr<const OpenRouterSession> session;
  ProviderEmbeddingPlan plan;
  Sha256Digest lineage_key{};

  const Sha256Digest& refresh_lineage_key() const override { return lineage_key; }
  const std::string& refresh_space_name() const override { return plan.name; }
  Result<storage::EmbeddingCurrentSource> refresh_source(const KnotWright& engine) const override;
  Status refresh_space(const KnotWright& engine) const override;
};

// The plan's documents as one checked batch of vectors. Without documents nothing is sent.
ProviderOperationResult<storage::EmbeddingVectorBatch> embed_provider_documents(
    providers::ProviderEmbeddingCall& provider, const ProviderEmbeddingPlan& plan,
    const ProviderPublicationPlan& documents, providers::ProviderInvocation& invocation,
    providers::ProviderClock& clock, const ProviderCostEstimate& estimate_cost,
    const providers::ProviderCancellation& cancellation);

// The publication without a session check: a refresh passes the lineage it must republish;
// `before_publish` runs once per publication after the plan is checked and before anything is
// sent or written (the refresh binding is built there, so a binding failure leaves nothing
// published); `attempt_source` receives the source the last attempt planned on.
ProviderOperationResult<EmbeddingSpaceDescription> publish_provider_embedding_generation(
    const KnotWright& engine, const ProviderEmbeddingPlan& plan, ProviderServices& services,
    const std::optional<Sha256Digest>& refresh_of,
    const std::function<ProviderOperationResult<void>(const Sha256Digest&)>& before_publish = {},
    storage::EmbeddingSource* attempt_source = nullptr);

// The session-gated publication: the plan checked against the session, the refresh binding
// built before the generation is published and registered after.
ProviderOperationResult<EmbeddingSpaceDescription> publish_provider_embeddings(
    const OpenRouterSession& session, const KnotWright& engine, const ProviderEmbeddingPlan& plan);

// The binding of a lineage, if a publication of this engine registered one.
std::shared_ptr<const ProviderRefreshBinding> provider_refresh_binding(
    const KnotWright& engine, const Sha256Digest& lineage_key);

// The current source of the binding's label and properties: what a write is compared with.
ProviderOperationResult<storage::EmbeddingSource> provider_refresh_source_fingerprint(
    const ProviderRefreshBinding& binding, const KnotWright& engine);

// Republishes from the current graph the lineage the binding's alias names, which must still be
// the binding's, and records the outcome, success or failure, for that lineage. An alias that is
// gone ends it before anything is sent or recorded.
ProviderOperationResult<void> refresh_provider_embeddings_in_session(
    const ProviderRefreshBinding& binding, const KnotWright& engine);

}  // namespace kw::api
