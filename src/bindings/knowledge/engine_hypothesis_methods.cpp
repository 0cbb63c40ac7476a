// The hypothesis methods of `KnotWright`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "api/knowledge/hypothesis_requests.h"
#include "bindings/engine/engine_object.h"
#include "bindings/knowledge/knowledge_arguments.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "knowledge/hypothesis/hypothesis_records.h"

namespace kw::bindings {

namespace {

// Binds the Python calls that record hypothesis groups, memberships and selections and read them
// back. The four writes share extract_texts, which splits the bound arguments into required and
// optional texts; each then fills a request from those by index and runs one engine verb without
// the interpreter lock. Two of the history listings go through run_list_method, the group listing
// does its own binding, and the two reads of current state share run_group_read. The indexes
// depend on keyword order, so tables and bodies must be edited together.
constexpr KeywordParameter kGroupKeywords[] = {{"operation_uuid", true},
                                               {"group_uuid", true},
                                               {"question_key", true},
                                               {"provenance_uuid", true},
                                               {"actor_uuid"}};
// Slots 0 to 3 are required and slot 4 is the actor. Slot 2, question_key, is the one text that is
// not a UUID.
constexpr ParameterTable kGroupTable{"KnotWright", "create_hypothesis_group", {}, 0,
                                     kGroupKeywords, false};

// Read row by row, action is slot 4, between the assertion and the reasoning UUIDs. The seven
// required entries fill slots 0 to 6 and the actor is slot 7.
constexpr KeywordParameter kMembershipKeywords[] = {
    {"operation_uuid", true}, {"membership_event_uuid", true}, {"group_uuid", true},
    {"assertion_uuid", true}, {"action", true},                {"reasoning_uuid", true},
    {"provenance_uuid", true}, {"actor_uuid"}};
constexpr ParameterTable kMembershipTable{
    "KnotWright", "record_hypothesis_membership", {}, 0, kMembershipKeywords, false};

// Five required entries, then two optional ones: selected_assertion_uuid is slot 5 and actor_uuid
// slot 6, which become optional[0] and optional[1] after extraction.
constexpr KeywordParameter kSelectionKeywords[] = {
    {"operation_uuid", true}, {"selection_event_uuid", true}, {"group_uuid", true},
    {"reasoning_uuid", true}, {"provenance_uuid", true},      {"selected_assertion_uuid"},
    {"actor_uuid"}};
constexpr ParameterTable kSelectionTable{
    "KnotWright", "record_hypothesis_selection", {}, 0, kSelectionKeywords, false};

// Seven required entries, then selected_assertion_uuid in slot 7 and actor_uuid in slot 8. The two
// event UUIDs sit side by side in slots 1 and 2.
constexpr KeywordParameter kRemovalKeywords[] = {
    {"operation_uuid", true},  {"membership_event_uuid", true}, {"selection_event_uuid", true},
    {"group_uuid", true},      {"assertion_uuid", true},        {"reasoning_uuid", true},
    {"provenance_uuid", true}, {"selected_assertion_uuid"},     {"actor_uuid"}};
constexpr ParameterTable kRemovalTable{
    "KnotWright", "remove_hypothesis_member", {}, 0, kRemovalKeywords, false};

// The filter is free text and not a UUID, which is why this listing cannot use the helper that the
// other two use.
constexpr KeywordParameter kListGroupKeywords[] = {
    {"question_key"}, {"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kListGroupTable{"KnotWright", "list_hypothesis_groups", {}, 0,
                                         kListGroupKeywords, false};
// Two filters come before the page arguments, which therefore start at slot 2.
constexpr KeywordParameter kListMembershipKeywords[] = {
    {"group_uuid"}, {"assertion_uuid"}, {"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kListMembershipTable{"KnotWright", "list_hypothesis_membership", {}, 0,
                                              kListMembershipKeywords, false};
constexpr KeywordParameter kListSelectionKeywords[] = {
    {"group_uuid"}, {"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kListSelectionTable{"KnotWright", "list_hypothesis_selection", {}, 0,
                                             kListSelectionKeywords, false};

// Shared by the two reads of current state. Their tables have no keywords, so these calls accept
// neither paging nor cancellation.
constexpr std::string_view kGroupPositional[] = {"group_uuid"};
constexpr ParameterTable kMembersTable{"KnotWright", "hypothesis_members", kGroupPositional, 1,
                                       {}, false};
// Serves the read of the current selection; kListSelectionTable belongs to the history listing
// with the similar name.
constexpr ParameterTable kCurrentSelectionTable{"KnotWright", "hypothesis_selection",
                                                kGroupPositional, 1, {}, false};

// The `str` texts of slots [0, required) and the optional UUID texts of the slots after them.
struct ExtractedTexts {
  // Index equals slot number. These are views, not copies, so they are good only while the call's
  // Python arguments are alive.
  std::vector<std::string_view> required;
  // Index is the slot number less the count of required slots. An omitted argument still takes an
  // entry, an empty one, so later indexes do not shift.
  std::vector<std::optional<std::string_view>> optional;
};

// Fills out in slot order and stops at the first argument that fails, so its contents are of use
// only when the result is true. The required keywords must come first in the array, and required
// must equal their number. Results are appended, so out has to be empty on entry or each index
// would be off. Being a template, it takes whatever type bind_call_arguments yields.
template <typename Bound>
bool extract_texts(const Bound& bound, std::span<const KeywordParameter> keywords,
                   size_t required, ExtractedTexts& out) {
  for (size_t i = 0; i < keywords.size(); ++i) {
    if (i < required) {
      auto text = extract_string_argument(bound.get(i), keywords[i].name);
      if (!text) return false;
      out.required.push_back(*text);
    } else {
      // Every slot past the required ones is treated as UUID text, so an optional keyword of
      // another kind cannot go through here. With kSelectionKeywords and required 5, slot 5 lands
      // in optional[0] and slot 6 in optional[1].
      std::optional<std::string_view> text;
      if (!optional_uuid_text(bound.get_optional(i), keywords[i].name, text)) return false;
      // Pushed even when empty, which is what keeps the optional indexes fixed.
      out.optional.push_back(text);
    }
  }
  return true;
}

PyObject* create_hypothesis_group(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kGroupTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    ExtractedTexts t;
    // The 4 is the number of required entries in kGroupKeywords. Counting one too few would treat
    // provenance_uuid as optional and leave required[3] out of range.
    if (!extract_texts(*bound, kGroupKeywords, 4, t) || !ensure_engine_open(*call)) return nullptr;
    api::CreateHypothesisGroupRequest request;
    // The order sets which malformed UUID is reported first: operation, actor, group, provenance.
    // Index 2 is left out because it is the question key.
    if (!parse_uuid_text(t.required[0], request.operation_uuid) ||
        !parse_optional_uuid_text(t.optional[0], request.actor_uuid) ||
        !parse_uuid_text(t.required[1], request.group_uuid) ||
        !parse_uuid_text(t.required[3], request.provenance_uuid)) {
      return nullptr;
    }
    // Taken over as text with no parsing, and copied so that the request owns it once the lock is
    // released.
    request.question_key = std::string(t.required[2]);
    const api::KnotWright& engine = call->engine();
    auto batch = without_interpreter_lock([&] { return engine.create_hypothesis_group(request); });
    return verb_result_to_table(batch);
  });
}

PyObject* record_hypothesis_membership(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kMembershipTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    ExtractedTexts t;
    // Extraction runs first, so an argument that cannot be extracted is reported even when the
    // engine is closed.
    if (!extract_texts(*bound, kMembershipKeywords, 7, t) || !ensure_engine_open(*call)) {
      return nullptr;
    }
    api::RecordHypothesisMembershipRequest request;
    // Parsed ahead of the UUIDs, so an unknown action is reported before a malformed UUID. Index 4
    // is the action's slot in kMembershipKeywords.
    const auto action = knowledge::parse_membership_action(t.required[4]);
    if (!action) {
      return raise_engine_error(KwError::validation("action must be 'added' or 'removed'"));
    }
    request.action = *action;
    // Required index 4 is skipped here, as it was used for the action; reasoning and provenance
    // follow at 5 and 6.
    if (!parse_uuid_text(t.required[0], request.operation_uuid) ||
        !parse_optional_uuid_text(t.optional[0], request.actor_uuid) ||
        !parse_uuid_text(t.required[1], request.membership_event_uuid) ||
        !parse_uuid_text(t.required[2], request.group_uuid) ||
        !parse_uuid_text(t.required[3], request.assertion_uuid) ||
        !parse_uuid_text(t.required[5], request.reasoning_uuid) ||
        !parse_uuid_text(t.required[6], request.provenance_uuid)) {
      return nullptr;
    }
    const api::KnotWright& engine = call->engine();
    auto batch =
        without_interpreter_lock([&] { return engine.record_hypothesis_membership(request); });
    return verb_result_to_table(batch);
  });
}

PyObject* record_hypothesis_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kSelectionTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    ExtractedTexts t;
    // Five required texts here, against seven for a membership event, so the optional ones begin
    // at slot 5.
    if (!extract_texts(*bound, kSelectionKeywords, 5, t) || !ensure_engine_open(*call)) {
      return nullptr;
    }
    api::RecordHypothesisSelectionRequest request;
    // The actor is optional[1] and the selected assertion optional[0], following the keyword
    // order. Both go through the same parser, so mixing them up would compile without complaint.
    if (!parse_uuid_text(t.required[0], request.operation_uuid) ||
        !parse_optional_uuid_text(t.optional[1], request.actor_uuid) ||
        !parse_uuid_text(t.required[1], request.selection_event_uuid) ||
        !parse_uuid_text(t.required[2], request.group_uuid) ||
        !parse_optional_uuid_text(t.optional[0], request.selected_assertion_uuid) ||
        !parse_uuid_text(t.required[3], request.reasoning_uuid) ||
        !parse_uuid_text(t.required[4], request.provenance_uuid)) {
      return nullptr;
    }
    const api::KnotWright& engine = call->engine();
    auto batch =
        without_interpreter_lock([&] { return engine.record_hypothesis_selection(request); });
    return verb_result_to_table(batch);
  });
}

