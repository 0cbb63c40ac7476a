/*
 * Answers a find whose query is text to be embedded by a provider. install_query_provider puts
 * runtimes in the engine's list; find_semantic picks the first one that matches the active
 * embedding space and holds its lock while find_with_provider embeds the text and runs the
 * retrieval with the vector. The space is opened again after each of these two steps, so that a
 * vector made for one generation is not used to return hits from another.
 */
#include "api/search/semantic_find.h"

#include <algorithm>

#include "api/search/find_verb.h"
#include "providers/provider_requests.h"
#include "storage/search/search_guards.h"

namespace kw::api {

namespace {

using providers::ProviderErrorClass;

KwError to_api(const ProviderOperationError& e) { return e.to_api(); }

// Classes for which embed_query_text may call again; any other class ends the query at once.
bool retryable(ProviderErrorClass c) {
  return c == ProviderErrorClass::kTimeout || c == ProviderErrorClass::kTransport ||
         c == ProviderErrorClass::kProviderRejected;
}

const Sha256Digest& active_generation(const ActiveEmbeddingSpace& space) {
  return space.view.generation.manifest.generation_id;
}

}  // namespace

Status install_query_provider(const KnotWright& engine,
                              std::shared_ptr<QueryProviderRuntime> runtime) {
  if (auto c = providers::require_provider_capability(
          runtime->contract(), providers::ProviderCapability::kQueryEmbeddings);
      !c) {
    return fail(providers::provider_error_to_api(c.error()));
  }
  auto [guard, poisoned] = engine.query_providers->lock_mutex();
  if (poisoned) return fail(KwError::execution("configured query provider runtime unavailable"));
  auto& list = *guard;
  // Looks for an equal contract before testing the limit, so a reinstall takes over its old slot
  // even when the list is full.
  for (auto& entry : list) {
    auto* existing = dynamic_cast<QueryProviderRuntime*>(entry.get());
    if (existing == nullptr) continue;
    bool same = false;
    {
      // The inner block frees this lock before the entry is replaced, since the assignment may
      // drop the last reference and destroy the mutex with its runtime.
      std::lock_guard entry_lock(existing->lock);
      same = existing->contract() == runtime->contract();
    }
    if (same) {
      entry = std::move(runtime);
      return ok();
    }
  }
  if (list.size() >= kQueryProviderLimit) {
    return fail(KwError::validation("configured query provider limit exceeded"));
  }
  list.push_back(std::move(runtime));
  return ok();
}

ProviderOperationResult<void> match_query_provider(const ActiveEmbeddingSpace& space,
                                                   const providers::ProviderContract& contract) {
  const auto& descriptor = space.space.description.descriptor;
  const auto* remote = std::get_if<storage::RemoteProducer>(&descriptor.producer);
  if (remote == nullptr) {
    return operation_fail(
        KwError::validation("selected embedding space cannot embed arbitrary text"));
  }
  if (auto c = providers::require_provider_capability(
          contract, providers::ProviderCapability::kQueryEmbeddings);
      !c) {
    return operation_fail(c.error());
  }
  // Every field has to agree, as vectors from another model, revision or chunking are not
  // comparable with the stored ones. A descriptor without a tokenizer never matches.
  const bool same = remote->provider == contract.provider && remote->model == contract.model &&
                    remote->revision == contract.revision &&
                    remote->response_contract_version == contract.response_contract_version &&
                    descriptor.tokenizer && *descriptor.tokenizer == contract.tokenizer &&
                    descriptor.chunking == contract.chunking;
  if (!same) {
    return operation_fail(providers::provider_error(contract, ProviderErrorClass::kInvalidRequest));
  }
  return {};
}

providers::ProviderResult<std::vector<float>> embed_query_text(
    providers::ProviderInvocation& invocation, QueryProviderRuntime& runtime, std::string_view text,
    uint32_t dimensions, bool l2) {
  auto& services = runtime.services;
  const auto& contract = runtime.contract();
  // Tokens, request and cost are worked out once, ahead of the loop, because each retry sends the
  // same request.
  auto tokens = services.count_tokens(text);
  if (!tokens) return std::unexpected(tokens.error());
  auto request =
      providers::build_query_embedding_request(contract, text, *tokens, runtime.request_limits);
  if (!request) return std::unexpected(request.error());
  auto estimate = services.estimate_cost(1, text.size(), *tokens);
  if (!estimate) return std::unexpected(estimate.error());
  auto cost = providers::provider_call_cost(contract, 1, text.size(), *tokens, *estimate);
  if (!cost) return std::unexpected(cost.error());
  auto& clock = *services.clock;
  const auto& cancellation = services.cancellation;
  for (uint64_t attempt = 0;; ++attempt) {
    if (auto d = providers::check_invocation_deadline(invocation, clock, cancellation); !d) {
      return std::unexpected(d.error());
    }
    // Admission yields the new totals but they are stored only after the wait, so an attempt that
    // ends in a timeout or cancellation while waiting is not charged.
    auto admitted = providers::admit_provider_call(invocation, *cost);
    if (!admitted) return std::unexpected(admitted.error());
    auto wait = providers::call_interval_wait(invocation, clock);
    if (!wait) return std::unexpected(wait.error());
    // The longer of the two waits covers both: an interval of 200 ms and a backoff of 500 ms give
    // 500 ms, not 700. A delay that would use up all the remaining time fails at once instead of
    // sleeping.
    const auto delay =
        std::max(*wait, providers::retry_backoff_for_attempt(invocation.limits, attempt));
    if (delay.count() != 0) {
      auto left = providers::remaining_invocation_time(invocation, clock);
      if (!left) return std::unexpected(left.error());
      if (delay >= *left) return providers::provider_fail(contract, ProviderErrorClass::kTimeout);
      if (auto s = clock.sleep(delay, cancellation); !s) return std::unexpected(s.error());
      if (auto d = providers::check_invocation_deadline(invocation, clock, cancellation); !d) {
        return std::unexpected(d.error());
      }
    }
    // Charged before the call, so failed attempts count against the limits too. last_call_at marks
    // the start of the call, from which the next interval is measured.
    invocation.calls = admitted->calls;
    invocation.input_tokens = admitted->input_tokens;
    invocation.estimated_cost_microunits = admitted->estimated_cost_microunits;
    invocation.last_call_at = clock.now();
    const auto probe = providers::provider_call_probe(invocation, clock, cancellation);
    providers::ProviderResult<std::vector<float>> answer =
        providers::invoke_provider_once(*services.query, *request, probe);
    // A response that fails validation replaces the answer with its error and goes through the
    // same retry test as a failed call.
    if (answer) {
      answer = providers::validate_query_embedding_response(
          *request, std::move(*answer), dimensions, l2, storage::VectorLimits{}, probe);
    }
    // Runs even when there is an answer: one that arrives past the deadline is dropped.
    if (auto d = providers::check_invocation_deadline(invocation, clock, cancellation); !d) {
      return std::unexpected(d.error());
    }
    if (answer) return answer;
    // attempt starts at 0, so retries = 2 allows three calls in all.
    if (!retryable(answer.error().error_class) || attempt >= invocation.limits.retries) {
      return answer;
    }
  }
}

Result<FindRetrieval> find_with_provider(const KnotWright& engine, const FindRequest& request,
                                         QueryProviderRuntime& runtime) {
  // One invocation serves both attempts below, so embedding again after a generation change draws
  // on the same deadline and call totals.
  auto invocation = providers::begin_provider_invocation(
      runtime.contract(), runtime.execution_limits, *runtime.services.clock);
  if (!invocation) return fail(providers::provider_error_to_api(invocation.error()));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    KW_ASSIGN_OR_RETURN(auto opened,
                        open_active_embedding_space(engine, request.space, request.force_stale));
    // Staleness and provider match are settled before the text is embedded, so a refusal here
    // costs no provider call.
    if (auto s = storage::refuse_substantially_stale(opened.view.decision); !s) {
      return fail(storage::search_storage_error_to_api(s.error()));
    }
    if (auto m = match_query_provider(opened, runtime.contract()); !m)
      return fail(to_api(m.error()));
    const auto& descriptor = opened.space.description.descriptor;
    auto vector =
        embed_query_text(*invocation, runtime, *request.semantic_query, descriptor.dimensions,
                         descriptor.normalization == storage::EmbeddingNormalization::kL2);
    if (!vector) return fail(providers::provider_error_to_api(vector.error()));
    KW_ASSIGN_OR_RETURN(auto middle,
                        open_active_embedding_space(engine, request.space, request.force_stale));
    // The generation moved while the text was being embedded. The next attempt embeds again, since
    // dimensions and normalization are read from the newly opened space.
    if (active_generation(middle) != active_generation(opened)) continue;
    // semantic_query stays unset here. With it, plan_find_retrieval would go back to
    // find_semantic, which locks the runtime lock this call already holds.
    FindRequest plain;
    plain.query = request.query;
    plain.label = request.label;
    plain.space = request.space;
    plain.limit = request.limit;
    plain.force_stale = request.force_stale;
    plain.vector = std::move(*vector);
    KW_ASSIGN_OR_RETURN(auto found, plan_find_retrieval(engine, plain));
    KW_ASSIGN_OR_RETURN(auto last,
                        open_active_embedding_space(engine, request.space, request.force_stale));
    // Hits are returned only if the generation is still the one the vector was made for. If it
    // changes in both attempts, the find ends with concurrent_mutation.
    if (active_generation(last) == active_generation(opened)) return found;
  }
  return fail(
      storage::search_storage_error_to_api(storage::SearchStorageError::concurrent_mutation()));
}

