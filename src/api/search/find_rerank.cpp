/*
 * Turns a retrieval batch into a reranked one, guarding against writes with an optimistic check
 * instead of a lock. execute_rerank begins one provider invocation and runs rerank_attempt up to
 * twice. Each attempt reads the search generation, gathers a text per candidate, calls the
 * provider, then builds the rows. It reads the generation again before and after building them,
 * and a changed number discards the work. Storage and provider errors are both mapped to KwError
 * on the way out.
 */
#include "api/search/find_rerank.h"

#include <algorithm>
#include <limits>
#include <map>

#include "api/embeddings/provider_documents.h"
#include "api/engine/text_index_verbs.h"
#include "api/engine/verb_helpers.h"
#include "api/search/find_result_table.h"
#include "storage/embeddings/embedding_source.h"
#include "storage/text/text_rows.h"

namespace kw::api {

namespace {

using providers::ProviderErrorClass;

KwError provider_failure(const providers::ProviderInvocationError& e) {
  return providers::provider_error_to_api(e);
}

// For failures detected here, where no provider call has produced an error to convert.
KwError provider_failure(const providers::ProviderContract& c, ProviderErrorClass k) {
  return provider_failure(providers::provider_error(c, k));
}

Result<uint64_t> search_generation(const KnotWright& engine) {
  auto g = storage::current_search_generation(engine.graph_workspace_path);
  if (!g) return fail(storage::search_storage_error_to_api(g.error()));
  return *g;
}

// Compares before adding, since unsigned addition would wrap silently. With total at max - 3, a
// value of 3 is accepted and reaches max, while 4 is refused and leaves total untouched.
bool add(uint64_t& total, uint64_t value) {
  if (total > std::numeric_limits<uint64_t>::max() - value) return false;
  total += value;
  return true;
}

// One attempt; nullopt when the generation moved while it ran.
Result<std::optional<RerankResult>> rerank_attempt(
    const KnotWright& engine, const std::shared_ptr<arrow::RecordBatch>& retrieval,
    const RerankRequest& request, ProviderServices& services,
    providers::ProviderInvocation& invocation) {
  // Read before anything else from the workspace, so that a write during any later step shows up
  // as a different number.
  KW_ASSIGN_OR_RETURN(const uint64_t first, search_generation(engine));
  KW_TRY(validate_rerank_request(request));
  if (auto c = providers::require_provider_capability(
          request.contract, providers::ProviderCapability::kCandidateReranking);
      !c) {
    return fail(provider_failure(c.error()));
  }
  KW_ASSIGN_OR_RETURN(const auto rows, read_canonical_find_rows(*retrieval));
  // Fewer rows than asked for is not an error: a candidate_depth of 50 over 7 rows gives a depth
  // of 7, and no rows give 0.
  const size_t depth =
      static_cast<size_t>(std::min<uint64_t>(request.candidate_depth, rows.size()));
  KW_ASSIGN_OR_RETURN(const uint32_t label_id, resolve_search_label(engine, request.label));
  // The storage scan reports errors in its own type, so a provider cancellation is translated into
  // the storage one.
  const auto cancelled = [&]() -> storage::SearchResult<void> {
    if (auto c = services.cancellation(); !c) {
      return storage::search_fail(storage::SearchStorageError::cancelled());
    }
    return {};
  };
  auto source = storage::text_source_rows_checked(
      engine.graph_workspace_path, label_id, request.properties, storage::TextLimits{}, cancelled);
  if (!source) return fail(storage::search_storage_error_to_api(source.error()));
  // The map points into source->documents, so source must stay alive and unmodified while
  // candidates are looked up.
  std::map<storage::NodeUuidBytes, const storage::TextDocument*> by_uuid;
  for (const auto& d : source->documents) by_uuid.emplace(d.node_uuid, &d);

  auto query_tokens = services.count_tokens(request.query);
  if (!query_tokens) return fail(provider_failure(query_tokens.error()));
  // Both totals start with the query's share. Here they are checked only for overflow; the request
  // limits are passed to build_rerank_request.
  uint64_t bytes = request.query.size();
  uint64_t tokens = *query_tokens;
  std::vector<std::string> texts;
  texts.reserve(depth);
  std::vector<providers::RerankDocument> documents;
  documents.reserve(depth);
  std::vector<storage::FusedSearchHit> candidates;
  candidates.reserve(depth);
  for (size_t k = 0; k < depth; ++k) {
    if (auto c = services.cancellation(); !c) return fail(provider_failure(c.error()));
    const auto& row = rows[k];
    auto found = by_uuid.find(row.node_uuid.bytes());
    if (found == by_uuid.end()) {
      return fail(KwError::validation("canonical rerank UUID is not a current label member"));
    }
    // One candidate without any of the requested properties fails the whole rerank; it is not
    // skipped.
    if (found->second->values.empty()) {
      return fail(
          KwError::validation("rerank properties must produce text for every selected candidate"));
    }
    texts.push_back(canonical_property_json(found->second->values));
    auto n = services.count_tokens(texts.back());
    if (!n) return fail(provider_failure(n.error()));
    if (!add(bytes, texts.back().size()) || !add(tokens, *n)) {
      return fail(provider_failure(request.contract, ProviderErrorClass::kResourceExhausted));
    }
    // The text stays empty until the loop ends. The third value is the candidate's rank in the
    // retrieval, counted from 1.
    documents.push_back(providers::RerankDocument{{}, row.node_uuid, k + 1, *n});
    // Pushed in step with documents, so index k means the same node in both, here with its
    // retrieval score and channel.
    candidates.push_back(storage::FusedSearchHit{
        row.node_uuid.bytes(), row.score, static_cast<storage::MatchChannel>(row.matched_on)});
  }
  for (size_t k = 0; k < documents.size(); ++k) documents[k].text = texts[k];
  std::optional<providers::ProviderRerankRequest> built;
  // Without candidates no request is built, and rerank_search_hits receives a null pointer in its
  // place.
  if (!documents.empty()) {
    auto r = providers::build_rerank_request(request.contract, request.query, *query_tokens,
                                             documents, request.request_limits);
    if (!r) return fail(provider_failure(r.error()));
    built = std::move(*r);
  }
  auto outcome = providers::rerank_search_hits(
      candidates, built ? &*built : nullptr, *services.rerank, invocation, *services.clock,
      request.canonical_unreranked, services.estimate_cost, services.cancellation);
  if (!outcome) return fail(provider_failure(outcome.error()));
  KW_ASSIGN_OR_RETURN(const uint64_t second, search_generation(engine));
  // The candidates' texts may no longer match the graph, so the provider's answer is dropped and
  // the caller decides whether to try again.
  if (second != first) return std::optional<RerankResult>();
  KW_ASSIGN_OR_RETURN(const uint32_t label_again, resolve_search_label(engine, request.label));
  // The cut comes after rescoring, so a candidate ranked below limit in the retrieval can still be
  // returned.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(request.limit, outcome->hits.size()));
  KW_ASSIGN_OR_RETURN(
      auto batch, build_search_result_batch(engine.graph_workspace_path, label_again,
                                            std::span<const FindHit>(outcome->hits.data(), keep)));
  // Building the batch reads the workspace again, so the earlier check does not cover a write that
  // landed meanwhile.
  KW_ASSIGN_OR_RETURN(const uint64_t third, search_generation(engine));
  if (third != first) return std::optional<RerankResult>();
  RerankResult result;
  result.batch = std::move(batch);
  result.kind = outcome->kind;
  result.receipt = std::move(outcome->receipt);
  result.absorbed = outcome->absorbed;
  return std::optional<RerankResult>(std::move(result));
}

}  // namespace

Status validate_rerank_request(const RerankRequest& request) {
  const auto& label = request.label;
  // The empty test must come first, as front and back need a character. The casts keep bytes above
  // 127 from reaching isspace as negative values. Spaces inside the label pass.
  if (label.empty() || label.front() == ' ' || label.back() == ' ' ||
      std::isspace(static_cast<unsigned char>(label.front())) ||
      std::isspace(static_cast<unsigned char>(label.back()))) {
    return fail(KwError::validation("rerank requires a valid label"));
  }
  if (request.query.empty()) return fail(KwError::validation("rerank requires a non-empty query"));
  if (request.properties.empty()) {
    return fail(KwError::validation("rerank properties must be explicit"));
  }
  // Sorting puts equal names side by side, so the two tests together demand strictly ascending
  // names: a, b passes, while b, a and a, b, b fail.
  bool valid = std::is_sorted(request.properties.begin(), request.properties.end()) &&
               std::adjacent_find(request.properties.begin(), request.properties.end()) ==
                   request.properties.end();
  for (const auto& name : request.properties) valid = valid && is_valid_graph_property_name(name);
  if (!valid) {
    return fail(
        KwError::validation("rerank properties must be sorted unique valid graph property names"));
  }
  // limit may not exceed candidate_depth because only reranked candidates can be returned.
  if (request.candidate_depth < 1 || request.candidate_depth > 10'000 || request.limit < 1 ||
      request.limit > request.candidate_depth) {
    return fail(KwError::validation("rerank requires 1 <= limit <= candidate_depth <= 10000"));
  }
  if (auto l = providers::check_provider_request_limits(request.request_limits); !l) {
    return fail(storage::search_storage_error_to_api(l.error()));
  }
  return ok();
}

Result<RerankResult> execute_rerank(const KnotWright& engine,
                                    const std::shared_ptr<arrow::RecordBatch>& retrieval,
                                    const RerankRequest& request, ProviderServices& services) {
  // Checked before the invocation begins, so a request made for another contract never reaches the
  // provider.
  if (!(services.rerank->contract() == request.contract)) {
    return fail(provider_failure(request.contract, ProviderErrorClass::kInvalidRequest));
  }
  // Begun once outside the loop: both attempts share this invocation and its execution limits.
  auto invocation = providers::begin_provider_invocation(request.contract, request.execution_limits,
                                                         *services.clock);
  if (!invocation) return fail(provider_failure(invocation.error()));
  // Only an empty result leads to a second attempt; an error returns at once.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    KW_ASSIGN_OR_RETURN(auto result,
                        rerank_attempt(engine, retrieval, request, services, *invocation));
    if (result) return std::move(*result);
  }
  // Reached when the generation moved during both attempts.
  return fail(
      storage::search_storage_error_to_api(storage::SearchStorageError::concurrent_mutation()));
}

}  // namespace kw::api
