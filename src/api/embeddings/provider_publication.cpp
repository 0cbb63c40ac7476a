#include "api/embeddings/provider_publication.h"

#include <algorithm>

#include "api/embeddings/embedding_publication.h"
#include "api/embeddings/refresh_notice.h"
#include "api/embeddings/refresh_outcomes.h"
#include "api/write/write_coordinator.h"
#include "contract/cancellation.h"
#include "providers/provider_batch_run.h"
#include "providers/provider_embedding_batch.h"
#include "storage/embeddings/embedding_publication.h"

namespace kw::api {

namespace {

using providers::ProviderErrorClass;
using storage::SearchStorageError;

// A provider error of class cancelled raised while the caller's call was cancelled is the
// caller's cancellation, not a provider failure.
ProviderOperationError caller_cancellation_first(ProviderOperationError error) {
  const auto* p = error.provider();
  if (p && p->error_class == ProviderErrorClass::kCancelled && CallCancellationScope::requested()) {
    return SearchStorageError::cancelled();
  }
  return error;
}

SearchStorageError refresh_target_moved() {
  return SearchStorageError::invalid_selector(
      "provider refresh compatibility",
      "request identity does not match the selected embedding space");
}

// A refresh was queued for the lineage its alias named then; the user may have deleted or
// rebound the alias since. Only the lineage the alias names now may be republished.
ProviderOperationResult<void> check_refresh_target(const KnotWright& engine,
                                                   const std::string& alias,
                                                   const Sha256Digest& expected) {
  auto resolved = resolve_embedding_space(engine, alias);
  if (!resolved) return operation_fail(resolved.error());
  if (resolved->compatibility_id != expected) return operation_fail(refresh_target_moved());
  return {};
}

bool alias_names_lineage(const KnotWright& engine, const std::string& alias,
                         const Sha256Digest& lineage) {
  auto resolved = resolve_embedding_space(engine, alias);
  return resolved && resolved->compatibility_id == lineage;
}

bool lineage_published(const KnotWright& engine, const Sha256Digest& id) {
  auto spaces = list_embedding_space_lineages(engine);
  if (!spaces) return true;
  const std::string text = digest_hex(id);
  return std::any_of(spaces->begin(), spaces->end(), [&](const EmbeddingSpaceDescription& s) {
    return s.compatibility_id == text;
  });
}

}  // namespace

ProviderOperationResult<storage::EmbeddingVectorBatch> embed_provider_documents(
    providers::ProviderEmbeddingCall& provider, const ProviderEmbeddingPlan& plan,
    const ProviderPublicationPlan& documents, providers::ProviderInvocation& invocation,
    providers::ProviderClock& clock, const ProviderCostEstimate& estimate_cost,
    const providers::ProviderCancellation& cancellation) {
  if (documents.documents.empty()) {
    std::optional<providers::ProviderInvocationError> kept;
    auto empty = providers::build_provider_embedding_batch(
        std::vector<providers::EmbeddingRow>{}, {}, plan.dimensions, plan.l2,
        storage::VectorLimits{}, cancellation, kept);
    if (kept) return operation_fail(*kept);
    if (!empty) return operation_fail(empty.error());
    return std::move(*empty);
  }
  const providers::ProviderContract contract = provider.contract();
  std::vector<providers::EmbeddingInput> inputs;
  inputs.reserve(documents.documents.size());
  for (const auto& d : documents.documents) {
    inputs.push_back(providers::EmbeddingInput{d.text, Uuid(d.node_uuid), d.input_tokens});
  }
  auto batches =
      providers::plan_provider_batches(contract, inputs, provider_embedding_spec(plan), cancellation);
  if (!batches) return operation_fail(caller_cancellation_first(batches.error()));
  const providers::BatchAdmissionHook admission =
      [&](uint64_t items, uint64_t bytes,
          uint64_t tokens) -> providers::ProviderResult<providers::ProviderCallCost> {
    auto cost = estimate_cost(items, bytes, tokens);
    if (!cost) return std::unexpected(cost.error());
    return providers::provider_call_cost(contract, items, bytes, tokens, *cost);
  };
  auto batch = providers::run_provider_batch_plan(provider, *batches, invocation, clock, admission,
                                                  cancellation);
  if (!batch) return operation_fail(caller_cancellation_first(batch.error()));
  return std::move(*batch);
}

namespace {

ProviderOperationResult<void> cancellation_point(const ProviderServices& services) {
  if (auto c = services.cancellation(); !c) {
    return operation_fail(caller_cancellation_first(c.error()));
  }
  return {};
}

// The generation's batch and the source it was planned on, ready to publish.
struct FetchedGeneration {
  ProviderPublicationPlan plan;
  storage::EmbeddingVectorBatch batch;
};

ProviderOperationResult<FetchedGeneration> fetch_generation(
    const KnotWright& engine, const ProviderEmbeddingPlan& plan, ProviderServices& services,
    providers::ProviderInvocation& invocation, const std::optional<Sha256Digest>& refresh_of,
    storage::EmbeddingSource* attempt_source,
    const std::function<ProviderOperationResult<void>(const Sha256Digest&)>& before_fetch) {
  const ProviderCheck check = [&]() -> Status {
    if (auto c = services.cancellation(); !c) {
      return fail(storage::search_storage_error_to_api(SearchStorageError::cancelled()));
    }
    return ok();
  };
  const ProviderTokenCounter count = [&](std::string_view text) -> Result<uint64_t> {
    auto n = services.count_tokens(text);
    if (!n) return fail(providers::provider_error_to_api(n.error()));
    return *n;
  };
  auto planned = plan_provider_embedding_publication(engine, plan, count, check,
                                                     /*check_alias=*/!refresh_of.has_value());
  if (!planned) return operation_fail(planned.error());
  if (attempt_source) *attempt_source = planned->source;
  if (refresh_of && planned->compatibility_id != *refresh_of) {
    return operation_fail(refresh_target_moved());
  }
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(0, now_unix_micros()));
  if (auto bound = providers::validate_provider_request_limits(planned->descriptor, plan.contract,
                                                               provider_embedding_spec(plan), now, now);
      !bound) {
    return operation_fail(bound.error());
  }
  // The whole publication must fit the call and token budgets before its first call.
  if (auto estimate = estimate_provider_embedding_batches(plan, planned->documents); !estimate) {
    return operation_fail(estimate.error());
  }
  if (before_fetch) {
    if (auto b = before_fetch(planned->compatibility_id); !b) return operation_fail(b.error());
  }
  auto batch =
      embed_provider_documents(*services.embedding, plan, *planned, invocation, *services.clock,
                               services.estimate_cost, services.cancellation);
  if (!batch) return operation_fail(batch.error());
  FetchedGeneration out{std::move(*planned), std::move(*batch)};
  return out;
}

}  // namespace

