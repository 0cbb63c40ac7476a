// The supersession methods of `KnotWright`.
#include <optional>
#include <string_view>

#include "api/engine/engine.h"
#include "api/knowledge/knowledge_requests.h"
#include "bindings/engine/engine_object.h"
#include "bindings/knowledge/knowledge_arguments.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"

namespace kw::bindings {

namespace {

// With no positional parameters, slots follow this order: operation_uuid is slot 0,
// provenance_uuid slot 6 and actor_uuid slot 7. The method below reads slots by number, so moving
// an entry means changing its indexes too.
constexpr KeywordParameter kSupersedeKeywords[] = {
    {"operation_uuid", true},       {"supersession_uuid", true},
    {"prior_assertion_uuid", true}, {"replacement_assertion_uuid", true},
    {"status_event_uuid", true},    {"reasoning_uuid", true},
    {"provenance_uuid", true},      {"actor_uuid"}};
constexpr ParameterTable kSupersedeTable{
    "KnotWright", "supersede_assertion", {}, 0, kSupersedeKeywords, false};

// run_list_method takes the slots before the last three as UUID filters, so the paging keywords
// have to stay at the end. Five slots give 5 - 3 = 2 filters: prior_assertion_uuid in 0 and
// replacement_assertion_uuid in 1.
constexpr KeywordParameter kListKeywords[] = {{"prior_assertion_uuid"},
                                              {"replacement_assertion_uuid"},
                                              {"limit"},
                                              {"after"},
                                              {"cancellation"}};
constexpr ParameterTable kListTable{
    "KnotWright", "list_assertion_supersessions", {}, 0, kListKeywords, false};

PyObject* supersede_assertion(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kSupersedeTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // The seven texts are all extracted before one of them is parsed, so a value of the wrong type
    // in a later slot is reported ahead of a malformed UUID in an earlier one.
    std::string_view texts[7];
    for (size_t i = 0; i < 7; ++i) {
      auto text = extract_string_argument(bound->get(i), kSupersedeKeywords[i].name);
      if (!text) return nullptr;
      texts[i] = *text;
    }
    std::optional<std::string_view> actor_text;
    if (!optional_uuid_text(bound->get_optional(7), "actor_uuid", actor_text)) return nullptr;
    // On a closed engine, a value of the wrong type is still reported first, but the UUID parsing
    // is not reached.
    if (!ensure_engine_open(*call)) return nullptr;

    api::SupersedeAssertionRequest request;
    // The chain stops at the first refused text, so operand order is reporting order: actor_uuid
    // comes second although it sits in the last slot.
    if (!parse_uuid_text(texts[0], request.operation_uuid) ||
        !parse_optional_uuid_text(actor_text, request.actor_uuid) ||
        !parse_uuid_text(texts[1], request.supersession_uuid) ||
        !parse_uuid_text(texts[2], request.prior_assertion_uuid) ||
        !parse_uuid_text(texts[3], request.replacement_assertion_uuid) ||
        !parse_uuid_text(texts[4], request.status_event_uuid) ||
        !parse_uuid_text(texts[5], request.reasoning_uuid) ||
        !parse_uuid_text(texts[6], request.provenance_uuid)) {
      return nullptr;
    }
    const api::KnotWright& engine = call->engine();
    // Python objects must not be touched while the lock is released; the request already holds
    // parsed C++ values.
    auto batch = without_interpreter_lock([&] { return engine.supersede_assertion(request); });
    return verb_result_to_table(batch);
  });
}

// A malformed `after` is reported before a malformed filter.
PyObject* list_assertion_supersessions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return run_list_method(
      kListTable, false, true, self, args, nargs, kwnames,
      [](const api::KnotWright& engine, std::span<const std::optional<Uuid>> filters,
         const invocation::PageRequest& page) {
        // A filter left out arrives as an empty optional, so both indexes exist whatever the
        // caller passed.
        return engine.list_assertion_supersessions(filters[0], filters[1], page);
      });
}

// CPython reads the text before `--` as the signature shown by inspect. It takes no part in
// binding and has to be kept in step with the keyword tables by hand.
const PyMethodDef kSupersessionMethods[] = {
    {"supersede_assertion", as_py_cfunction(supersede_assertion), METH_FASTCALL | METH_KEYWORDS,
     "supersede_assertion($self, *, operation_uuid, supersession_uuid, prior_assertion_uuid, "
     "replacement_assertion_uuid, status_event_uuid, reasoning_uuid, provenance_uuid, "
     "actor_uuid=None)\n--\n\n"
     "Atomically append one assertion supersession and paired terminal status."},
    {"list_assertion_supersessions", as_py_cfunction(list_assertion_supersessions),
     METH_FASTCALL | METH_KEYWORDS,
     "list_assertion_supersessions($self, *, prior_assertion_uuid=None, "
     "replacement_assertion_uuid=None, limit=100, after=None, cancellation=None)\n--\n\n"
     "Return deterministic branch-preserving assertion-supersession history."},
};

}  // namespace

// The array has static storage, so the span stays valid. It has no null entry at its end: callers
// must go by the span's size.
std::span<const PyMethodDef> engine_supersession_methods() { return kSupersessionMethods; }

}  // namespace kw::bindings
