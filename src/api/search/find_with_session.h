// `find` under a configured OpenRouter session: rerank options and the omitted reranker checked
// against the session, a semantic query's provider installed in the engine's registry, then the
// find with the session's provider services lent to the rerank.
#pragma once

#include "api/embeddings/openrouter_session.h"
#include "api/search/find_verb.h"

namespace kw::api {

Result<FindOutcome> find_with_session(const OpenRouterSession& session, const KnotWright& engine,
                                      const FindCall& call);

}  // namespace kw::api
