// The confidence methods of `KnotWright`.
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

// Binds the Python calls that record and read confidence assessments. The write,
// assess_confidence, extracts its own arguments, lets the policy decide which of them count, and
// builds a request for the engine. The reads leave that work to run_get_one_method and
// run_list_method, giving each a parameter table and a lambda that names the engine verb. The
// order of keywords in a table fixes the slot numbers and filter indexes used further down.
constexpr KeywordParameter kAssessKeywords[] = {{"operation_uuid", true},
                                                {"confidence_uuid", true},
                                                {"assertion_uuid", true},
                                                {"policy", true},
                                                {"value"},
                                                {"input_confidence_uuids"},
                                                {"actor_uuid"}};
// Slots 0 to 3 are the required texts, 4 is value, 5 the input list and 6 the actor.
constexpr ParameterTable kAssessTable{"KnotWright", "assess_confidence", {}, 0, kAssessKeywords,
                                      false};

constexpr std::string_view kConfidencePositional[] = {"confidence_uuid"};
constexpr KeywordParameter kAssessmentKeywords[] = {{"cancellation"}};
constexpr ParameterTable kAssessmentTable{
    "KnotWright", "confidence_assessment", kConfidencePositional, 1, kAssessmentKeywords, false};

constexpr KeywordParameter kListKeywords[] = {
    {"assertion_uuid"}, {"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kListTable{
    "KnotWright", "list_confidence_assessments", {}, 0, kListKeywords, false};

constexpr KeywordParameter kInputsKeywords[] = {{"limit"}, {"after"}, {"cancellation"}};
constexpr ParameterTable kInputsTable{
    "KnotWright", "confidence_inputs", kConfidencePositional, 1, kInputsKeywords, false};

PyObject* assess_confidence(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  // The return type has to be spelled out: the body returns both nullptr and PyObject*, from which
  // no single type could be deduced.
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kAssessTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    // The loop relies on the first four keywords being the required strings, and takes their names
    // for error messages from the same array. Index 3 is the policy, the others are UUIDs.
    std::string_view texts[4];
    for (size_t i = 0; i < 4; ++i) {
      auto text = extract_string_argument(bound->get(i), kAssessKeywords[i].name);
      if (!text) return nullptr;
      texts[i] = *text;
    }
    // Being optional keeps "not given" apart from zero: value=0.0 is set, so it satisfies the
    // explicit policy and is refused by the other one.
    std::optional<double> value;
    if (PyObject* given = bound->get_optional(4)) {
      value = extract_double_argument(given, "value");
      if (!value) return nullptr;
    }
    // Extracted before the policy is known, so a list that cannot be extracted fails the call even
    // under the explicit policy, which ignores its contents.
    std::optional<std::vector<std::string>> inputs;
    if (PyObject* given = bound->get_optional(5)) {
      inputs = extract_string_list_argument(given, "input_confidence_uuids");
      if (!inputs) return nullptr;
    }
    std::optional<std::string_view> actor_text;
    if (!optional_uuid_text(bound->get_optional(6), "actor_uuid", actor_text)) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;

    api::AssessConfidenceRequest request;
    // The chain stops at the first failure, so of several malformed UUIDs the earliest in this
    // order is the one reported.
    if (!parse_uuid_text(texts[0], request.operation_uuid) ||
        !parse_uuid_text(texts[1], request.confidence_uuid) ||
        !parse_uuid_text(texts[2], request.assertion_uuid) ||
        !parse_optional_uuid_text(actor_text, request.actor_uuid)) {
      return nullptr;
    }
    // Parsed after the UUIDs, so a malformed UUID is reported ahead of an unknown policy.
    const auto policy = knowledge::parse_confidence_policy(texts[3]);
    if (!policy) return raise_engine_error(KwError::validation("unknown confidence policy"));
    request.policy = *policy;
    if (*policy == knowledge::ConfidencePolicy::kExplicit) {
      // The inputs are not the explicit form's: they are neither read nor passed on.
      if (!value) return raise_engine_error(KwError::validation("explicit requires value"));
      // The number goes on as given; its range is not checked in this function.
      request.value = *value;
    } else {
      // This branch takes every policy other than kExplicit, although the message names just one.
      // A policy added to the enum would land here too.
      if (value) {
        return raise_engine_error(
            KwError::validation("conservative_min does not accept explicit value"));
      }
      // An omitted list and an empty one both leave the request without inputs, and neither is
      // refused here. Otherwise the UUIDs keep the caller's order and any duplicates, and one
      // malformed entry ends the call before the engine is reached.
      for (const auto& text : inputs.value_or(std::vector<std::string>{})) {
        Uuid input;
        if (!parse_uuid_text(text, input)) return nullptr;
        request.input_confidence_uuids.push_back(input);
      }
    }
    const api::KnotWright& engine = call->engine();
    auto batch = without_interpreter_lock([&] { return engine.assess_confidence(request); });
    return verb_result_to_table(batch);
  });
}

