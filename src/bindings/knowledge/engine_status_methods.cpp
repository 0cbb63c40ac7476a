// The assertion-status methods of `KnotWright`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "api/knowledge/knowledge_requests.h"
#include "bindings/engine/engine_object.h"
#include "bindings/knowledge/graph_ref_entries.h"
#include "bindings/knowledge/knowledge_arguments.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"

namespace kw::bindings {

namespace {

// Slots 0 to 4 are required and 5 to 7 optional. record_assertion_status relies on that split,
// reading each group in its own loop, so a new required entry would shift the second loop's
// offset.
constexpr KeywordParameter kRecordKeywords[] = {
    {"operation_uuid", true},  {"status_event_uuid", true},
    {"assertion_uuid", true},  {"status", true},
    {"provenance_uuid", true}, {"confidence_uuid"},
    {"reasoning_uuid"},        {"actor_uuid"}};
constexpr ParameterTable kRecordTable{
    "KnotWright", "record_assertion_status", {}, 0, kRecordKeywords, false};

// Slots 2 and 3 hold a claim and a list between UUID texts, and the method reads every slot by its
// own number.
constexpr KeywordParameter kBundleKeywords[] = {
    {"operation_uuid", true},    {"assertion_uuid", true}, {"claim", true}, {"graph_refs", true},
    {"status_event_uuid", true}, {"status", true},         {"actor_uuid"}};
constexpr ParameterTable kBundleTable{
    "KnotWright", "create_assertion_with_status", {}, 0, kBundleKeywords, false};

// The keyword list is empty: assertion_status takes its UUID and nothing else, so the read has no
// cancellation token.
constexpr std::string_view kStatusPositional[] = {"assertion_uuid"};
constexpr ParameterTable kStatusTable{"KnotWright", "assertion_status", kStatusPositional, 1, {},
                                      false};

// The name repeats one used by the other binding sources; the unnamed namespace keeps each table
// private to its own source.
constexpr KeywordParameter kListKeywords[] = {
    {"assertion_uuid"}, {"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kListTable{"KnotWright", "list_assertion_status", {}, 0, kListKeywords,
                                    false};

// Exact registry text; else "unknown assertion status" raised.
bool parse_status(std::string_view text, knowledge::AssertionStatus& out) {
  const auto status = knowledge::parse_assertion_status(text);
  // Raises and returns false, as the UUID parsers do, so it can stand in the same || chains.
  // Callers then only return nullptr and must not raise again.
  if (!status) {
    raise_engine_error(KwError::validation("unknown assertion status"));
    return false;
  }
  // Written only on success; after a failure the caller's value is unchanged.
  out = *status;
  return true;
}

// Extracts all eight arguments by type before it interprets a single one, then fills the request
// and appends the event in one engine call.
PyObject* record_assertion_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kRecordTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    std::string_view texts[5];
    // The status text travels with the UUID texts here because all five are required strings. It
    // lands in texts[3], and texts[4] is provenance_uuid.
    for (size_t i = 0; i < 5; ++i) {
      auto text = extract_string_argument(bound->get(i), kRecordKeywords[i].name);
      if (!text) return nullptr;
      texts[i] = *text;
    }
    std::optional<std::string_view> optional_texts[3];
    // The offset 5 skips the required slots: i = 0 reads confidence_uuid from slot 5, i = 1
    // reasoning_uuid from slot 6 and i = 2 actor_uuid from slot 7. The parse below uses the same
    // indexes without the offset.
    for (size_t i = 0; i < 3; ++i) {
      if (!optional_uuid_text(bound->get_optional(5 + i), kRecordKeywords[5 + i].name,
                              optional_texts[i])) {
        return nullptr;
      }
    }
    // Wrong argument types are reported before this check and malformed values after it, so a
    // closed engine hides a bad UUID but not a non-string one.
    if (!ensure_engine_open(*call)) return nullptr;

    api::RecordStatusRequest request;
    // The order of the chain decides which error the caller sees, and it differs from the table:
    // actor_uuid comes second. With a bad actor_uuid and an unknown status, the actor's error is
    // raised and the status is never looked at.
    if (!parse_uuid_text(texts[0], request.operation_uuid) ||
        !parse_optional_uuid_text(optional_texts[2], request.actor_uuid) ||
        !parse_uuid_text(texts[1], request.status_event_uuid) ||
        !parse_uuid_text(texts[2], request.assertion_uuid) ||
        !parse_status(texts[3], request.status) ||
        !parse_optional_uuid_text(optional_texts[0], request.confidence_uuid) ||
        !parse_optional_uuid_text(optional_texts[1], request.reasoning_uuid) ||
        !parse_uuid_text(texts[4], request.provenance_uuid)) {
      return nullptr;
    }
    const api::KnotWright& engine = call->engine();
    // The request holds parsed values by now, so no Python object is touched while the lock is
    // released.
    auto batch = without_interpreter_lock([&] { return engine.record_assertion_status(request); });
    return verb_result_to_table(batch);
  });
}