// Covers a membership event and a selection event in one request, hence the two event UUIDs. There
// is no action argument, since the verb itself implies removal. The engine gets everything in a
// single call, so the two events are not sent apart.
PyObject* remove_hypothesis_member(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kRemovalTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    ExtractedTexts t;
    if (!extract_texts(*bound, kRemovalKeywords, 7, t) || !ensure_engine_open(*call)) {
      return nullptr;
    }
    api::RemoveHypothesisMemberRequest request;
    // Required indexes 1 and 2 are the membership and the selection event, in that order;
    // exchanging them would still parse and would file each event under the other's UUID.
    if (!parse_uuid_text(t.required[0], request.operation_uuid) ||
        !parse_optional_uuid_text(t.optional[1], request.actor_uuid) ||
        !parse_uuid_text(t.required[1], request.membership_event_uuid) ||
        !parse_uuid_text(t.required[2], request.selection_event_uuid) ||
        !parse_uuid_text(t.required[3], request.group_uuid) ||
        !parse_uuid_text(t.required[4], request.assertion_uuid) ||
        !parse_optional_uuid_text(t.optional[0], request.selected_assertion_uuid) ||
        !parse_uuid_text(t.required[5], request.reasoning_uuid) ||
        !parse_uuid_text(t.required[6], request.provenance_uuid)) {
      return nullptr;
    }
    const api::KnotWright& engine = call->engine();
    auto batch = without_interpreter_lock([&] { return engine.remove_hypothesis_member(request); });
    return verb_result_to_table(batch);
  });
}

