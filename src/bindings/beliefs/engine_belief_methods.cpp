// The belief-projection methods of `KnotWright`: resolving a policy, a recorded run on the
// projection with its attachment, and the attachment alone.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/api.h>

#include "api/beliefs/belief_attachment.h"
#include "api/beliefs/belief_projection.h"
#include "bindings/analyst/invocation_descriptor_object.h"
#include "bindings/beliefs/resolved_projection_object.h"
#include "bindings/engine/cancellation.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "bindings/values/value_conversion.h"

namespace kw::bindings {

namespace {

// The order here is the slot numbering that resolve_belief_projection reads by index: 0 is the
// cutoff, 1 the statuses, 2 to 4 the three mode words and 5 the valid time. Moving an entry means
// changing those indexes too. The flag true marks a required keyword; valid_time is the one that
// may be left out.
constexpr KeywordParameter kResolveKeywords[] = {{"transaction_cutoff", true},
                                                 {"included_statuses", true},
                                                 {"statusless", true},
                                                 {"supersession_branches", true},
                                                 {"hypotheses", true},
                                                 {"valid_time"}};
constexpr ParameterTable kResolveTable{"KnotWright", "resolve_belief_projection", {}, 0,
                                       kResolveKeywords, false};

// Slots run from 0 for projection to 6 for cancellation. Slots 1 to 3 are the UUID texts, with the
// run at 2 and the attachment at 3.
constexpr KeywordParameter kInvokeKeywords[] = {
    {"projection", true}, {"operation_uuid", true}, {"run_uuid", true},
    {"attachment_uuid", true}, {"descriptor", true}, {"actor_uuid"}, {"cancellation"}};
constexpr ParameterTable kInvokeTable{"KnotWright", "invoke_resolved_recorded", {}, 0,
                                      kInvokeKeywords, false};

// The attachment is slot 2 and the run slot 3 here, the reverse of kInvokeKeywords, so slot
// numbers must not be copied from one method to the other.
constexpr KeywordParameter kAttachKeywords[] = {
    {"projection", true}, {"operation_uuid", true}, {"attachment_uuid", true},
    {"run_uuid", true},   {"descriptor", true},     {"actor_uuid"}};
constexpr ParameterTable kAttachTable{"KnotWright", "attach_resolved_run", {}, 0, kAttachKeywords,
                                      false};

// Writes out only on success. On false a Python error is set and out keeps its earlier value, so
// the caller must return without using it.
bool parse_uuid_slot(PyObject* obj, Uuid& out) {
  auto uuid = py_to_canonical_uuid(obj);
  if (!uuid) {
    raise_canonical_uuid_error(uuid.error(), obj);
    return false;
  }
  out = *uuid;
  return true;
}

// A `str` UUID argument; TypeError naming it otherwise.
bool uuid_text_argument(PyObject* obj, std::string_view name) {
  return extract_string_argument(obj, name).has_value();
}

// Wraps one batch as a table of that single batch. The batch is dereferenced for its schema, so it
// must not be null; a caller whose batch may be missing tests it first. The result is a new
// reference, or null on failure.
PyObject* table_of(const std::shared_ptr<arrow::RecordBatch>& batch) {
  return batches_to_pyarrow_table(batch->schema(), {batch});
}

// Converts the arguments to native values first, then checks that the engine is open, then matches
// the status and mode words, and only then resolves. A wrong argument type is therefore reported
// even on a closed engine, while an unknown word is reported only on an open one.
PyObject* resolve_belief_projection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kResolveTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto cutoff = extract_micros_argument(bound->get(0), "transaction_cutoff");
    if (!cutoff) return nullptr;
    auto statuses = extract_string_list_argument(bound->get(1), "included_statuses");
    if (!statuses) return nullptr;
    std::string_view modes[3];
    // Slots 2, 3 and 4 fill modes 0, 1 and 2. For i = 1 this reads slot 3, names it
    // supersession_branches in an error, and stores modes[1].
    for (size_t i = 0; i < 3; ++i) {
      auto text = extract_string_argument(bound->get(2 + i), kResolveKeywords[2 + i].name);
      if (!text) return nullptr;
      modes[i] = *text;
    }
    api::BeliefProjectionPolicy policy;
    policy.transaction_cutoff = *cutoff;
    // When valid_time is left out, the policy keeps its default for that field.
    if (PyObject* valid_time = bound->get_optional(5)) {
      auto value = extract_micros_argument(valid_time, "valid_time");
      if (!value) return nullptr;
      policy.valid_time = *value;
    }
    if (!ensure_engine_open(*call)) return nullptr;
    // Statuses enter the policy in the caller's order with repeats kept, and an empty list adds
    // nothing. The first unknown word ends the call.
    for (const auto& text : *statuses) {
      const auto status = knowledge::parse_assertion_status(text);
      if (!status) {
        return raise_engine_error(
            KwError::validation("included_statuses contains an unknown status"));
      }
      policy.status.included_statuses.push_back(*status);
    }
    // The three words are checked one after another, so when several are wrong only the first is
    // reported. The policy takes the modes once all three are known.
    const auto statusless = api::parse_statusless_mode(modes[0]);
    if (!statusless) {
      return raise_engine_error(
          KwError::validation("statusless must be reject, exclude, or include"));
    }
    const auto branches = api::parse_supersession_branch_mode(modes[1]);
    if (!branches) {
      return raise_engine_error(
          KwError::validation("supersession_branches must be reject or include_all_leaves"));
    }
    const auto hypotheses = api::parse_hypothesis_selection_mode(modes[2]);
    if (!hypotheses) {
      return raise_engine_error(KwError::validation(
          "hypotheses must be require_selected, exclude_unselected_group, or "
          "include_all_current_members"));
    }
    policy.status.statusless = *statusless;
    policy.status.supersession_branches = *branches;
    policy.status.hypotheses = *hypotheses;
    const api::KnotWright& engine = call->engine();
    // The policy is plain native data by now. That matters because no Python object may be touched
    // while the interpreter lock is released.
    auto resolved =
        without_interpreter_lock([&] { return api::resolve_belief_projection(engine, policy); });
    if (!resolved) return raise_engine_error(resolved.error());
    return resolved_projection_to_py(std::move(*resolved));
  });
}

