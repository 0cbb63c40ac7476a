// The provider methods of `KnotWright`: configuring the OpenRouter session, inspecting a
// provider embedding plan without network work, and publishing provider embeddings.
#include "api/embeddings/openrouter_session.h"
#include "api/embeddings/provider_publication.h"
#include "bindings/embeddings/embedding_dicts.h"
#include "bindings/embeddings/provider_dicts.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/values/named_value_lists.h"

namespace kw::bindings {

namespace {

// Each parameter table fixes the slot numbers the methods read: positional names come first, then
// the keywords in listed order. For `configure_openrouter` that makes `credential` slot 0,
// `origin` 1, `model` 2 and so on up to slot 8. Configuring stores a session in the engine
// object's state, and the two plan verbs later turn their arguments plus that session into a plan,
// so they fail until a session has been stored. Inserting or reordering a keyword shifts the
// indexes used in the bodies below.
constexpr std::string_view kCredentialPositional[] = {"credential"};
constexpr KeywordParameter kConfigureKeywords[] = {{"origin", true},
                                                   {"model", true},
                                                   {"revision"},
                                                   {"response_contract_version"},
                                                   {"capabilities"},
                                                   {"max_input_tokens"},
                                                   {"transport_timeout_millis"},
                                                   {"estimated_cost_microunits_per_token"}};
constexpr std::string_view kPlanPositional[] = {"name", "label", "properties"};
// Both plan verbs share these lists, so `plan_arguments` can serve either one: slots 0 to 2 hold
// `name`, `label` and `properties`, and slots 3 to 5 hold `dimensions`, `normalization` and
// `replace`.
constexpr KeywordParameter kPlanKeywords[] = {{"dimensions", true}, {"normalization"}, {"replace"}};

constexpr ParameterTable kConfigureTable{
    "KnotWright", "configure_openrouter", kCredentialPositional, 1, kConfigureKeywords, false};
constexpr ParameterTable kInspectTable{
    "KnotWright", "inspect_provider_embedding_plan", kPlanPositional, 3, kPlanKeywords, false};
constexpr ParameterTable kPublishTable{
    "KnotWright", "publish_provider_embeddings", kPlanPositional, 3, kPlanKeywords, false};

// A null slot means the caller left the argument out; `out` then keeps the value it already had,
// which is how the defaults of the settings struct survive. An explicit None is not null and goes
// to the extractor. On false the callers return nullptr at once, so the Python exception must
// already be set.
bool text_slot(PyObject* obj, std::string_view name, std::string& out) {
  if (obj == nullptr) return true;
  auto text = extract_string_argument(obj, name);
  if (!text) return false;
  out = std::string(*text);
  return true;
}

bool u64_slot(PyObject* obj, std::string_view name, uint64_t& out) {
  if (obj == nullptr) return true;
  auto value = extract_integer_argument<uint64_t>(obj, name);
  if (!value) return false;
  out = *value;
  return true;
}

// Takes the engine in exclusive mode because it replaces the session in the shared state, whereas
// the plan verbs use the default borrow. Argument types are checked first, then that the engine is
// open, then the capability names, so a wrongly typed argument is reported even on a closed
// engine.
PyObject* configure_openrouter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kConfigureTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self, Borrow::Mode::kExclusive);
    if (!call) return nullptr;
    // The secret is read where Python holds it and copied once, into the session's buffer.
    auto credential = extract_string_argument(bound->get(0), "credential");
    if (!credential) return nullptr;
    api::OpenRouterSessionSettings settings;
    if (!text_slot(bound->get(1), "origin", settings.origin) ||
        !text_slot(bound->get(2), "model", settings.model) ||
        !text_slot(bound->get(3), "revision", settings.revision) ||
        !text_slot(bound->get(4), "response_contract_version",
                   settings.response_contract_version)) {
      return nullptr;
    }
    // Used when `capabilities` is omitted or None. A given list replaces these three names and is
    // not merged with them.
    std::vector<std::string> names = {"document_embeddings", "query_embeddings",
                                      "candidate_reranking"};
    if (PyObject* caps = bound->get(5); caps != nullptr && caps != Py_None) {
      auto given = extract_string_list_argument(caps, "capabilities");
      if (!given) return nullptr;
      names = std::move(*given);
    }
    if (!u64_slot(bound->get(6), "max_input_tokens", settings.max_input_tokens) ||
        !u64_slot(bound->get(7), "transport_timeout_millis", settings.transport_timeout_millis) ||
        !u64_slot(bound->get(8), "estimated_cost_microunits_per_token",
                  settings.estimated_cost_microunits_per_token)) {
      return nullptr;
    }
    if (!ensure_engine_open(*call)) return nullptr;
    auto capabilities = parse_provider_capability_list(names);
    if (!capabilities) return raise_engine_error(capabilities.error());
    settings.capabilities.insert(capabilities->begin(), capabilities->end());
    // An explicit empty list differs from None: it wipes out the default names, and a session with
    // no capability is refused here before anything is opened.
    if (settings.capabilities.empty()) {
      return raise_engine_error(
          storage::search_storage_error_to_api(storage::SearchStorageError::invalid_selector(
              "provider capabilities", "must advertise at least one capability")));
    }
    // A view, not a copy. It stays valid with the interpreter lock released because the caller
    // holds its arguments for the length of the call and a Python string does not change.
    const std::string_view secret = *credential;
    // The lambda runs without the interpreter lock, so it may use just C++ data such as `settings`
    // and `secret`, and must not touch a Python object.
    auto session =
        without_interpreter_lock([&] { return api::open_openrouter_session(settings, secret); });
    if (!session) return raise_engine_error(session.error());
    // Reached only after opening succeeded, so a failed reconfiguration leaves the earlier session
    // in place.
    call->state().openrouter_session = std::move(*session);
    Py_RETURN_NONE;
  } catch (...) {
    // A C++ exception must not unwind into the interpreter's C frames, so it is turned into a
    // Python one here.
    set_panic_from_current_exception();
    return nullptr;
  }
}