// Follows the same steps as the shared list helper's callers but by hand, because the lambdas of
// that helper receive their filters as UUIDs and question_key is plain text.
PyObject* list_hypothesis_groups(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kListGroupTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // An owned copy, so the verb can read it without the interpreter lock. It stays unset when the
    // key is omitted.
    std::optional<std::string> question_key;
    if (PyObject* key = bound->get_optional(0)) {
      auto text = extract_string_argument(key, "question_key");
      if (!text) return nullptr;
      question_key = std::string(*text);
    }
    PageArguments page;
    // The order of these tests matters: the page arguments are read from slot 1, then the engine
    // must be open, and only then is the after value checked.
    if (!page_arguments(*bound, 1, page) || !ensure_engine_open(*call) || !check_after(page)) {
      return nullptr;
    }
    const api::KnotWright& engine = call->engine();
    // The filter and the page request are captured by reference. That holds because the verb
    // finishes before this statement ends.
    auto batch = without_interpreter_lock(
        [&] { return engine.list_hypothesis_groups(question_key, page.request); });
    return verb_result_to_table(batch);
  });
}

// Both filters are optional, so a caller may give a group, an assertion, both or neither; the
// lambda passes them on unchanged.
PyObject* list_hypothesis_membership(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return run_list_method(kListMembershipTable, false, false, self, args, nargs, kwnames,
                         [](const api::KnotWright& engine,
                            std::span<const std::optional<Uuid>> filters,
                            const invocation::PageRequest& page) {
                           // Index 0 is group_uuid and 1 is assertion_uuid, as in
                           // kListMembershipKeywords. Their types are equal, so the compiler would
                           // not catch a swap.
                           return engine.list_hypothesis_membership(filters[0], filters[1], page);
                         });
}

