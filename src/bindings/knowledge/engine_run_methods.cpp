// The recorded algorithm-run reads of `KnotWright`.
#include <optional>
#include <string>

#include "api/engine/engine.h"
#include "bindings/module/args.h"
#include "bindings/engine/cancellation.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/values/page_arguments.h"
#include "contract/algorithm_catalog.h"

namespace kw::bindings {

namespace {

// Shared by algorithm_run and algorithm_run_events, so run_uuid is slot 0 in both.
constexpr std::string_view kRunPositional[] = {"run_uuid"};
constexpr KeywordParameter kRunKeywords[] = {{"cancellation"}};
constexpr ParameterTable kRunTable{"KnotWright", "algorithm_run", kRunPositional, 1, kRunKeywords,
                                   false};

// The entries limit, after and cancellation must stay adjacent and in this order, since
// page_arguments is given only the number of the first one, here 1.
constexpr KeywordParameter kListKeywords[] = {
    {"algorithm"}, {"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kListTable{"KnotWright", "list_algorithm_runs", {}, 0, kListKeywords,
                                    false};

// These keywords start at slot 1 because run_uuid holds slot 0, so the paging block begins at the
// same number as in the list table.
constexpr KeywordParameter kEventsKeywords[] = {{"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kEventsTable{"KnotWright", "algorithm_run_events", kRunPositional, 1,
                                      kEventsKeywords, false};

// "verb.name", split at the first full stop.
Result<AlgorithmId> run_algorithm_identity(std::string_view text) {
  // Only the first full stop divides the text: "a.b.c" gives verb "a" and name "b.c". An empty
  // half is not rejected at this point; "a." goes on with an empty name and is left to the lookups
  // below.
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) {
    return fail(KwError::validation("algorithm must be verb.name"));
  }
  const std::string_view verb = text.substr(0, dot);
  const std::string_view name = text.substr(dot + 1);
  // A family missing from this list is reported as an unknown verb even if the enum has it, so a
  // new family must be added here to be usable as a filter.
  for (const auto family : {AlgorithmFamily::kRank, AlgorithmFamily::kCluster,
                            AlgorithmFamily::kSimilar, AlgorithmFamily::kPaths,
                            AlgorithmFamily::kAnalyze}) {
    // The first family with a matching verb settles the answer. If its name lookup fails, the
    // search ends with "unknown algorithm ID" and no other family is tried.
    if (family_verb(family) != verb) continue;
    if (const auto id = parse_algorithm(family, name)) return *id;
    return fail(KwError::validation("unknown algorithm ID"));
  }
  return fail(KwError::validation("unknown algorithm verb"));
}

// Argument types and the token are checked first, then that the engine is open, and only then is
// the run UUID converted.
PyObject* algorithm_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kRunTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto token = cancellation_argument(bound->get_optional(1), "cancellation");
    if (!token || !ensure_engine_open(*call)) return nullptr;
    auto run_uuid = py_to_canonical_uuid(bound->get(0));
    if (!run_uuid) return raise_engine_error(run_uuid.error());
    const api::KnotWright& engine = call->engine();
    // The engine takes a plain pointer, null when no token was given. It points into the local
    // token, which must therefore outlive the engine call.
    const kw::CancellationToken* cancellation = *token ? &**token : nullptr;
    auto batch =
        without_interpreter_lock([&] { return engine.algorithm_run(*run_uuid, cancellation); });
    return verb_result_to_table(batch);
  } catch (...) {
    // A C++ exception must not unwind into CPython's C frames, so whatever was thrown becomes a
    // Python error here. The helper reads the exception in flight and so works only inside the
    // catch block.
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* list_algorithm_runs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kListTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // Stays empty when the keyword is omitted. Inside the branch an empty optional means
    // extraction failed, so that test cannot move outside it.
    std::optional<std::string_view> algorithm_text;
    if (PyObject* algorithm = bound->get_optional(0)) {
      algorithm_text = extract_string_argument(algorithm, "algorithm");
      if (!algorithm_text) return nullptr;
    }
    PageArguments page;
    // Paging arguments are checked before the algorithm text is interpreted, so a bad limit is
    // reported ahead of an unknown algorithm.
    if (!page_arguments(*bound, 1, page) || !ensure_engine_open(*call)) return nullptr;
    std::optional<AlgorithmId> algorithm;
    if (algorithm_text) {
      // The lookup returns its failure as a value and touches no Python state; raising is left to
      // this caller, which holds the interpreter lock.
      auto id = run_algorithm_identity(*algorithm_text);
      if (!id) return raise_engine_error(id.error());
      algorithm = *id;
    }
    const api::KnotWright& engine = call->engine();
    // An empty algorithm goes to the engine as "no filter given". Both captures are locals of this
    // frame and live until the call ends.
    auto batch = without_interpreter_lock(
        [&] { return engine.list_algorithm_runs(algorithm, page.request); });
    return verb_result_to_table(batch);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// Combines the two patterns above: a required run UUID as in algorithm_run, and a page as in
// list_algorithm_runs. The page is checked before the UUID is converted.
PyObject* algorithm_run_events(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kEventsTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    PageArguments page;
    if (!page_arguments(*bound, 1, page) || !ensure_engine_open(*call)) return nullptr;
    auto run_uuid = py_to_canonical_uuid(bound->get(0));
    if (!run_uuid) return raise_engine_error(run_uuid.error());
    const api::KnotWright& engine = call->engine();
    auto batch = without_interpreter_lock(
        [&] { return engine.algorithm_run_events(*run_uuid, page.request); });
    return verb_result_to_table(batch);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The defaults shown in these signatures, such as limit=100, are text for the reader; the keyword
// tables hold no default values.
const PyMethodDef kRunMethods[] = {
    {"algorithm_run", as_py_cfunction(algorithm_run), METH_FASTCALL | METH_KEYWORDS,
     "algorithm_run($self, run_uuid, *, cancellation=None)\n--\n\n"
     "Return one immutable algorithm-run identity."},
    {"list_algorithm_runs", as_py_cfunction(list_algorithm_runs), METH_FASTCALL | METH_KEYWORDS,
     "list_algorithm_runs($self, *, algorithm=None, limit=100, after=None, cancellation=None)"
     "\n--\n\nReturn one deterministic generation-bound run page."},
    {"algorithm_run_events", as_py_cfunction(algorithm_run_events),
     METH_FASTCALL | METH_KEYWORDS,
     "algorithm_run_events($self, run_uuid, *, limit=100, after=None, cancellation=None)"
     "\n--\n\nReturn one deterministic generation-bound lifecycle page."},
};

}  // namespace

// Returns a view of the static table, whose entries outlive any type built from them.
std::span<const PyMethodDef> engine_run_methods() { return kRunMethods; }

}  // namespace kw::bindings