PyObject* confidence_assessment(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  // The lambda gets a parsed UUID and a cancellation pointer, so this function has only to choose
  // the table and the verb.
  return run_get_one_method(kAssessmentTable, self, args, nargs, kwnames,
                            [](const api::KnotWright& engine, const Uuid& uuid,
                               const kw::CancellationToken* cancellation) {
                              return engine.confidence_assessment(uuid, cancellation);
                            });
}

PyObject* list_confidence_assessments(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return run_list_method(
      kListTable, false, false, self, args, nargs, kwnames,
      [](const api::KnotWright& engine, std::span<const std::optional<Uuid>> filters,
         const invocation::PageRequest& page) {
        // Index 0 is assertion_uuid, the first keyword of kListTable. It is passed on as an
        // optional, so an omitted filter reaches the engine as empty.
        return engine.list_confidence_assessments(filters[0], page);
      });
}

PyObject* confidence_inputs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  // Unlike the listing above, the first flag is true here, in line with a table whose UUID is
  // positional and required.
  return run_list_method(
      kInputsTable, true, false, self, args, nargs, kwnames,
      [](const api::KnotWright& engine, std::span<const std::optional<Uuid>> uuids,
         const invocation::PageRequest& page) {
        // Dereferenced without a test: this relies on the helper having filled the UUID before it
        // calls the lambda.
        return engine.confidence_inputs(*uuids[0], page);
      });
}

// Each method name is written here and again in its ParameterTable, so a rename has to change
// both, as well as the signature text.
const PyMethodDef kConfidenceMethods[] = {
    {"assess_confidence", as_py_cfunction(assess_confidence), METH_FASTCALL | METH_KEYWORDS,
     "assess_confidence($self, *, operation_uuid, confidence_uuid, assertion_uuid, policy, "
     "value=None, input_confidence_uuids=None, actor_uuid=None)\n--\n\n"
     "Atomically record one immutable confidence assessment."
     "\n\n`policy` is \"explicit\", with `value` in [0, 1], or \"conservative_min\", the least "
     "value of the assessments `input_confidence_uuids` names.\n\nEvery UUID argument is text "
     "(`str(uuid7())` for a new one); the answer is a one-row `pyarrow.Table`."},
    {"confidence_assessment", as_py_cfunction(confidence_assessment), METH_FASTCALL | METH_KEYWORDS,
     "confidence_assessment($self, confidence_uuid, *, cancellation=None)\n--\n\n"
     "Return one exact immutable confidence assessment."},
    {"list_confidence_assessments", as_py_cfunction(list_confidence_assessments),
     METH_FASTCALL | METH_KEYWORDS,
     "list_confidence_assessments($self, *, assertion_uuid=None, limit=100, after=None, "
     "cancellation=None)\n--\n\n"
     "Return one deterministic generation-bound confidence page."},
    {"confidence_inputs", as_py_cfunction(confidence_inputs), METH_FASTCALL | METH_KEYWORDS,
     "confidence_inputs($self, confidence_uuid, *, limit=100, after=None, cancellation=None)"
     "\n--\n\n"
     "Return one assessment's immutable normalized input snapshot."},
};

}  // namespace

// Gives out a view of the static array, whose length comes from the span and not from an end
// marker.
std::span<const PyMethodDef> engine_confidence_methods() { return kConfidenceMethods; }

}  // namespace kw::bindings
