// The engine side of `find`: which channels a request runs (full text, a vector form, or both
// fused by reciprocal rank), their checks, one retrieval against one search generation with one
// rerun when a write lands meanwhile, and the advisories the caller raises as warnings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "api/analyst/paths_verb.h"
#include "api/embeddings/provider_services.h"
#include "api/engine/engine.h"
#include "api/search/find_channels.h"
#include "contract/error.h"
#include "providers/provider_contract.h"
#include "providers/provider_execution_limits.h"

namespace kw::api {

// The most hits one `find` returns, and the deepest candidate list a rerank reads.
inline constexpr uint64_t kFindLimitBound = 10'000;

struct FindRequest {
  std::optional<std::string> query;
  std::optional<std::string> label;
  std::optional<std::vector<float>> vector;
  std::optional<NodeSelector> similar_to;
  std::optional<std::string> semantic_query;  // embedded by a configured query provider
  uint64_t limit = 10;
  std::optional<std::string> space;
  bool force_stale = false;
};

enum class RerankFailurePolicy : uint8_t { kError, kCanonicalUnreranked };

// The caller's rerank dict, as the session layer parsed it.
struct RerankOptions {
  std::string query;
  std::vector<std::string> properties;
  uint64_t candidate_depth = 0;
  RerankFailurePolicy failure_policy = RerankFailurePolicy::kError;
  // Copies of the session's contract and limits the options were built for; the engine
  // compares them with the live session before it reranks.
  std::optional<providers::ProviderContract> contract;
  providers::ProviderRequestLimits request_limits;
  providers::ProviderExecutionLimits execution_limits;
};

// A reranker the configured session offers that this call does not use.
struct OmittedReranker {
  std::string provider;
  std::string model;
  bool declares_candidate_reranking = false;
  std::optional<providers::ProviderContract> contract;
};

struct FindCall {
  FindRequest request;
  std::optional<RerankOptions> rerank;
  std::optional<OmittedReranker> omitted_reranker;
  bool suppress_rerank_advisory = false;
};

// A ready text (the forced-stale evidence) or a configured reranker the call left out.
struct FindAdvisory {
  std::string text;
};

struct FindOutcome {
  std::shared_ptr<arrow::RecordBatch> batch;
  std::vector<FindAdvisory> advisories;  // in the order they arose, forced stale first
};

Result<FindRetrieval> plan_find_retrieval(const KnotWright& engine, const FindRequest& request,
                                          const FindAttemptHook& after_channels = {});

Result<FindOutcome> execute_find(const KnotWright& engine, const FindCall& call,
                                 ProviderServices* services = nullptr,
                                 const FindAttemptHook& after_channels = {});

// "configured reranker {provider}/{model} was omitted; explicit reranking may improve
// top-result quality".
std::string omitted_reranker_text(const OmittedReranker& reranker);

}  // namespace kw::api
