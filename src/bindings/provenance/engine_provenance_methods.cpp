// The provenance, validity, snapshot and valid-time methods of `KnotWright`.
#include <optional>
#include <string_view>

#include "api/engine/engine.h"
#include "api/provenance/provenance_requests.h"
#include "bindings/engine/engine_object.h"
#include "bindings/knowledge/knowledge_arguments.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"

namespace kw::bindings {

namespace {

constexpr std::string_view kEventPositional[] = {"provenance_uuid"};
constexpr KeywordParameter kEventKeywords[] = {{"cancellation"}};
constexpr ParameterTable kEventTable{"KnotWright",  "provenance_event", kEventPositional, 1,
                                     kEventKeywords, false};

// Order matters: the two filters come first and the method's callback reads them as filters[0] and
// filters[1]. Swapping them here would make a subject filter select by operation.
constexpr KeywordParameter kHistoryKeywords[] = {
    {"subject_uuid"}, {"operation_uuid"}, {"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kHistoryTable{
    "KnotWright", "list_provenance_history", {}, 0, kHistoryKeywords, false};

// The four required names must stay first and in this order, because record_assertion_validity
// reads slots 0 to 3 in a loop and takes their names from this list. The optional ones are fetched
// by the fixed numbers 4 to 7, so an inserted name shifts them.
constexpr KeywordParameter kRecordKeywords[] = {
    {"operation_uuid", true}, {"validity_event_uuid", true}, {"assertion_uuid", true},
    {"provenance_uuid", true}, {"valid_from"},               {"valid_to"},
    {"reasoning_uuid"},        {"actor_uuid"}};
constexpr ParameterTable kRecordTable{
    "KnotWright", "record_assertion_validity", {}, 0, kRecordKeywords, false};

// One filter, then the same paging and cancellation keywords as the history list.
constexpr KeywordParameter kListKeywords[] = {
    {"assertion_uuid"}, {"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kListTable{"KnotWright", "list_assertion_validity", {}, 0, kListKeywords,
                                    false};

constexpr KeywordParameter kSnapshotKeywords[] = {{"transaction_cutoff", true}};
constexpr ParameterTable kSnapshotTable{
    "KnotWright", "epistemic_snapshot", {}, 0, kSnapshotKeywords, false};

constexpr KeywordParameter kValidTimeKeywords[] = {{"transaction_cutoff", true},
                                                   {"valid_time", true}};
constexpr ParameterTable kValidTimeTable{
    "KnotWright", "apply_valid_time", {}, 0, kValidTimeKeywords, false};

// Binding the arguments and parsing the UUID are left to the shared runner; the callback supplies
// just the engine call.
PyObject* provenance_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return run_get_one_method(kEventTable, self, args, nargs, kwnames,
                            [](const api::KnotWright& engine, const Uuid& uuid,
                               const kw::CancellationToken* cancellation) {
                              return engine.provenance_event(uuid, cancellation);
                            });
}

PyObject* list_provenance_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return run_list_method(
      kHistoryTable, false, false, self, args, nargs, kwnames,
      [](const api::KnotWright& engine, std::span<const std::optional<Uuid>> filters,
         const invocation::PageRequest& page) {
        // A filter that was not given arrives as an empty optional in its own place, so
        // operation_uuid is filters[1] even when subject_uuid is absent.
        return engine.list_provenance_history({filters[0], filters[1], page});
      });
}

// None, or an integer within 64 signed bits.
bool optional_i64(PyObject* obj, std::string_view name, std::optional<int64_t>& out) {
  // Not given is a success that leaves `out` empty, which stands for an open end. It differs from
  // 0, which is a real instant, the start of 1970.
  if (obj == nullptr) return true;
  auto value = extract_micros_argument(obj, name);
  if (!value) return false;
  out = *value;
  return true;
}

PyObject* record_assertion_validity(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  // The return type is spelled out because the body returns both nullptr and PyObject*, from which
  // a lambda's type cannot be deduced.
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kRecordTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // These are views into the caller's strs. They are parsed into the request before the
    // interpreter lock is released, so none of them is used without it.
    std::string_view texts[4];
    for (size_t i = 0; i < 4; ++i) {
      // With no positional parameters, a slot's number is also its index in the keyword list, so
      // an error names the right argument.
      auto text = extract_string_argument(bound->get(i), kRecordKeywords[i].name);
      if (!text) return nullptr;
      texts[i] = *text;
    }
    api::RecordAssertionValidityRequest request;
    // The || stops at the first failure, so the second value is not converted while an error from
    // the first is pending. Whether valid_from lies before valid_to is not checked here.
    if (!optional_i64(bound->get_optional(4), "valid_from", request.valid_from) ||
        !optional_i64(bound->get_optional(5), "valid_to", request.valid_to)) {
      return nullptr;
    }
    std::optional<std::string_view> reasoning_text;
    std::optional<std::string_view> actor_text;
    if (!optional_uuid_text(bound->get_optional(6), "reasoning_uuid", reasoning_text) ||
        !optional_uuid_text(bound->get_optional(7), "actor_uuid", actor_text)) {
      return nullptr;
    }
    // Types are checked before this point and UUID texts after it. On a closed engine
    // operation_uuid=5 gives the type error, while operation_uuid="x" gives the closed-engine
    // refusal.
    if (!ensure_engine_open(*call)) return nullptr;
    // The order decides which of several malformed UUIDs is reported, and it is not the order of
    // the keyword list: a bad actor_uuid is reported ahead of a bad validity_event_uuid.
    if (!parse_uuid_text(texts[0], request.operation_uuid) ||
        !parse_optional_uuid_text(actor_text, request.actor_uuid) ||
        !parse_uuid_text(texts[1], request.validity_event_uuid) ||
        !parse_uuid_text(texts[2], request.assertion_uuid) ||
        !parse_optional_uuid_text(reasoning_text, request.reasoning_uuid) ||
        !parse_uuid_text(texts[3], request.provenance_uuid)) {
      return nullptr;
    }
    const api::KnotWright& engine = call->engine();
    // The request holds parsed UUIDs and integers and no Python objects, so the engine can work on
    // it with the interpreter lock released.
    auto batch =
        without_interpreter_lock([&] { return engine.record_assertion_validity(request); });
    // The result is passed on unchecked, success or failure, and only once the interpreter lock is
    // held again, since the outcome is a Python object.
    return verb_result_to_table(batch);
  });
}