PyObject* list_hypothesis_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return run_list_method(kListSelectionTable, false, false, self, args, nargs, kwnames,
                         [](const api::KnotWright& engine,
                            std::span<const std::optional<Uuid>> filters,
                            const invocation::PageRequest& page) {
                           // Only one filter is declared before the page arguments, so index 0 is
                           // the only one to read here.
                           return engine.list_hypothesis_selection(filters[0], page);
                         });
}

// Runs a read that needs nothing but a group UUID. It binds against the given table, whose slot 0
// must be group_uuid, parses the text and calls read with the engine and the UUID. read runs with
// the interpreter lock released, so it must not touch Python objects; its result must be something
// verb_result_to_table accepts.
template <typename Read>
PyObject* run_group_read(const ParameterTable& table, PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames, Read read) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(table, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto text = extract_string_argument(bound->get(0), "group_uuid");
    // Extraction is tested before the open check, so a group_uuid that cannot be extracted is
    // reported even on a closed engine.
    if (!text || !ensure_engine_open(*call)) return nullptr;
    Uuid group_uuid;
    // The UUID is used only after this succeeds; a malformed text ends the call before the engine
    // is asked.
    if (!parse_uuid_text(*text, group_uuid)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto batch = without_interpreter_lock([&] { return read(engine, group_uuid); });
    return verb_result_to_table(batch);
  });
}

// Reads the members as they stand now, whereas list_hypothesis_membership pages through the
// recorded events.
PyObject* hypothesis_members(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return run_group_read(kMembersTable, self, args, nargs, kwnames,
                        [](const api::KnotWright& engine, const Uuid& group) {
                          return engine.hypothesis_members(group);
                        });
}

// Differs from hypothesis_members only in its table and verb. The table matters as well as the
// verb, since it carries the method name.
PyObject* hypothesis_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return run_group_read(kCurrentSelectionTable, self, args, nargs, kwnames,
                        [](const api::KnotWright& engine, const Uuid& group) {
                          return engine.hypothesis_selection(group);
                        });
}