ProviderOperationResult<EmbeddingSpaceDescription> publish_provider_embedding_generation(
    const KnotWright& engine, const ProviderEmbeddingPlan& plan, ProviderServices& services,
    const std::optional<Sha256Digest>& refresh_of,
    const std::function<ProviderOperationResult<void>(const Sha256Digest&)>& before_publish,
    storage::EmbeddingSource* attempt_source) {
  if (!(services.embedding->contract() == plan.contract)) {
    return operation_fail(
        providers::provider_error(plan.contract, ProviderErrorClass::kInvalidRequest));
  }
  auto invocation =
      providers::begin_provider_invocation(plan.contract, plan.execution_limits, *services.clock);
  if (!invocation) return operation_fail(invocation.error());
  std::function<ProviderOperationResult<void>(const Sha256Digest&)> once = before_publish;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (auto c = cancellation_point(services); !c) return operation_fail(c.error());
    auto fetched =
        fetch_generation(engine, plan, services, *invocation, refresh_of, attempt_source, once);
    if (!fetched) return operation_fail(fetched.error());
    once = {};
    if (auto c = cancellation_point(services); !c) return operation_fail(c.error());
    // The source check, the publication and the alias change are one workspace change: a graph
    // write waits for it, and none can land between the check and the publication. The slot is
    // taken only after the provider has answered.
    auto slot = acquire_write_slot(engine.write_coordinator);
    if (!slot) return operation_fail(slot.error());
    auto current = plan_provider_embedding_source(engine, plan);
    if (!current) return operation_fail(current.error());
    if (!(*current == fetched->plan.source)) continue;
    // Alias changes do not wait for the slot: the provider call is long enough for the user to
    // delete or rebind the alias meanwhile, and publishing then would undo that.
    if (refresh_of) {
      if (auto t = check_refresh_target(engine, plan.name, *refresh_of); !t) {
        return operation_fail(t.error());
      }
    }
    {
      auto [visibility, poisoned] = engine.embedding_refresh_visibility->lock_mutex();
      if (poisoned) {
        return operation_fail(
            SearchStorageError::build("embedding refresh visibility lock is poisoned"));
      }
      const int64_t at = now_unix_micros();
      storage::EmbeddingPublicationRequest request{
          fetched->plan.descriptor, std::move(fetched->batch), fetched->plan.source, at, at,
          engine.graph_workspace_path};
      const storage::EmbeddingCheck check = [&]() -> storage::SearchResult<void> {
        if (auto c = services.cancellation(); !c) {
          return storage::search_fail(SearchStorageError::cancelled());
        }
        return {};
      };
      // A refresh republishes the lineage its alias already names; it never moves an alias.
      std::optional<KwError> refused;
      const auto commit =
          alias_binding_commit(engine, plan.name, fetched->plan.compatibility_id,
                               plan.replace && !refresh_of, check, refused);
      auto outcome = storage::publish_embedding_generation(
          embedding_root(engine), request, storage::EmbeddingPublicationLimits{}, check, commit);
      if (refused) return operation_fail(std::move(*refused));
      if (!outcome) return operation_fail(outcome.error());
    }
    auto space = resolve_embedding_space(engine, plan.name);
    if (!space) return operation_fail(space.error());
    return std::move(space->description);
  }
  return operation_fail(SearchStorageError::concurrent_mutation());
}

