/*
 * Reads the two inputs that decide how a find reranks: the engine's session and the caller's
 * `rerank` dict. `find` asks for the session first and parses the dict only when there is one. An
 * empty result means different things in the two: from the session lookup it is an ordinary answer
 * with no Python error set, from the parser it is a failure with the error already raised. The
 * parsed options are incomplete on return, since `find` adds the contract and the limits from the
 * session.
 */
#include "bindings/search/find_session.h"

#include <array>
#include <string>
#include <string_view>

#include "api/search/find_verb.h"
#include "bindings/analyst/node_selector.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/values/sequence_values.h"

namespace kw::bindings {

// Built from the bound itself, and used for both `limit` and `candidate_depth`, so the two errors
// quote the same range.
const std::string kFindLimitBoundsText = "1 to " + std::to_string(api::kFindLimitBound);

namespace {

constexpr std::array<std::string_view, 4> kRerankKeys = {"query", "properties", "failure_policy",
                                                         "candidate_depth"};

bool refuse(const std::string& message) {
  raise_engine_error(KwError::validation(message));
  return false;
}

// The value under a required key, or an error: "rerank option {key} is required".
PyRef require_rerank_option(PyObject* rerank, const char* key) {
  PyRef value = dict_lookup(rerank, key);
  // A null value with an error pending is a failed lookup, and that error is kept; only a plain
  // absence becomes the "required" message.
  if (!value && !PyErr_Occurred()) refuse("rerank option " + std::string(key) + " is required");
  return value;
}

}  // namespace

std::optional<FindSession> configured_find_session(const EngineCall& call) {
  const auto& session = call.state().openrouter_session;
  if (!session) return std::nullopt;
  const auto& contract = session->contract();
  return FindSession{contract.provider, contract.model,
                     providers::has_provider_capability(
                         contract.capabilities, providers::ProviderCapability::kCandidateReranking),
                     session};
}

std::optional<api::RerankOptions> parse_rerank_options(PyObject* rerank) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // Every key is checked before any value is read, so {"querry": "x"} reports the unknown option
  // `querry`, not a missing `query`.
  while (PyDict_Next(rerank, &pos, &key, &value)) {
    auto name = extract_string_argument(key, "rerank");
    if (!name) return std::nullopt;
    bool known = false;
    for (const auto k : kRerankKeys) known = known || k == *name;
    if (!known) {
      refuse("unknown rerank option " + std::string(*name));
      return std::nullopt;
    }
  }
  api::RerankOptions options;
  PyRef policy = dict_lookup(rerank, "failure_policy");
  if (!policy && PyErr_Occurred()) return std::nullopt;
  // None counts as absent here. Absent, None and "error" all leave the policy that RerankOptions
  // starts with.
  if (policy && policy.get() != Py_None) {
    auto text = extract_string_argument(policy.get(), "failure_policy");
    if (!text) return std::nullopt;
    if (*text == "canonical_unreranked") {
      options.failure_policy = api::RerankFailurePolicy::kCanonicalUnreranked;
    } else if (*text != "error") {
      refuse("unknown rerank failure policy " + std::string(*text));
      return std::nullopt;
    }
  }
  PyRef query = require_rerank_option(rerank, "query");
  if (!query) return std::nullopt;
  auto query_text = extract_string_argument(query.get(), "query");
  if (!query_text) return std::nullopt;
  options.query = std::string(*query_text);
  PyRef properties = require_rerank_option(rerank, "properties");
  if (!properties) return std::nullopt;
  auto names = extract_string_list_argument(properties.get(), "properties");
  if (!names) return std::nullopt;
  options.properties = std::move(*names);
  PyRef depth = require_rerank_option(rerank, "candidate_depth");
  if (!depth) return std::nullopt;
  auto count =
      extract_integer_argument<uint64_t>(depth.get(), "candidate_depth", kFindLimitBoundsText);
  if (!count) return std::nullopt;
  options.candidate_depth = *count;
  return options;
}

}  // namespace kw::bindings
