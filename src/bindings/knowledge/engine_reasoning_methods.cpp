// The reasoning methods of `KnotWright`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "api/knowledge/knowledge_requests.h"
#include "bindings/engine/engine_object.h"
#include "bindings/knowledge/knowledge_arguments.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"

namespace kw::bindings {

namespace {

// Entry order is the contract here: record_reasoning reads its arguments by number, so
// operation_uuid is slot 0, content is slot 5 and actor_uuid is slot 8. Moving an entry without
// changing those numbers would hand one argument's value to another. Entries marked true are
// required; the last two may be omitted.
constexpr KeywordParameter kRecordKeywords[] = {{"operation_uuid", true},
                                                {"reasoning_uuid", true},
                                                {"assertion_uuid", true},
                                                {"kind", true},
                                                {"content_format", true},
                                                {"content", true},
                                                {"provenance_uuid", true},
                                                {"supersedes_reasoning_uuid"},
                                                {"actor_uuid"}};
constexpr ParameterTable kRecordTable{"KnotWright", "record_reasoning", {}, 0, kRecordKeywords,
                                      false};

// The positional name takes slot 0 and the keywords follow it, which puts cancellation in slot 1.
constexpr std::string_view kReasoningPositional[] = {"reasoning_uuid"};
constexpr KeywordParameter kReasoningKeywords[] = {{"cancellation"}};
constexpr ParameterTable kReasoningTable{"KnotWright",       "reasoning", kReasoningPositional, 1,
                                         kReasoningKeywords, false};

// The one filter comes before the three paging entries, and list_reasoning picks it up as
// filters[0].
constexpr KeywordParameter kListKeywords[] = {
    {"assertion_uuid"}, {"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kListTable{"KnotWright", "list_reasoning", {}, 0, kListKeywords, false};

// Works in stages: bind the call, borrow the engine, extract every argument by type, check that
// the engine is open, parse the values into a request, then run it with the interpreter lock
// released. Each failing stage returns nullptr at once, so the first problem met is the one
// reported.
PyObject* record_reasoning(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kRecordTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    std::string_view texts[5];
    // Slots 0 to 4 are all required strings, so one loop takes them and borrows each argument's
    // name from the keyword table. For i = 3 it reads slot 3 under the name "kind" and stores it
    // in texts[3].
    for (size_t i = 0; i < 5; ++i) {
      auto text = extract_string_argument(bound->get(i), kRecordKeywords[i].name);
      if (!text) return nullptr;
      texts[i] = *text;
    }
    // The content is taken as bytes, which is why slot 5 stands outside the string loop and
    // provenance_uuid in slot 6 is extracted separately after it.
    auto content = extract_bytes_argument(bound->get(5), "content");
    if (!content) return nullptr;
    auto provenance_text = extract_string_argument(bound->get(6), "provenance_uuid");
    if (!provenance_text) return nullptr;
    std::optional<std::string_view> supersedes_text;
    std::optional<std::string_view> actor_text;
    // The returned bool reports failure only. The text itself comes back through the third
    // argument, so an omitted keyword can leave its optional empty and still pass.
    if (!optional_uuid_text(bound->get_optional(7), "supersedes_reasoning_uuid", supersedes_text) ||
        !optional_uuid_text(bound->get_optional(8), "actor_uuid", actor_text)) {
      return nullptr;
    }
    // Placed between type extraction and value parsing: an argument of the wrong type is reported
    // even on a closed engine, while a malformed UUID on a closed engine yields the closed-engine
    // error.
    if (!ensure_engine_open(*call)) return nullptr;

    api::RecordReasoningRequest request;
    // The chain stops at the first value that does not parse, and nullptr is returned without
    // raising here, so each parser must already have set the Python error.
    if (!parse_uuid_text(texts[0], request.operation_uuid) ||
        !parse_uuid_text(texts[1], request.reasoning_uuid) ||
        !parse_uuid_text(texts[2], request.assertion_uuid) ||
        !parse_uuid_text(*provenance_text, request.provenance_uuid) ||
        !parse_optional_uuid_text(supersedes_text, request.supersedes_reasoning_uuid) ||
        !parse_optional_uuid_text(actor_text, request.actor_uuid)) {
      return nullptr;
    }
    // Checked after all the UUIDs, so a call with both a bad UUID and an unknown kind reports the
    // UUID.
    const auto kind = knowledge::parse_reasoning_kind(texts[3]);
    if (!kind) return raise_engine_error(KwError::validation("unknown reasoning kind"));
    request.kind = *kind;
    const auto format = knowledge::parse_reasoning_content_format(texts[4]);
    if (!format) {
      return raise_engine_error(KwError::validation("unknown reasoning content format"));
    }
    request.content_format = *format;
    // Copies the bytes into the request while the interpreter lock is still held, so the engine
    // call below does not read from the Python object.
    request.content.assign(content->begin(), content->end());
    const api::KnotWright& engine = call->engine();
    // The lambda may touch only native data, because other Python threads can run meanwhile. The
    // request is captured by reference and stays in this frame until the call returns. A failed
    // batch is not tested here but passed on to verb_result_to_table.
    auto batch = without_interpreter_lock([&] { return engine.record_reasoning(request); });
    return verb_result_to_table(batch);
  });
}

PyObject* reasoning(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_get_one_method(kReasoningTable, self, args, nargs, kwnames,
                            [](const api::KnotWright& engine, const Uuid& uuid,
                               const kw::CancellationToken* cancellation) {
                              return engine.reasoning(uuid, cancellation);
                            });
}

// An omitted assertion_uuid reaches the engine as an empty optional in filters[0], so the engine
// itself sees whether a filter was given.
PyObject* list_reasoning(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return run_list_method(
      kListTable, false, false, self, args, nargs, kwnames,
      [](const api::KnotWright& engine, std::span<const std::optional<Uuid>> filters,
         const invocation::PageRequest& page) { return engine.list_reasoning(filters[0], page); });
}

// CPython turns the docstring text before "--" into the signature shown by help(). It is display
// text only: the binding follows the ParameterTable, so a changed keyword must be edited in both
// places.
const PyMethodDef kReasoningMethods[] = {
    {"record_reasoning", as_py_cfunction(record_reasoning), METH_FASTCALL | METH_KEYWORDS,
     "record_reasoning($self, *, operation_uuid, reasoning_uuid, assertion_uuid, kind, "
     "content_format, content, provenance_uuid, supersedes_reasoning_uuid=None, "
     "actor_uuid=None)\n--\n\n"
     "Atomically append one immutable reasoning record."
     "\n\n`kind` is \"evidence_interpretation\", \"logical_inference\", \"methodological_note\" "
     "or \"decision_rationale\"; `content_format` is \"text/plain\", \"text/markdown\" or "
     "\"application/json\", and `content` the content's bytes (`text.encode()`). The epistemic "
     "capability must be enabled. `provenance_uuid` names the provenance event the record is "
     "filed under, as text: the `provenance_uuid` of a knowledge record's row "
     "(`create_assertion` answers one), read as `str(uuid.UUID(bytes=value))`; "
     "`list_provenance_history()` lists them.\n\nEvery UUID argument is text (`str(uuid7())` for "
     "a new one); the answer is a one-row `pyarrow.Table`."},
    {"reasoning", as_py_cfunction(reasoning), METH_FASTCALL | METH_KEYWORDS,
     "reasoning($self, reasoning_uuid, *, cancellation=None)\n--\n\n"
     "Return one exact immutable reasoning record."},
    {"list_reasoning", as_py_cfunction(list_reasoning), METH_FASTCALL | METH_KEYWORDS,
     "list_reasoning($self, *, assertion_uuid=None, limit=100, after=None, cancellation=None)"
     "\n--\n\n"
     "Return deterministic immutable reasoning history."},
};

}  // namespace

// The span points into an array of static storage duration, so it stays valid after the return.
// CPython keeps pointers to PyMethodDef entries, so they must not be temporaries.
std::span<const PyMethodDef> engine_reasoning_methods() { return kReasoningMethods; }

}  // namespace kw::bindings