// Arguments after type checks but before any look at the engine. The strings are owned copies;
// `normalization` is a borrowed pointer with no reference taken, valid just while the Python call
// that supplied it is running. Null there means it was omitted.
struct PlanArguments {
  std::string name;
  std::string label;
  std::vector<std::string> properties;
  uint32_t dimensions = 0;
  PyObject* normalization = nullptr;
  bool replace = false;
};

std::optional<PlanArguments> plan_arguments(const BoundArguments& bound) {
  PlanArguments out;
  if (!text_slot(bound.get(0), "name", out.name) || !text_slot(bound.get(1), "label", out.label)) {
    return std::nullopt;
  }
  auto properties = extract_string_list_argument(bound.get(2), "properties");
  if (!properties) return std::nullopt;
  out.properties = std::move(*properties);
  auto dimensions = extract_u32_argument(bound.get(3), "dimensions");
  if (!dimensions) return std::nullopt;
  out.dimensions = *dimensions;
  if (PyObject* n = bound.get(4)) {
    // The extracted text is dropped on purpose: this checks the type now, while the value is
    // judged in `session_plan` after the session check.
    if (!extract_string_argument(n, "normalization")) return std::nullopt;
    out.normalization = n;
  }
  if (PyObject* r = bound.get(5)) {
    auto flag = extract_bool_argument(r, "replace");
    if (!flag) return std::nullopt;
    out.replace = *flag;
  }
  return out;
}

// The session, or ValidationError "OpenRouter is not configured"; then the plan, whose
// normalization is checked only once a session exists.
std::optional<api::ProviderEmbeddingPlan> session_plan(const EngineCall& call,
                                                       PlanArguments arguments) {
  const auto& session = call.state().openrouter_session;
  if (!session) {
    raise_engine_error(KwError::validation("OpenRouter is not configured"));
    return std::nullopt;
  }
  std::string_view normalization = "none";
  // Dereferenced without a test because `plan_arguments` already accepted this same object as a
  // string. Reading it needs the interpreter lock, so this function has to run before the lock is
  // released.
  if (arguments.normalization) normalization = *str_text(arguments.normalization);
  auto l2 = api::parse_provider_embedding_normalization(normalization);
  if (!l2) {
    raise_engine_error(l2.error());
    return std::nullopt;
  }
  return api::session_embedding_plan(*session, std::move(arguments.name),
                                     std::move(arguments.label), std::move(arguments.properties),
                                     arguments.dimensions, *l2, arguments.replace);
}