PyObject* list_assertion_validity(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return run_list_method(
      kListTable, false, false, self, args, nargs, kwnames,
      [](const api::KnotWright& engine, std::span<const std::optional<Uuid>> filters,
         const invocation::PageRequest& page) {
        // This table has a single filter, so filters[0] is assertion_uuid; when it is empty the
        // listing is not narrowed to one assertion.
        return engine.list_assertion_validity(filters[0], page);
      });
}

PyObject* epistemic_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kSnapshotTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // Any integer of microseconds is taken as it stands, with no check for a likely unit. A count
    // of seconds such as 1700000000 is read as 1700 seconds, 28 minutes and 20 seconds into 1970.
    auto cutoff = extract_micros_argument(bound->get(0), "transaction_cutoff");
    if (!cutoff || !ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto batch = without_interpreter_lock([&] { return engine.epistemic_snapshot(*cutoff); });
    return verb_result_to_table(batch);
  });
}

PyObject* apply_valid_time(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kValidTimeTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto cutoff = extract_micros_argument(bound->get(0), "transaction_cutoff");
    // Checked on its own before valid_time is read, so the second extraction does not start with
    // an error pending and the cutoff's fault is the one reported.
    if (!cutoff) return nullptr;
    auto valid_time = extract_micros_argument(bound->get(1), "valid_time");
    if (!valid_time || !ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    // Both values have the same type, so the compiler would not notice them swapped: the
    // transaction cutoff goes first, the valid time second.
    auto batch =
        without_interpreter_lock([&] { return engine.apply_valid_time(*cutoff, *valid_time); });
    return verb_result_to_table(batch);
  });
}

