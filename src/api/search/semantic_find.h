// A semantic find: the query text embedded by a configured query provider whose contract
// matches the space's producer, then searched as an explicit vector, with the embedding and the
// search bracketed by openings of the space so both belong to one active generation.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "api/embeddings/embedding_freshness_report.h"
#include "api/embeddings/provider_operation_error.h"
#include "api/embeddings/provider_services.h"
#include "api/search/find_channels.h"
#include "providers/provider_contract.h"
#include "providers/provider_execution_limits.h"
#include "providers/provider_invocation.h"

namespace kw::api {

struct FindRequest;

inline constexpr size_t kQueryProviderLimit = 16;

// A provider able to embed query texts, shared through the engine's registry. A semantic find
// holds `lock` for its whole run, so finds through one runtime run one at a time.
struct QueryProviderRuntime final : ProviderRuntime {
  ProviderServices services;
  providers::ProviderRequestLimits request_limits;
  providers::ProviderExecutionLimits execution_limits;
  std::mutex lock;

  const providers::ProviderContract& contract() const { return services.query->contract(); }
};

// Replaces the runtime of an equal contract, else appends; a seventeenth distinct contract is
// refused with "configured query provider limit exceeded".
Status install_query_provider(const KnotWright& engine,
                              std::shared_ptr<QueryProviderRuntime> runtime);

// A remote space whose producer, tokenizer and chunking are the contract's, and a contract that
// embeds queries.
ProviderOperationResult<void> match_query_provider(const ActiveEmbeddingSpace& space,
                                                   const providers::ProviderContract& contract);

// The text's vector, checked against the dimension and normalised for an l2 space, through the
// bounded retry loop of the invocation.
providers::ProviderResult<std::vector<float>> embed_query_text(
    providers::ProviderInvocation& invocation, QueryProviderRuntime& runtime, std::string_view text,
    uint32_t dimensions, bool l2);

// The semantic road of `plan_find_retrieval`: the first runtime of the registry that matches
// the space embeds the query.
Result<FindRetrieval> find_semantic(const KnotWright& engine, const FindRequest& request);

Result<FindRetrieval> find_with_provider(const KnotWright& engine, const FindRequest& request,
                                         QueryProviderRuntime& runtime);

}  // namespace kw::api
