// The assertion methods of `KnotWright`.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "api/knowledge/assertion_verbs.h"
#include "bindings/engine/cancellation.h"
#include "bindings/engine/engine_object.h"
#include "bindings/knowledge/graph_ref_entries.h"
#include "bindings/knowledge/knowledge_arguments.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/values/page_arguments.h"
#include "invocation/page_tokens.h"

namespace kw::bindings {

namespace {

// Turns Python calls on an engine object into assertion writes and reads and hands the answers
// back as tables. Each function binds its arguments against a parameter table, borrows the engine,
// extracts the arguments, checks that the engine is open, parses the UUID texts and then runs one
// engine verb with the interpreter lock released. A failed step returns null at once and leaves
// the rest undone. Slots are numbered with the positional names first and the keywords after them,
// so a table and the slot numbers in its function must change together.
constexpr KeywordParameter kCreateKeywords[] = {{"operation_uuid", true},
                                                {"assertion_uuid", true},
                                                {"claim", true},
                                                {"graph_refs", true},
                                                {"actor_uuid"}};
// With no positional names, a slot number is simply the index in kCreateKeywords: claim is slot 2,
// graph_refs slot 3 and actor_uuid slot 4.
constexpr ParameterTable kCreateTable{"KnotWright", "create_assertion", {}, 0, kCreateKeywords,
                                      false};

constexpr std::string_view kAssertionPositional[] = {"assertion_uuid"};
constexpr KeywordParameter kAssertionKeywords[] = {{"cancellation"}};
// The one positional name takes slot 0, which moves cancellation to slot 1.
constexpr ParameterTable kAssertionTable{"KnotWright", "assertion", kAssertionPositional, 1,
                                         kAssertionKeywords, false};

// The filter holds slot 0 and the page arguments follow from slot 1. page_arguments is told only
// that first slot, so limit, after and cancellation must stay together in this order.
constexpr KeywordParameter kListKeywords[] = {
    {"graph_uuid"}, {"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kListTable{"KnotWright", "list_assertions", {}, 0, kListKeywords, false};

constexpr KeywordParameter kRefsKeywords[] = {{"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kRefsTable{"KnotWright", "assertion_graph_refs", kAssertionPositional, 1,
                                    kRefsKeywords, false};

PyObject* create_assertion(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kCreateTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // Arguments are extracted before the open check and parsed after it: one that cannot be
    // extracted is reported even on a closed engine, while a malformed UUID is reported only on an
    // open one.
    auto operation_text = extract_string_argument(bound->get(0), "operation_uuid");
    if (!operation_text) return nullptr;
    auto assertion_text = extract_string_argument(bound->get(1), "assertion_uuid");
    if (!assertion_text) return nullptr;
    auto claim = extract_string_argument(bound->get(2), "claim");
    if (!claim) return nullptr;
    // Only the list itself is checked here. Its entries are read further down, once the engine is
    // known to be open and the UUIDs have parsed.
    PyObject* refs = extract_list_argument(bound->get(3), "graph_refs");
    if (refs == nullptr) return nullptr;
    std::optional<std::string_view> actor_text;
    // False means failure, not absence: when the actor is omitted the call succeeds, actor_text
    // stays empty and the request keeps its default actor.
    if (!optional_uuid_text(bound->get_optional(4), "actor_uuid", actor_text)) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;

    api::AssertionCreateRequest request;
    auto operation = parse_uuid_argument(*operation_text);
    if (!operation) return raise_engine_error(operation.error());
    request.operation_uuid = *operation;
    auto assertion = parse_uuid_argument(*assertion_text);
    if (!assertion) return raise_engine_error(assertion.error());
    request.assertion_uuid = *assertion;
    if (actor_text) {
      auto actor = parse_uuid_argument(*actor_text);
      if (!actor) return raise_engine_error(actor.error());
      request.actor_uuid = *actor;
    }
    // Null is returned without raising anything here, so the entry parser must already have set
    // the Python error.
    if (!parse_graph_ref_entries(refs, request.graph_refs)) return nullptr;
    // Copies the claim out of its view, so the request owns the text while the verb runs without
    // the interpreter lock.
    request.claim = std::string(*claim);
    const api::KnotWright& engine = call->engine();
    // The lambda must not touch a Python object, because other Python threads may run meanwhile.
    // It reads only the C++ request and the engine, and the borrowed call stays in scope until the
    // verb returns.
    auto batch = without_interpreter_lock([&] { return engine.create_assertion(request); });
    return verb_result_to_table(batch);
  } catch (...) {
    // A C++ exception must not unwind into the interpreter's C code, so it becomes a Python error
    // and a null result.
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* assertion(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kAssertionTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto uuid_text = extract_string_argument(bound->get(0), "assertion_uuid");
    if (!uuid_text) return nullptr;
    // Two levels of absence: an empty outer value means the argument was bad, an empty inner one
    // means that no token was given.
    auto token = cancellation_argument(bound->get_optional(1), "cancellation");
    if (!token || !ensure_engine_open(*call)) return nullptr;
    auto assertion_uuid = parse_uuid_argument(*uuid_text);
    if (!assertion_uuid) return raise_engine_error(assertion_uuid.error());
    const api::KnotWright& engine = call->engine();
    // Unwraps both levels to a raw pointer, or null when there is no token. The local token must
    // outlive the verb, since the pointer is taken from it.
    const kw::CancellationToken* cancellation = *token ? &**token : nullptr;
    auto batch =
        without_interpreter_lock([&] { return engine.assertion(*assertion_uuid, cancellation); });
    return verb_result_to_table(batch);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* list_assertions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kListTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    std::optional<std::string_view> graph_text;
    if (!optional_uuid_text(bound->get_optional(0), "graph_uuid", graph_text)) return nullptr;
    PageArguments page;
    if (!page_arguments(*bound, 1, page) || !ensure_engine_open(*call)) return nullptr;
    // Without a filter this stays empty and is passed to the verb that way.
    std::optional<Uuid> graph_uuid;
    if (graph_text) {
      auto parsed = parse_uuid_argument(*graph_text);
      if (!parsed) return raise_engine_error(parsed.error());
      graph_uuid = *parsed;
    }
    // Checked last, so a closed engine or a malformed graph_uuid is reported before a bad after
    // value.
    if (!check_after(page)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto batch =
        without_interpreter_lock([&] { return engine.list_assertions(graph_uuid, page.request); });
    return verb_result_to_table(batch);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// Combines the required UUID of assertion in slot 0 with the paging of list_assertions from slot
// 1. The verb takes no separate token, unlike assertion; cancellation is bound among the page
// arguments.
PyObject* assertion_graph_refs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kRefsTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto uuid_text = extract_string_argument(bound->get(0), "assertion_uuid");
    if (!uuid_text) return nullptr;
    PageArguments page;
    if (!page_arguments(*bound, 1, page) || !ensure_engine_open(*call)) return nullptr;
    auto assertion_uuid = parse_uuid_argument(*uuid_text);
    if (!assertion_uuid) return raise_engine_error(assertion_uuid.error());
    if (!check_after(page)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto batch = without_interpreter_lock(
        [&] { return engine.assertion_graph_refs(*assertion_uuid, page.request); });
    return verb_result_to_table(batch);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

// The cast is needed because a function with METH_FASTCALL and METH_KEYWORDS does not have the
// plain PyCFunction signature. CPython takes the text before the "--" line as the signature shown
// by help; defaults written there, such as limit=100, have no effect on binding.
const PyMethodDef kAssertionMethods[] = {
    {"create_assertion", as_py_cfunction(create_assertion), METH_FASTCALL | METH_KEYWORDS,
     "create_assertion($self, *, operation_uuid, assertion_uuid, claim, graph_refs, "
     "actor_uuid=None)\n--\n\nAtomically create one immutable analytical assertion."
     "\n\n`graph_refs` is a non-empty list of dicts `{\"graph_uuid\": a node's or relationship's "
     "UUID as text, \"graph_kind\": \"node\" or \"edge\", \"role\": \"subject\", \"object\" or "
     "\"context\", \"ordinal\": 0, 1, ... counted from 0 within each role}`; the knowledge "
     "capability must be enabled first.\n\nEvery UUID argument is text (`str(uuid7())` for a new "
     "one); the answer is a one-row `pyarrow.Table`."},
    {"assertion", as_py_cfunction(assertion), METH_FASTCALL | METH_KEYWORDS,
     "assertion($self, assertion_uuid, *, cancellation=None)\n--\n\n"
     "Return one exact immutable assertion."},
    {"list_assertions", as_py_cfunction(list_assertions), METH_FASTCALL | METH_KEYWORDS,
     "list_assertions($self, *, graph_uuid=None, limit=100, after=None, cancellation=None)"
     "\n--\n\nReturn one deterministic generation-bound assertion page."},
    {"assertion_graph_refs", as_py_cfunction(assertion_graph_refs),
     METH_FASTCALL | METH_KEYWORDS,
     "assertion_graph_refs($self, assertion_uuid, *, limit=100, after=None, cancellation=None)"
     "\n--\n\nReturn one assertion's graph references in canonical order."},
};

}  // namespace

// The array has static storage, so the span stays valid. It has no null end entry: a caller must
// go by the span's length.
std::span<const PyMethodDef> engine_assertion_methods() { return kAssertionMethods; }

}  // namespace kw::bindings