// Follows the same stages as record_assertion_status, but a single request carries both the
// assertion and its first status, so the engine receives them together and not as two calls.
PyObject* create_assertion_with_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kBundleTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto operation_text = extract_string_argument(bound->get(0), "operation_uuid");
    if (!operation_text) return nullptr;
    auto assertion_text = extract_string_argument(bound->get(1), "assertion_uuid");
    if (!assertion_text) return nullptr;
    auto claim = extract_string_argument(bound->get(2), "claim");
    if (!claim) return nullptr;
    // Only the list itself is checked here. Its entries are still Python objects and are read
    // later by parse_graph_ref_entries, which must run before the interpreter lock is released.
    PyObject* refs = extract_list_argument(bound->get(3), "graph_refs");
    if (refs == nullptr) return nullptr;
    auto event_text = extract_string_argument(bound->get(4), "status_event_uuid");
    if (!event_text) return nullptr;
    auto status_text = extract_string_argument(bound->get(5), "status");
    if (!status_text) return nullptr;
    std::optional<std::string_view> actor_text;
    if (!optional_uuid_text(bound->get_optional(6), "actor_uuid", actor_text)) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;

    api::AssertionStatusBundleRequest request;
    // The request is nested: operation, actor, claim and graph references belong to the inner
    // assertion part, while the status and its event UUID sit on the outer request. One
    // operation_uuid therefore covers both records.
    auto& create = request.assertion;
    // The graph references come last, so a malformed UUID or an unknown status is reported before
    // any fault in the list's entries.
    if (!parse_uuid_text(*operation_text, create.operation_uuid) ||
        !parse_uuid_text(*assertion_text, create.assertion_uuid) ||
        !parse_uuid_text(*event_text, request.status_event_uuid) ||
        !parse_status(*status_text, request.status) ||
        !parse_optional_uuid_text(actor_text, create.actor_uuid) ||
        !parse_graph_ref_entries(refs, create.graph_refs)) {
      return nullptr;
    }
    // Copies the viewed text into a string the request owns, so the engine call does not depend on
    // the Python string's buffer.
    create.claim = std::string(*claim);
    const api::KnotWright& engine = call->engine();
    auto batch =
        without_interpreter_lock([&] { return engine.create_assertion_with_status(request); });
    return verb_result_to_table(batch);
  });
}

// Passes the engine's answer on as it is. An assertion without a status is not turned into an
// error here; its empty result goes through the same table conversion.
PyObject* assertion_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kStatusTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto uuid_text = extract_string_argument(bound->get(0), "assertion_uuid");
    // Text of the wrong type stops the call before the engine check, while the UUID's form is
    // examined only after it.
    if (!uuid_text || !ensure_engine_open(*call)) return nullptr;
    Uuid assertion_uuid;
    if (!parse_uuid_text(*uuid_text, assertion_uuid)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto batch = without_interpreter_lock([&] { return engine.assertion_status(assertion_uuid); });
    return verb_result_to_table(batch);
  });
}

// Leaves binding, paging and conversion to run_list_method and supplies only the engine call.
// filters[0] is assertion_uuid, the sole entry ahead of the paging keywords, and it is empty when
// omitted.
PyObject* list_assertion_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return run_list_method(
      kListTable, false, false, self, args, nargs, kwnames,
      [](const api::KnotWright& engine, std::span<const std::optional<Uuid>> filters,
         const invocation::PageRequest& page) {
        return engine.list_assertion_status(filters[0], page);
      });
}

// The status names in these docstrings are help text. What is accepted is decided by
// parse_assertion_status, reached through parse_status in both writing methods, so a change to
// that set means updating the wording here as well.
const PyMethodDef kStatusMethods[] = {
    {"record_assertion_status", as_py_cfunction(record_assertion_status),
     METH_FASTCALL | METH_KEYWORDS,
     "record_assertion_status($self, *, operation_uuid, status_event_uuid, assertion_uuid, "
     "status, provenance_uuid, confidence_uuid=None, reasoning_uuid=None, actor_uuid=None)"
     "\n--\n\nAppend one explicit assertion-status event."
     "\n\n`status` is one of \"hypothesis\", \"supported\", \"refuted\", \"disputed\" or "
     "\"retracted\" (\"superseded\" comes from `supersede_assertion`). `provenance_uuid` names "
     "the provenance event the record is filed under, as text: the `provenance_uuid` of a "
     "knowledge record's row (`create_assertion` answers one), read as "
     "`str(uuid.UUID(bytes=value))`; `list_provenance_history()` lists them.\n\nEvery UUID "
     "argument is text (`str(uuid7())` for a new one); the answer is a one-row "
     "`pyarrow.Table`."},
    {"create_assertion_with_status", as_py_cfunction(create_assertion_with_status),
     METH_FASTCALL | METH_KEYWORDS,
     "create_assertion_with_status($self, *, operation_uuid, assertion_uuid, claim, graph_refs, "
     "status_event_uuid, status, actor_uuid=None)\n--\n\n"
     "Atomically create one assertion and its first explicit status."
     "\n\n`graph_refs` is a non-empty list of dicts `{\"graph_uuid\": a node's or relationship's "
     "UUID as text, \"graph_kind\": \"node\" or \"edge\", \"role\": \"subject\", \"object\" or "
     "\"context\", \"ordinal\": 0, 1, ... counted from 0 within each role}`; the knowledge "
     "capability must be enabled first. `status` is one of \"hypothesis\", \"supported\", "
     "\"refuted\", \"disputed\" or \"retracted\".\n\nEvery UUID argument is text (`str(uuid7())` "
     "for a new one); the answer is a one-row `pyarrow.Table`."},
    {"assertion_status", as_py_cfunction(assertion_status), METH_FASTCALL | METH_KEYWORDS,
     "assertion_status($self, assertion_uuid)\n--\n\n"
     "Return the current explicit status or an empty Arrow table when statusless."},
    {"list_assertion_status", as_py_cfunction(list_assertion_status), METH_FASTCALL | METH_KEYWORDS,
     "list_assertion_status($self, *, assertion_uuid=None, limit=100, after=None, "
     "cancellation=None)\n--\n\n"
     "Return deterministic append-only assertion-status history."},
};

}  // namespace

// The span carries the number of entries with it, so a method added to the array is included
// without a count to update.
std::span<const PyMethodDef> engine_status_methods() { return kStatusMethods; }

}  // namespace kw::bindings
