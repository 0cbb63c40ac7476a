// The evidence methods of `KnotWright`.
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

// Binds the Python calls that attach evidence to assertions and read it back. The two writes
// extract their arguments, check that the engine is open, turn the texts into UUIDs and enum
// values and pass one request to the engine with the interpreter lock released. The two reads only
// pick a parameter table and an engine verb and leave the steps to shared helpers. Bodies address
// arguments by slot number, so the keyword order in the tables is part of the logic.
constexpr KeywordParameter kAttachKeywords[] = {{"operation_uuid", true},
                                                {"evidence_uuid", true},
                                                {"assertion_uuid", true},
                                                {"source_uuid", true},
                                                {"source_kind", true},
                                                {"role", true},
                                                {"weight"},
                                                {"actor_uuid"}};
// Slots 0 to 5 are required texts, 6 is weight and 7 the actor.
constexpr ParameterTable kAttachTable{"KnotWright", "attach_evidence", {}, 0, kAttachKeywords,
                                      false};

// The entries run row by row, not column by column: claim is slot 2, graph_refs slot 3, evidence
// slot 4 and actor_uuid slot 5.
constexpr KeywordParameter kBundleKeywords[] = {{"operation_uuid", true}, {"assertion_uuid", true},
                                                {"claim", true},          {"graph_refs", true},
                                                {"evidence", true},       {"actor_uuid"}};
constexpr ParameterTable kBundleTable{
    "KnotWright", "create_assertion_with_evidence", {}, 0, kBundleKeywords, false};

constexpr std::string_view kLinkPositional[] = {"evidence_uuid"};
constexpr KeywordParameter kLinkKeywords[] = {{"cancellation"}};
constexpr ParameterTable kLinkTable{
    "KnotWright", "evidence_link", kLinkPositional, 1, kLinkKeywords, false};

// The two filters take slots 0 and 1, so the page arguments start at slot 2 here and not at 1 as
// in a listing with one filter.
constexpr KeywordParameter kListKeywords[] = {
    {"assertion_uuid"}, {"source_uuid"}, {"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kListTable{"KnotWright", "list_evidence_links", {}, 0, kListKeywords,
                                    false};

PyObject* attach_evidence(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kAttachTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // Indexes 0 to 3 hold UUID texts, 4 the source kind and 5 the role. The array size, the loop
    // bound and the number of leading required keywords must stay equal.
    std::string_view texts[6];
    for (size_t i = 0; i < 6; ++i) {
      auto text = extract_string_argument(bound->get(i), kAttachKeywords[i].name);
      if (!text) return nullptr;
      texts[i] = *text;
    }
    // Made before the open check because weight is written straight into it. Nothing reaches the
    // engine until the verb is called at the end.
    api::AttachEvidenceRequest request;
    // An omitted weight leaves the request's default in place; a given one is stored without a
    // range check here.
    if (PyObject* weight = bound->get_optional(6)) {
      auto value = extract_double_argument(weight, "weight");
      if (!value) return nullptr;
      request.weight = *value;
    }
    std::optional<std::string_view> actor_text;
    if (!optional_uuid_text(bound->get_optional(7), "actor_uuid", actor_text)) return nullptr;
    // Comes after the extraction and before the parsing, so a closed engine is reported ahead of a
    // malformed UUID or an unknown kind or role.
    if (!ensure_engine_open(*call)) return nullptr;

    // Stops at the first text that fails; the parsers must set the Python error themselves, as
    // only null is returned here.
    if (!parse_uuid_text(texts[0], request.operation_uuid) ||
        !parse_uuid_text(texts[1], request.evidence_uuid) ||
        !parse_uuid_text(texts[2], request.assertion_uuid) ||
        !parse_uuid_text(texts[3], request.source_uuid) ||
        !parse_optional_uuid_text(actor_text, request.actor_uuid)) {
      return nullptr;
    }
    // Kind is settled before role, so a call with both unknown is told only about the kind.
    const auto kind = knowledge::parse_evidence_source_kind(texts[4]);
    if (!kind) return raise_engine_error(KwError::validation("unknown evidence source kind"));
    request.source_kind = *kind;
    const auto role = knowledge::parse_evidence_role(texts[5]);
    if (!role) return raise_engine_error(KwError::validation("unknown evidence role"));
    request.role = *role;
    const api::KnotWright& engine = call->engine();
    auto batch = without_interpreter_lock([&] { return engine.attach_evidence(request); });
    return verb_result_to_table(batch);
  });
}

