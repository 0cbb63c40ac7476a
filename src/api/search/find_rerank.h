// Reranking find's candidates: the leading retrieval rows' text documents sent with the query to
// the session's rerank provider within the token budget, the rows rescored and cut to the
// limit, redone once when the graph moves meanwhile.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/embeddings/provider_services.h"
#include "api/engine/engine.h"
#include "providers/provider_contract.h"
#include "providers/provider_execution_limits.h"
#include "providers/rerank_core.h"

namespace kw::api {

struct RerankRequest {
  std::string label;
  std::string query;
  std::vector<std::string> properties;
  uint64_t candidate_depth = 0;
  uint64_t limit = 0;
  bool canonical_unreranked = false;  // the failure policy "canonical_unreranked"
  providers::ProviderContract contract;
  providers::ProviderRequestLimits request_limits;
  providers::ProviderExecutionLimits execution_limits;
};

struct RerankResult {
  std::shared_ptr<arrow::RecordBatch> batch;
  providers::RerankOutcome::Kind kind = providers::RerankOutcome::Kind::kNotInvoked;
  providers::RerankReceipt receipt;
  std::optional<providers::ProviderErrorClass> absorbed;
};

Status validate_rerank_request(const RerankRequest& request);

Result<RerankResult> execute_rerank(const KnotWright& engine,
                                    const std::shared_ptr<arrow::RecordBatch>& retrieval,
                                    const RerankRequest& request, ProviderServices& services);

}  // namespace kw::api