Result<FindRetrieval> find_semantic(const KnotWright& engine, const FindRequest& request) {
  KW_ASSIGN_OR_RETURN(auto opened,
                      open_active_embedding_space(engine, request.space, request.force_stale));
  std::shared_ptr<ProviderRuntime> chosen;
  bool walked = false;
  {
    auto [guard, poisoned] = engine.query_providers->lock_mutex();
    if (poisoned) return fail(KwError::execution("configured query provider runtime unavailable"));
    for (const auto& entry : *guard) {
      auto* runtime = dynamic_cast<QueryProviderRuntime*>(entry.get());
      if (runtime == nullptr) continue;
      walked = true;
      std::lock_guard entry_lock(runtime->lock);
      if (match_query_provider(opened, runtime->contract())) {
        // The shared pointer keeps the runtime alive once the list is unlocked, even if an install
        // replaces its entry meanwhile.
        chosen = entry;
        break;
      }
    }
  }
  if (!chosen) {
    // A space no provider made is refused as such once there is a provider to ask.
    if (walked && !std::holds_alternative<storage::RemoteProducer>(
                      opened.space.description.descriptor.producer)) {
      return fail(KwError::validation("selected embedding space cannot embed arbitrary text"));
    }
    return fail(
        KwError::validation("no configured query provider matches the selected embedding space"));
  }
  auto& runtime = static_cast<QueryProviderRuntime&>(*chosen);
  // Held through embedding and retrieval, so finds that share a runtime run one after another,
  // while the list itself is already unlocked.
  std::lock_guard held(runtime.lock);
  return find_with_provider(engine, request, runtime);
}

}  // namespace kw::api