// Runs a descriptor on the projection and records the run and its attachment in one engine call.
// All argument types are checked before the engine's open state, and the UUID texts are parsed
// after it. A failed attachment does not raise when the engine still returns an outcome: the
// caller gets the run's result with the attachment's error code.
PyObject* invoke_resolved_recorded(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kInvokeTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto projection = projection_argument(bound->get(0), "projection");
    if (!projection) return nullptr;
    // These arguments must be str. Without this check a uuid.UUID would pass too, since
    // py_to_canonical_uuid also converts those.
    for (const size_t slot : {1, 2, 3}) {
      if (!uuid_text_argument(bound->get(slot), kInvokeKeywords[slot].name)) return nullptr;
    }
    PyObject* descriptor = downcast_argument(bound->get(4), invocation_descriptor_type(),
                                             "InvocationDescriptor", "descriptor");
    if (descriptor == nullptr) return nullptr;
    PyObject* actor = bound->get_optional(5);
    if (actor != nullptr && !uuid_text_argument(actor, "actor_uuid")) return nullptr;
    auto token = cancellation_argument(bound->get_optional(6), "cancellation");
    // The token is tested first so that the open check does not run with a Python error already
    // set.
    if (!token || !ensure_engine_open(*call)) return nullptr;

    Uuid attachment_uuid;
    api::RecordedInvocationRequest request;
    // Parsing order decides which malformed UUID is reported: attachment, operation, actor, then
    // run. If both the run and the attachment are malformed, the error is about the attachment.
    if (!parse_uuid_slot(bound->get(3), attachment_uuid) ||
        !parse_uuid_slot(bound->get(1), request.operation_uuid)) {
      return nullptr;
    }
    if (actor != nullptr) {
      Uuid actor_uuid;
      if (!parse_uuid_slot(actor, actor_uuid)) return nullptr;
      request.actor_uuid = actor_uuid;
    }
    if (!parse_uuid_slot(bound->get(2), request.run_uuid)) return nullptr;
    request.cancellation = std::move(*token);
    // The descriptor is copied out of its Python object, which stays usable for a later
    // attach_resolved_run.
    request.descriptor = native_of<invocation::InvocationDescriptor>(descriptor)->value;

    const api::KnotWright& engine = call->engine();
    // The local projection shares ownership, so the resolved projection stays alive while the lock
    // is released, even if other threads drop the Python object. The double dereference goes
    // through the optional and then the shared pointer.
    auto outcome = without_interpreter_lock([&] {
      return api::invoke_resolved_recorded(engine, **projection, request, attachment_uuid);
    });
    if (!outcome) return raise_engine_error(outcome.error());
    ResolvedRecordedFields fields;
    fields.run_uuid = outcome->recorded.run_uuid.to_string();
    fields.attachment_uuid = outcome->attachment_uuid.to_string();
    fields.attachment_error_code = outcome->attachment_error_code;
    fields.result = PyRef::steal(table_of(outcome->recorded.result));
    if (!fields.result) return nullptr;
    // Without an attachment the field stays empty, which the result object reports as None and as
    // the state attachment_failed.
    if (outcome->attachment) {
      fields.attachment = PyRef::steal(table_of(outcome->attachment));
      if (!fields.attachment) return nullptr;
    }
    return resolved_recorded_result_to_py(std::move(fields));
  });
}