PyObject* create_assertion_with_evidence(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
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
    // Both lists are only checked as lists at this point. Their entries are parsed after the open
    // check, so a bad entry is not reported on a closed engine.
    PyObject* refs = extract_list_argument(bound->get(3), "graph_refs");
    if (refs == nullptr) return nullptr;
    PyObject* evidence = extract_list_argument(bound->get(4), "evidence");
    if (evidence == nullptr) return nullptr;
    std::optional<std::string_view> actor_text;
    if (!optional_uuid_text(bound->get_optional(5), "actor_uuid", actor_text)) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;

    api::AssertionEvidenceRequest request;
    // The assertion half of the bundle is an ordinary create request nested in the larger one. The
    // operation and actor UUIDs are set there alone, so one pair covers the assertion and its
    // evidence.
    auto& create = request.assertion;
    // The cheap single UUIDs go first, then the graph references, then the evidence. With a bad
    // entry in both lists, only the one in graph_refs is reported.
    if (!parse_uuid_text(*operation_text, create.operation_uuid) ||
        !parse_uuid_text(*assertion_text, create.assertion_uuid) ||
        !parse_optional_uuid_text(actor_text, create.actor_uuid) ||
        !parse_graph_ref_entries(refs, create.graph_refs) ||
        !parse_evidence_entries(evidence, request.evidence)) {
      return nullptr;
    }
    // Turns the view into an owned string, so the request does not depend on the Python text while
    // the lock is released.
    create.claim = std::string(*claim);
    const api::KnotWright& engine = call->engine();
    // Assertion and evidence go to the engine in one verb. Splitting this into create_assertion
    // followed by attach_evidence calls would lose the all-or-nothing result that the method's
    // help text promises.
    auto batch =
        without_interpreter_lock([&] { return engine.create_assertion_with_evidence(request); });
    return verb_result_to_table(batch);
  });
}

PyObject* evidence_link(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // kLinkTable has the shape this helper is used with: one positional UUID, then cancellation as
  // the only keyword.
  return run_get_one_method(kLinkTable, self, args, nargs, kwnames,
                            [](const api::KnotWright& engine, const Uuid& uuid,
                               const kw::CancellationToken* cancellation) {
                              return engine.evidence_link(uuid, cancellation);
                            });
}

PyObject* list_evidence_links(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return run_list_method(
      kListTable, false, false, self, args, nargs, kwnames,
      [](const api::KnotWright& engine, std::span<const std::optional<Uuid>> filters,
         const invocation::PageRequest& page) {
        // Filter indexes follow kListKeywords: 0 is assertion_uuid and 1 is source_uuid. Both have
        // the same type, so swapping them would compile and filter by the wrong column. Either may
        // be empty.
        return engine.list_evidence_links(filters[0], filters[1], page);
      });
}

// The help texts repeat the accepted words for source_kind, role and graph_kind by hand, while the
// parsers decide what is really accepted. A new word has to be added in both places.
const PyMethodDef kEvidenceMethods[] = {
    {"attach_evidence", as_py_cfunction(attach_evidence), METH_FASTCALL | METH_KEYWORDS,
     "attach_evidence($self, *, operation_uuid, evidence_uuid, assertion_uuid, source_uuid, "
     "source_kind, role, weight=None, actor_uuid=None)\n--\n\n"
     "Atomically attach one immutable evidence link."
     "\n\n`source_kind` is \"document\", \"observation\", \"graph_node\" or \"graph_edge\" (the "
     "last two name a node or relationship of the graph by `source_uuid`); `role` is "
     "\"supports\", \"contradicts\" or \"context\"; `weight`, when given, lies in [0, "
     "1].\n\nEvery UUID argument is text (`str(uuid7())` for a new one); the answer is a one-row "
     "`pyarrow.Table`."},
    {"create_assertion_with_evidence", as_py_cfunction(create_assertion_with_evidence),
     METH_FASTCALL | METH_KEYWORDS,
     "create_assertion_with_evidence($self, *, operation_uuid, assertion_uuid, claim, "
     "graph_refs, evidence, actor_uuid=None)\n--\n\n"
     "Atomically create one assertion and a non-empty evidence bundle."
     "\n\n`graph_refs` is a non-empty list of dicts `{\"graph_uuid\": a node's or relationship's "
     "UUID as text, \"graph_kind\": \"node\" or \"edge\", \"role\": \"subject\", \"object\" or "
     "\"context\", \"ordinal\": 0, 1, ... counted from 0 within each role}`; the knowledge "
     "capability must be enabled first. `evidence` is a non-empty list of dicts "
     "`{\"evidence_uuid\", \"source_uuid\", \"source_kind\", \"role\"}` with an optional "
     "`\"weight\"`, as `attach_evidence` takes them.\n\nEvery UUID argument is text "
     "(`str(uuid7())` for a new one); the answer is a one-row `pyarrow.Table`."},
    {"evidence_link", as_py_cfunction(evidence_link), METH_FASTCALL | METH_KEYWORDS,
     "evidence_link($self, evidence_uuid, *, cancellation=None)\n--\n\n"
     "Return one exact immutable evidence link."},
    {"list_evidence_links", as_py_cfunction(list_evidence_links), METH_FASTCALL | METH_KEYWORDS,
     "list_evidence_links($self, *, assertion_uuid=None, source_uuid=None, limit=100, "
     "after=None, cancellation=None)\n--\n\n"
     "Return one deterministic generation-bound evidence page."},
};

}  // namespace

// The span refers to an array of static storage and carries its length, so entries can be added
// above without touching this line.
std::span<const PyMethodDef> engine_evidence_methods() { return kEvidenceMethods; }

}  // namespace kw::bindings