ProviderOperationResult<EmbeddingSpaceDescription> publish_provider_embeddings(
    const OpenRouterSession& session, const KnotWright& engine, const ProviderEmbeddingPlan& plan) {
  if (auto m = check_plan_matches_session(session, plan); !m) return operation_fail(m.error());
  auto services = session_provider_services(session);
  if (!services) return operation_fail(services.error());
  std::shared_ptr<ProviderRefreshBinding> binding;
  // The binding is whole before anything is sent or published: once the generation is out,
  // registering it cannot fail the call.
  auto build_binding = [&](const Sha256Digest& id) -> ProviderOperationResult<void> {
    auto reopened = reopen_openrouter_session(session);
    if (!reopened) return operation_fail(reopened.error());
    binding = std::make_shared<ProviderRefreshBinding>();
    binding->session = std::move(*reopened);
    binding->plan = plan;
    binding->lineage_key = id;
    return {};
  };
  auto space =
      publish_provider_embedding_generation(engine, plan, *services, std::nullopt, build_binding);
  if (!space) return operation_fail(space.error());
  (void)register_provider_refresh_binding(engine, std::move(binding));
  return space;
}

std::shared_ptr<const ProviderRefreshBinding> provider_refresh_binding(
    const KnotWright& engine, const Sha256Digest& lineage_key) {
  auto [guard, poisoned] = engine.refresh_providers->lock_mutex();
  if (poisoned) return nullptr;
  for (const auto& entry : *guard) {
    auto binding = std::dynamic_pointer_cast<const ProviderRefreshBinding>(entry);
    if (binding && binding->lineage_key == lineage_key) return binding;
  }
  return nullptr;
}

ProviderOperationResult<storage::EmbeddingSource> provider_refresh_source_fingerprint(
    const ProviderRefreshBinding& binding, const KnotWright& engine) {
  return plan_provider_embedding_source(engine, binding.plan);
}

Result<storage::EmbeddingCurrentSource> ProviderRefreshBinding::refresh_source(
    const KnotWright& engine) const {
  auto source = plan_provider_embedding_source(engine, plan);
  if (!source) return fail(source.error().to_api());
  return *source;
}

Status ProviderRefreshBinding::refresh_space(const KnotWright& engine) const {
  auto refreshed = refresh_provider_embeddings_in_session(*this, engine);
  if (!refreshed) return fail(refreshed.error().to_api());
  return {};
}

ProviderOperationResult<void> refresh_provider_embeddings_in_session(
    const ProviderRefreshBinding& binding, const KnotWright& engine) {
  // Only while its alias names the binding's lineage: one the user moved elsewhere (or deleted)
  // ends the refresh as cancelled by that change, with nothing sent and nothing recorded.
  const Sha256Digest expected = binding.lineage_key;
  if (!alias_names_lineage(engine, binding.plan.name, expected)) {
    return operation_fail(SearchStorageError::cancelled());
  }
  // The provider client of the session must be the one the request names: refused as the
  // provider's invalid_request, which the refresh document records as a validation failure.
  auto services = [&]() -> ProviderOperationResult<ProviderServices> {
    const providers::ProviderContract& client = binding.session->contract();
    const providers::ProviderContract& asked = binding.plan.contract;
    if (client.provider != asked.provider || client.model != asked.model ||
        client.revision != asked.revision ||
        client.response_contract_version != asked.response_contract_version) {
      return operation_fail(
          providers::provider_error(binding.plan.contract, ProviderErrorClass::kInvalidRequest));
    }
    if (auto m = check_plan_matches_session(*binding.session, binding.plan); !m) {
      return operation_fail(m.error());
    }
    auto built = session_provider_services(*binding.session);
    if (!built) return operation_fail(built.error());
    return std::move(*built);
  }();
  if (!services) {
    // Nothing was planned yet: the failure is recorded at the graph's current source.
    if (auto current = plan_provider_embedding_source(engine, binding.plan)) {
      record_refresh_failure(engine, expected, *current, services.error());
    }
    return operation_fail(services.error());
  }
  std::optional<storage::EmbeddingSource> attempt_source;
  storage::EmbeddingSource source{};
  auto space = publish_provider_embedding_generation(engine, binding.plan, *services, expected,
                                                     {}, &source);
  // A plan that never read its source records nothing.
  if (source.graph_generation != 0 || source.eligible_uuid_count != 0 ||
      source.source_fingerprint != Sha256Digest{}) {
    attempt_source = source;
  }
  if (!space) {
    // The alias moved while the provider answered: as if it had moved before.
    if (!alias_names_lineage(engine, binding.plan.name, expected)) {
      return operation_fail(SearchStorageError::cancelled());
    }
    // A lineage deleted while its refresh ran keeps no outcome behind.
    if (attempt_source && lineage_published(engine, expected)) {
      record_refresh_failure(engine, expected, *attempt_source, space.error());
    }
    return operation_fail(space.error());
  }
  return record_refresh_success(engine, expected, source, RefreshOutcomeCode::kSucceeded);
}

}  // namespace kw::api