// Records only the attachment, so it takes no cancellation and returns the attachment row as a
// table instead of a result object. The checks follow invoke_resolved_recorded: types first, then
// the open engine, then UUID parsing in the order operation, actor, attachment, run.
PyObject* attach_resolved_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto bound = bind_call_arguments(kAttachTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto projection = projection_argument(bound->get(0), "projection");
    if (!projection) return nullptr;
    for (const size_t slot : {1, 2, 3}) {
      if (!uuid_text_argument(bound->get(slot), kAttachKeywords[slot].name)) return nullptr;
    }
    PyObject* descriptor = downcast_argument(bound->get(4), invocation_descriptor_type(),
                                             "InvocationDescriptor", "descriptor");
    if (descriptor == nullptr) return nullptr;
    PyObject* actor = bound->get_optional(5);
    if (actor != nullptr && !uuid_text_argument(actor, "actor_uuid")) return nullptr;
    if (!ensure_engine_open(*call)) return nullptr;

    api::AttachResolvedRunRequest request;
    if (!parse_uuid_slot(bound->get(1), request.operation_uuid)) return nullptr;
    if (actor != nullptr) {
      Uuid actor_uuid;
      if (!parse_uuid_slot(actor, actor_uuid)) return nullptr;
      request.actor_uuid = actor_uuid;
    }
    if (!parse_uuid_slot(bound->get(2), request.attachment_uuid) ||
        !parse_uuid_slot(bound->get(3), request.run_uuid)) {
      return nullptr;
    }
    request.descriptor = native_of<invocation::InvocationDescriptor>(descriptor)->value;
    const api::KnotWright& engine = call->engine();
    // The outcome is handed on whole, error included, so it needs no check of its own here.
    auto row = without_interpreter_lock(
        [&] { return api::attach_resolved_run(engine, **projection, request); });
    return verb_result_to_table(row);
  });
}

// CPython keeps pointers into such entries, so the array has static storage. The flags must match
// the functions' signature of argument array, positional count and keyword names. The part of each
// text before the double dash is what Python shows as the signature, so it has to agree with the
// parameter tables above.
const PyMethodDef kBeliefMethods[] = {
    {"resolve_belief_projection", as_py_cfunction(resolve_belief_projection),
     METH_FASTCALL | METH_KEYWORDS,
     "resolve_belief_projection($self, *, transaction_cutoff, included_statuses, statusless, "
     "supersession_branches, hypotheses, valid_time=None)\n--\n\n"
     "Resolve an explicit belief policy into an opaque graph-only projection."
     "\n\n`transaction_cutoff` and `valid_time` are microseconds since 1970-01-01 UTC, as an int "
     "(`time.time_ns() // 1000` is now); a count of seconds (`int(time.time())`) is an instant "
     "in January 1970, before anything was recorded, and is not refused. `included_statuses` "
     "lists statuses among "
     "\"hypothesis\", \"supported\", \"refuted\", \"disputed\" or \"retracted\" and "
     "\"superseded\"; `statusless` is \"reject\", \"exclude\" or \"include\"; "
     "`supersession_branches` \"reject\" or \"include_all_leaves\"; `hypotheses` "
     "\"require_selected\", \"exclude_unselected_group\" or \"include_all_current_members\"."},
    {"invoke_resolved_recorded", as_py_cfunction(invoke_resolved_recorded),
     METH_FASTCALL | METH_KEYWORDS,
     "invoke_resolved_recorded($self, *, projection, operation_uuid, run_uuid, attachment_uuid, "
     "descriptor, actor_uuid=None, cancellation=None)\n--\n\n"
     "Execute one neutral descriptor on a resolved projection and record its attachment."},
    {"attach_resolved_run", as_py_cfunction(attach_resolved_run), METH_FASTCALL | METH_KEYWORDS,
     "attach_resolved_run($self, *, projection, operation_uuid, attachment_uuid, run_uuid, "
     "descriptor, actor_uuid=None)\n--\n\n"
     "Retry only the attachment of a resolved projection to a run that already completed."},
};

}  // namespace

// The array has no terminating empty entry; the span carries its length instead.
std::span<const PyMethodDef> engine_belief_methods() { return kBeliefMethods; }

}  // namespace kw::bindings
