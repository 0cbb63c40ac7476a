/*
 * Ties a find to one session: the contract and limits copied into the call must equal the
 * session's before anything is installed or run. A semantic query then needs its runtime in the
 * engine's registry before execute_find, because find_semantic looks for it there.
 */
#include "api/search/find_with_session.h"

#include "api/search/semantic_find.h"

namespace kw::api {

Result<FindOutcome> find_with_session(const OpenRouterSession& session, const KnotWright& engine,
                                      const FindCall& call) {
  if (call.rerank) {
    const auto& r = *call.rerank;
    if (!r.contract || !(*r.contract == session.contract()) ||
        !(r.request_limits == session.request_limits()) ||
        !same_execution_limits(r.execution_limits, session.execution_limits())) {
      return fail(KwError::validation(
          "rerank request does not match the configured session contract and limits"));
    }
  }
  if (call.omitted_reranker) {
    const auto& o = *call.omitted_reranker;
    if (!o.contract || !(*o.contract == session.contract())) {
      return fail(
          KwError::validation("omitted reranker does not match the configured session contract"));
    }
  }
  if (call.request.semantic_query) {
    auto services = session_provider_services(session);
    if (!services) return fail(providers::provider_error_to_api(services.error()));
    auto runtime = std::make_shared<QueryProviderRuntime>();
    runtime->services = std::move(*services);
    runtime->request_limits = session.request_limits();
    runtime->execution_limits = session.execution_limits();
    KW_TRY(install_query_provider(engine, std::move(runtime)));
  }
  // execute_find refuses services without rerank options, so they are built only past this point.
  // They are a separate set from the installed runtime's, owned by this function and lent by
  // pointer for the length of the call.
  if (!call.rerank) return execute_find(engine, call);
  auto services = session_provider_services(session);
  if (!services) return fail(providers::provider_error_to_api(services.error()));
  return execute_find(engine, call, &*services);
}

}  // namespace kw::api
