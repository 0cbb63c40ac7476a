// The embedding refresh policy methods of `KnotWright`.
#include "api/embeddings/refresh_policy.h"
#include "bindings/embeddings/refresh_dicts.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"

namespace kw::bindings {

namespace {

// Arguments are turned into plain C++ values under the interpreter lock, the engine is checked to
// be open, and the api call then runs with the lock released before its result becomes a dict.
// Slots are numbered with positional names first: for the space policy `name` is 0, `proactive` 1,
// `debounce_millis` 2 and `clear` 3. The zero in the tables is the number of required positionals,
// so `name` may be left out, while the project policy needs all three of its keywords.
constexpr std::string_view kNamePositional[] = {"name"};
constexpr KeywordParameter kProjectKeywords[] = {
    {"proactive", true}, {"debounce_millis", true}, {"max_concurrent_jobs", true}};
constexpr KeywordParameter kSpaceKeywords[] = {{"proactive"}, {"debounce_millis"}, {"clear"}};
constexpr ParameterTable kProjectTable{"KnotWright", "set_embedding_refresh_project_policy", {},
                                       0, kProjectKeywords, false};
constexpr ParameterTable kSpaceTable{"KnotWright", "set_embedding_refresh_space_policy",
                                     kNamePositional, 0, kSpaceKeywords, false};
constexpr ParameterTable kInspectTable{"KnotWright", "inspect_embedding_refresh",
                                       kNamePositional, 0, {}, false};

// `operation` runs without the interpreter lock and must not touch Python objects; `convert` runs
// after it is taken back. The operation has finished before this returns, so lambdas may capture
// the caller's locals by reference.
template <typename Operation, typename Convert>
PyObject* call_engine(Operation&& operation, Convert&& convert) {
  auto result = without_interpreter_lock(std::forward<Operation>(operation));
  if (!result) return raise_engine_error(result.error());
  return convert(*result);
}

PyObject* embedding_refresh_project_policy(PyObject* self, PyObject* /*unused*/) {
  try {
    auto call = borrow_engine(self);
    if (!call || !ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    return call_engine([&] { return api::embedding_refresh_project_policy(engine); },
                       refresh_policy_to_py_dict);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// All three keywords are required, so their slots are read without a null test and the policy is
// replaced as a whole, with no way to change one field alone.
PyObject* set_embedding_refresh_project_policy(PyObject* self, PyObject* const* args,
                                               Py_ssize_t nargs, PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kProjectTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto proactive = extract_bool_argument(bound->get(0), "proactive");
    // Tests whether extraction worked, not the flag itself: `proactive=False` yields a filled
    // optional and carries on.
    if (!proactive) return nullptr;
    auto debounce = extract_integer_argument<uint64_t>(bound->get(1), "debounce_millis");
    if (!debounce) return nullptr;
    auto jobs = extract_integer_argument<uint64_t>(bound->get(2), "max_concurrent_jobs");
    if (!jobs) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    // Filled by position. The last two values are both 64-bit integers, so swapping them would
    // still compile. No range is checked here; a job count of 0, for instance, goes on to the api
    // call.
    const storage::RefreshProjectPolicy policy{*proactive, *debounce, *jobs};
    const api::KnotWright& engine = call->engine();
    return call_engine([&] { return api::set_embedding_refresh_project_policy(engine, policy); },
                       refresh_policy_to_py_dict);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// Requires either `clear` or at least one override, never both, and rejects other combinations
// before the engine is called. The tests look at whether an optional is filled, not at its value:
// `proactive=False` alone is a valid override, and `clear=True` with `debounce_millis=0` is
// refused.
PyObject* set_space_refresh_policy_to_py(const api::KnotWright& engine,
                                         const std::optional<std::string>& name,
                                         std::optional<bool> proactive,
                                         std::optional<uint64_t> debounce_millis, bool clear) {
  api::RefreshSpacePolicyRequest request;
  if (clear) {
    if (proactive || debounce_millis) {
      return raise_engine_error(KwError::validation(
          "clearing an embedding refresh space policy cannot include overrides"));
    }
    request.clear = true;
  } else {
    if (!proactive && !debounce_millis) {
      return raise_engine_error(KwError::validation(
          "embedding refresh space policy requires an override or clear=True"));
    }
    // Both optionals are passed on as they are, so with `debounce_millis=500` alone the request
    // has an empty `proactive`, not a false one.
    request.proactive = proactive;
    request.debounce_millis = debounce_millis;
  }
  return call_engine(
      [&] { return api::set_embedding_refresh_space_policy(engine, name, request); },
      embedding_refresh_state_to_py_dict);
}

PyObject* set_embedding_refresh_space_policy(PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kSpaceTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // Left empty when no name is given, and handed to the engine in that form, so absence is not
    // confused with an empty string.
    std::optional<std::string> name;
    if (!optional_text_argument(*bound, 0, "name", name)) return nullptr;
    std::optional<bool> proactive;
    // A null slot leaves the optional empty, meaning no override, which is distinct from False.
    // The inner test therefore catches just a failed extraction.
    if (PyObject* obj = bound->get_optional(1)) {
      proactive = extract_bool_argument(obj, "proactive");
      if (!proactive) return nullptr;
    }
    std::optional<uint64_t> debounce;
    if (PyObject* obj = bound->get_optional(2)) {
      debounce = extract_integer_argument<uint64_t>(obj, "debounce_millis");
      if (!debounce) return nullptr;
    }
    // Unlike the two overrides, `clear` has no unset state: leaving it out is the same as passing
    // False.
    bool clear = false;
    if (PyObject* obj = bound->get(3)) {
      auto flag = extract_bool_argument(obj, "clear");
      if (!flag) return nullptr;
      clear = *flag;
    }
    if (!ensure_engine_open(*call)) return nullptr;
    // `call` outlives the helper, so the engine reference stays borrowed while the lock is
    // released inside it.
    return set_space_refresh_policy_to_py(call->engine(), name, proactive, debounce, clear);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// Returns its answer through the same converter as the space policy setter, so a caller gets the
// same kind of dict from reading the state as from changing it.
PyObject* inspect_embedding_refresh(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kInspectTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    std::optional<std::string> name;
    if (!optional_text_argument(*bound, 0, "name", name)) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    return call_engine([&] { return api::inspect_embedding_refresh(engine, name); },
                       embedding_refresh_state_to_py_dict);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The entry without arguments already has the plain C function signature and needs no cast; the
// others take an argument array plus keyword names, so their flags must stay in step with their
// parameter lists.
const PyMethodDef kRefreshMethods[] = {
    {"embedding_refresh_project_policy", embedding_refresh_project_policy, METH_NOARGS,
     "embedding_refresh_project_policy($self)\n--\n\n"
     "Read the durable project-wide embedding refresh defaults."},
    {"set_embedding_refresh_project_policy", as_py_cfunction(set_embedding_refresh_project_policy),
     METH_FASTCALL | METH_KEYWORDS,
     "set_embedding_refresh_project_policy($self, *, proactive, debounce_millis, "
     "max_concurrent_jobs)\n--\n\n"
     "Replace the durable project-wide embedding refresh defaults."},
    {"set_embedding_refresh_space_policy", as_py_cfunction(set_embedding_refresh_space_policy),
     METH_FASTCALL | METH_KEYWORDS,
     "set_embedding_refresh_space_policy($self, name=None, *, proactive=None, "
     "debounce_millis=None, clear=False)\n--\n\n"
     "Set or explicitly clear one lineage's durable refresh override."},
    {"inspect_embedding_refresh", as_py_cfunction(inspect_embedding_refresh),
     METH_FASTCALL | METH_KEYWORDS,
     "inspect_embedding_refresh($self, name=None)\n--\n\n"
     "Inspect durable refresh state and this process's worker counters."},
};

}  // namespace

// As the array has no null closing entry, its end is known only from the span's length.
std::span<const PyMethodDef> engine_refresh_methods() { return kRefreshMethods; }

}  // namespace kw::bindings
