/*
 * Checks a find request, turns it into one retrieval, and adds advisories and an optional rerank
 * to the result. execute_find is the outer step: it widens the limit when a rerank follows, calls
 * plan_find_retrieval, then hands the batch to execute_rerank. plan_find_retrieval splits on
 * semantic_query: such a request goes to find_semantic, which calls back here with an embedded
 * vector in its place, and the others go to stable_find_retrieval.
 */
#include "api/search/find_verb.h"

#include <span>
#include <utility>
#include <variant>

#include "api/embeddings/embedding_freshness_report.h"
#include "api/engine/text_index_verbs.h"
#include "api/search/find_channels.h"
#include "api/search/find_rerank.h"
#include "api/search/semantic_find.h"

namespace kw::api {

namespace {


KwError invalid(const char* message) { return KwError::validation(message); }

// Semantic path: the request's own checks, then the registry's matching query provider.
Result<FindRetrieval> plan_semantic_find(const KnotWright& engine, const FindRequest& request) {
  if (!request.label) return fail(invalid("find requires label"));
  if (!request.space) return fail(invalid("semantic_query requires space"));
  if (request.vector || request.similar_to) {
    return fail(invalid("semantic_query is mutually exclusive with vector and similar_to"));
  }
  if (request.semantic_query->empty()) {
    return fail(invalid("find_with_provider requires semantic_query"));
  }
  // Checked ahead of find_semantic, so a limit of 0 or 10001 is refused before a provider is asked
  // to embed anything.
  if (request.limit < 1 || request.limit > kFindLimitBound) {
    return fail(invalid("find limit must be between 1 and 10000"));
  }
  return find_semantic(engine, request);
}

}  // namespace

std::string omitted_reranker_text(const OmittedReranker& reranker) {
  return "configured reranker " + reranker.provider + "/" + reranker.model +
         " was omitted; explicit reranking may improve top-result quality";
}

Result<FindRetrieval> plan_find_retrieval(const KnotWright& engine, const FindRequest& request,
                                          const FindAttemptHook& after_channels) {
  if (request.semantic_query) return plan_semantic_find(engine, request);
  if (!request.label) return fail(invalid("find requires label"));
  KW_ASSIGN_OR_RETURN(const uint32_t label_id, resolve_search_label(engine, *request.label));
  if (request.vector && request.similar_to) {
    return fail(invalid("vector and similar_to are mutually exclusive"));
  }
  FindVectorForm form;
  if (request.similar_to) {
    KW_ASSIGN_OR_RETURN(const Uuid node, resolve_node_selector(engine, *request.similar_to));
    form = node.bytes();
  } else if (request.vector) {
    // The span borrows the request's vector, so the request has to outlive the retrieval that
    // reads it.
    form = std::span<const float>(*request.vector);
  }
  // With neither vector nor similar_to the form stays monostate. The checks below treat both forms
  // alike: space and form are accepted only together, and force_stale needs a form. What passes is
  // text alone, a form with its space, or both.
  const bool has_form = !std::holds_alternative<std::monostate>(form);
  if (request.space && !has_form) return fail(invalid("space requires a vector query form"));
  if (has_form && !request.space) return fail(invalid("vector query form requires space"));
  if (request.force_stale && !has_form) {
    return fail(invalid("force_stale requires a vector query form"));
  }
  if (!request.query && !has_form) return fail(invalid("find requires text or vector retrieval"));

  FindChannelRequest channels;
  channels.label = *request.label;
  channels.label_id = label_id;
  channels.query = request.query;
  channels.form = form;
  channels.space = request.space;
  channels.limit = request.limit;
  channels.force_stale = request.force_stale;
  return stable_find_retrieval(engine, channels, after_channels);
}

Result<FindOutcome> execute_find(const KnotWright& engine, const FindCall& call,
                                 ProviderServices* services,
                                 const FindAttemptHook& after_channels) {
  // Refuses a mismatch in either direction, services without options as well as options without
  // services, so services is non-null wherever rerank is set.
  if (call.rerank.has_value() != (services != nullptr)) {
    return fail(invalid("rerank options and provider execution must be supplied together"));
  }
  if (call.rerank && call.omitted_reranker) {
    return fail(invalid("explicit rerank cannot also declare an omitted reranker"));
  }
  FindRequest retrieval = call.request;
  if (call.rerank) {
    const uint64_t depth = call.rerank->candidate_depth;
    // candidate_depth defaults to 0, which no limit from 1 up can satisfy, so the caller has to
    // set it. Limit 10 with depth 50 passes; limit 60 with depth 50 does not.
    if (call.request.limit < 1 || call.request.limit > depth || depth > kFindLimitBound) {
      return fail(invalid("rerank requires 1 <= find limit <= candidate_depth <= 10000"));
    }
    // Only the copy is widened. With limit 10 and depth 50 the retrieval is asked for 50 hits,
    // while rerank.limit below still takes 10 from the caller's request.
    retrieval.limit = depth;
  }
  KW_ASSIGN_OR_RETURN(auto found, plan_find_retrieval(engine, retrieval, after_channels));
  FindOutcome outcome;
  outcome.batch = std::move(found.batch);
  if (found.forced_stale_evidence) {
    outcome.advisories.push_back(FindAdvisory{std::move(*found.forced_stale_evidence)});
  }
  if (call.rerank) {
    const auto& options = *call.rerank;
    if (!options.contract) {
      return fail(invalid("rerank request does not match the configured session contract and limits"));
    }
    RerankRequest rerank;
    // The label is set by now: plan_find_retrieval fails without one, on the semantic path too.
    rerank.label = *call.request.label;
    rerank.query = options.query;
    rerank.properties = options.properties;
    rerank.candidate_depth = options.candidate_depth;
    rerank.limit = call.request.limit;
    rerank.canonical_unreranked =
        options.failure_policy == RerankFailurePolicy::kCanonicalUnreranked;
    rerank.contract = *options.contract;
    rerank.request_limits = options.request_limits;
    rerank.execution_limits = options.execution_limits;
    KW_ASSIGN_OR_RETURN(auto reranked, execute_rerank(engine, outcome.batch, rerank,
                                                      *services));
    outcome.batch = std::move(reranked.batch);
    return outcome;
  }
  if (call.omitted_reranker) {
    const auto& reranker = *call.omitted_reranker;
    // Tested before the suppress flag, so silencing the advisory does not turn this error off.
    if (!reranker.declares_candidate_reranking) {
      return fail(KwError::provider("unsupported_capability", reranker.provider, reranker.model));
    }
    if (!call.suppress_rerank_advisory) {
      outcome.advisories.push_back(FindAdvisory{omitted_reranker_text(reranker)});
    }
  }
  return outcome;
}

}  // namespace kw::api