// Defaults such as limit=100 are only text for help() here. The keyword tables above hold no
// default values, so a changed default must be carried into these docstrings by hand.
const PyMethodDef kProvenanceMethods[] = {
    {"provenance_event", as_py_cfunction(provenance_event), METH_FASTCALL | METH_KEYWORDS,
     "provenance_event($self, provenance_uuid, *, cancellation=None)\n--\n\n"
     "Return one exact provenance event as a `pyarrow.Table`."},
    {"list_provenance_history", as_py_cfunction(list_provenance_history),
     METH_FASTCALL | METH_KEYWORDS,
     "list_provenance_history($self, *, subject_uuid=None, operation_uuid=None, limit=100, "
     "after=None, cancellation=None)\n--\n\n"
     "Return one deterministic generation-bound provenance history page."},
    {"record_assertion_validity", as_py_cfunction(record_assertion_validity),
     METH_FASTCALL | METH_KEYWORDS,
     "record_assertion_validity($self, *, operation_uuid, validity_event_uuid, assertion_uuid, "
     "provenance_uuid, valid_from=None, valid_to=None, reasoning_uuid=None, actor_uuid=None)"
     "\n--\n\nAppend one immutable assertion valid-time event."
     "\n\n`valid_from` and `valid_to` are microseconds since 1970-01-01 UTC, as an int "
     "(`time.time_ns() // 1000` is now); None leaves that end open, and the interval is "
     "half-open. The valid_time capability must be enabled. `provenance_uuid` names the "
     "provenance event the record is filed under, as text: the `provenance_uuid` of a "
     "knowledge record's row (`create_assertion` answers one), read as "
     "`str(uuid.UUID(bytes=value))`; `list_provenance_history()` lists them.\n\nEvery UUID "
     "argument is text (`str(uuid7())` for a new one); the answer is a one-row "
     "`pyarrow.Table`."},
    {"list_assertion_validity", as_py_cfunction(list_assertion_validity),
     METH_FASTCALL | METH_KEYWORDS,
     "list_assertion_validity($self, *, assertion_uuid=None, limit=100, after=None, "
     "cancellation=None)\n--\n\n"
     "Return deterministic append-only assertion validity history."},
    {"epistemic_snapshot", as_py_cfunction(epistemic_snapshot), METH_FASTCALL | METH_KEYWORDS,
     "epistemic_snapshot($self, *, transaction_cutoff)\n--\n\n"
     "Reconstruct one deterministic transaction-time snapshot of the knowledge layer."
     "\n\n`transaction_cutoff` is microseconds since 1970-01-01 UTC, as an int (`time.time_ns() "
     "// 1000` is now); the snapshot holds what was recorded up to it. A count of seconds "
     "(`int(time.time())`) is an instant in January 1970, before anything was recorded: it is "
     "not refused, and answers an empty snapshot."},
    {"apply_valid_time", as_py_cfunction(apply_valid_time), METH_FASTCALL | METH_KEYWORDS,
     "apply_valid_time($self, *, transaction_cutoff, valid_time)\n--\n\n"
     "Apply valid time after resolving the mandatory transaction-time cutoff."
     "\n\n`transaction_cutoff` and `valid_time` are microseconds since 1970-01-01 UTC, as an int "
     "(`time.time_ns() // 1000` is now). Seconds (`int(time.time())`) are not refused: as a "
     "cutoff they name an instant in January 1970, before anything was recorded, and answer no "
     "rows."},
};

}  // namespace

// The length travels with the span, as the table has no null entry at its end; its static storage
// outlives the call.
std::span<const PyMethodDef> engine_provenance_methods() { return kProvenanceMethods; }

}  // namespace kw::bindings