// Raised as ExecutionError with the failure's display text; a provider failure keeps its own
// kind, which reads the same and also carries its class, provider and model.
PyObject* operation_error(const api::ProviderOperationError& error) {
  const KwError api = error.to_api();
  if (api.kind() == KwError::Kind::kProvider) return raise_engine_error(api);
  return raise_engine_error(KwError::execution(error.to_string()));
}

// The plan both provider verbs start from, made from the call's arguments over the open engine;
// `operation` then runs on it without the interpreter lock and `convert` makes its answer Python.
template <typename Operation, typename Convert>
PyObject* run_on_plan(const ParameterTable& table, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames, Operation&& operation,
                      Convert&& convert) {
  try {
    auto bound = bind_call_arguments(table, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto arguments = plan_arguments(*bound);
    if (!arguments) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    auto plan = session_plan(*call, std::move(*arguments));
    if (!plan) return nullptr;
    // Copied while the interpreter lock is still held, so the operation works from its own handle
    // and not from a reference into the engine's state. `session_plan` has already shown it to be
    // set, hence the plain dereference below.
    const auto session = call->state().openrouter_session;
    const api::KnotWright& engine = call->engine();
    auto answer = without_interpreter_lock([&] { return operation(*session, engine, *plan); });
    // The lock is held again from here on, as both raising the error and building the result
    // create Python objects.
    if (!answer) return operation_error(answer.error());
    return convert(*answer);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* inspect_provider_embedding_plan(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return run_on_plan(
      kInspectTable, self, args, nargs, kwnames,
      [](const api::OpenRouterSession& session, const api::KnotWright& engine,
         const api::ProviderEmbeddingPlan& plan) {
        return api::inspect_provider_embedding_plan(session, engine, plan);
      },
      provider_plan_to_py_dict);
}

PyObject* publish_provider_embeddings(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return run_on_plan(
      kPublishTable, self, args, nargs, kwnames,
      [](const api::OpenRouterSession& session, const api::KnotWright& engine,
         const api::ProviderEmbeddingPlan& plan) {
        return api::publish_provider_embeddings(session, engine, plan);
      },
      embedding_space_to_py_dict);
}

// The text before `--` is the signature Python shows to users, and its defaults are documentation
// only. The working ones live elsewhere: "none" in `session_plan`, `replace` in `PlanArguments`,
// and the configure values in the session settings. Change both places together.
const PyMethodDef kProviderMethods[] = {
    {"configure_openrouter", as_py_cfunction(configure_openrouter), METH_FASTCALL | METH_KEYWORDS,
     "configure_openrouter($self, credential, *, origin, model, revision=\"unavailable\", "
     "response_contract_version=\"v1\", capabilities=None, max_input_tokens=1000000, "
     "transport_timeout_millis=30000, estimated_cost_microunits_per_token=1)\n--\n\n"
     "Configure one opt-in OpenRouter session shared by provider indexing and find."},
    {"inspect_provider_embedding_plan", as_py_cfunction(inspect_provider_embedding_plan),
     METH_FASTCALL | METH_KEYWORDS,
     "inspect_provider_embedding_plan($self, name, label, properties, *, dimensions, "
     "normalization=\"none\", replace=False)\n--\n\n"
     "Inspect one content-free provider property-embedding plan without network work."},
    {"publish_provider_embeddings", as_py_cfunction(publish_provider_embeddings),
     METH_FASTCALL | METH_KEYWORDS,
     "publish_provider_embeddings($self, name, label, properties, *, dimensions, "
     "normalization=\"none\", replace=False)\n--\n\n"
     "Confirm, execute, and atomically publish one provider embedding generation."},
};

}  // namespace

// The span points at a static array, so it stays valid for the life of the process. The array has
// no null closing entry, so a reader must go by the span's length.
std::span<const PyMethodDef> engine_provider_methods() { return kProviderMethods; }

}  // namespace kw::bindings