// list_hypothesis_selection and hypothesis_selection are separate entries: the first takes filters
// and paging, the second one group and nothing else. The signature texts are written by hand and
// have to follow the keyword arrays when those change.
const PyMethodDef kHypothesisMethods[] = {
    {"create_hypothesis_group", as_py_cfunction(create_hypothesis_group),
     METH_FASTCALL | METH_KEYWORDS,
     "create_hypothesis_group($self, *, operation_uuid, group_uuid, question_key, "
     "provenance_uuid, actor_uuid=None)\n--\n\n"
     "Create one immutable hypothesis group."},
    {"record_hypothesis_membership", as_py_cfunction(record_hypothesis_membership),
     METH_FASTCALL | METH_KEYWORDS,
     "record_hypothesis_membership($self, *, operation_uuid, membership_event_uuid, group_uuid, "
     "assertion_uuid, action, reasoning_uuid, provenance_uuid, actor_uuid=None)\n--\n\n"
     "Append one explicit hypothesis-membership event."
     "\n\n`action` is \"added\" or \"removed\"; `reasoning_uuid` names a reasoning record of the "
     "same assertion. `provenance_uuid` names the provenance event the record is filed under, "
     "as text: the `provenance_uuid` of a knowledge record's row (`create_assertion` answers "
     "one), read as `str(uuid.UUID(bytes=value))`; `list_provenance_history()` lists "
     "them.\n\nEvery UUID argument is text (`str(uuid7())` for a new one); the answer is a "
     "one-row `pyarrow.Table`."},
    {"record_hypothesis_selection", as_py_cfunction(record_hypothesis_selection),
     METH_FASTCALL | METH_KEYWORDS,
     "record_hypothesis_selection($self, *, operation_uuid, selection_event_uuid, group_uuid, "
     "reasoning_uuid, provenance_uuid, selected_assertion_uuid=None, actor_uuid=None)\n--\n\n"
     "Append one explicit hypothesis selection or clear event."},
    {"remove_hypothesis_member", as_py_cfunction(remove_hypothesis_member),
     METH_FASTCALL | METH_KEYWORDS,
     "remove_hypothesis_member($self, *, operation_uuid, membership_event_uuid, "
     "selection_event_uuid, group_uuid, assertion_uuid, reasoning_uuid, provenance_uuid, "
     "selected_assertion_uuid=None, actor_uuid=None)\n--\n\n"
     "Atomically remove one member and explicitly change or clear selection."},
    {"list_hypothesis_groups", as_py_cfunction(list_hypothesis_groups),
     METH_FASTCALL | METH_KEYWORDS,
     "list_hypothesis_groups($self, *, question_key=None, limit=100, after=None, "
     "cancellation=None)\n--\n\n"
     "Return deterministic hypothesis-group history."},
    {"list_hypothesis_membership", as_py_cfunction(list_hypothesis_membership),
     METH_FASTCALL | METH_KEYWORDS,
     "list_hypothesis_membership($self, *, group_uuid=None, assertion_uuid=None, limit=100, "
     "after=None, cancellation=None)\n--\n\n"
     "Return deterministic hypothesis-membership history."},
    {"list_hypothesis_selection", as_py_cfunction(list_hypothesis_selection),
     METH_FASTCALL | METH_KEYWORDS,
     "list_hypothesis_selection($self, *, group_uuid=None, limit=100, after=None, "
     "cancellation=None)\n--\n\n"
     "Return deterministic hypothesis-selection history."},
    {"hypothesis_members", as_py_cfunction(hypothesis_members), METH_FASTCALL | METH_KEYWORDS,
     "hypothesis_members($self, group_uuid)\n--\n\n"
     "Return current hypothesis members."},
    {"hypothesis_selection", as_py_cfunction(hypothesis_selection), METH_FASTCALL | METH_KEYWORDS,
     "hypothesis_selection($self, group_uuid)\n--\n\n"
     "Return the current explicit hypothesis selection."},
};

}  // namespace

// The span covers the whole static array, so a method becomes visible to callers once it has an
// entry there.
std::span<const PyMethodDef> engine_hypothesis_methods() { return kHypothesisMethods; }

}  // namespace kw::bindings
