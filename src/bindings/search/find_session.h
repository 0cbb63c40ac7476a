// What `find` reads of an engine object's OpenRouter session: whether one is configured, the
// reranker it offers and whether it declares candidate reranking; and the parse of a `rerank`
// dict, which only a configured session ever reads.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/search/find_with_session.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/py_ref.h"

namespace kw::bindings {

struct FindSession {
  std::string provider;
  std::string model;
  bool candidate_reranking = false;
  std::shared_ptr<const api::OpenRouterSession> session;
};

// The bounds an overflow note gives find's limit and a rerank's candidate depth: both are at
// least 1 and at most the find limit bound.
extern const std::string kFindLimitBoundsText;

// None until `configure_openrouter` configures a session on the object.
std::optional<FindSession> configured_find_session(const EngineCall& call);

// The keys in the dict's own order, then failure_policy, query, properties and candidate_depth.
// Runs with the interpreter lock held; nullopt with a Python error set.
std::optional<api::RerankOptions> parse_rerank_options(PyObject* rerank);

}  // namespace kw::bindings
