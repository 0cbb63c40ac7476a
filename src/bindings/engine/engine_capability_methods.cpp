// The project capability methods of `KnotWright`.
#include "api/engine/capabilities.h"
#include "bindings/module/args.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil.h"
#include "contract/hashing/fingerprint.h"

namespace kw::bindings {

namespace {

// true marks a required keyword. The order here sets the slot numbers used below: slots 0 to 2 are
// read with get(), and actor_uuid, which may be missing, with get_optional(3).
constexpr KeywordParameter kEnableKeywords[] = {{"operation_uuid", true},
                                                {"capability_id", true},
                                                {"capability_version", true},
                                                {"actor_uuid"}};
constexpr ParameterTable kEnableTable{"KnotWright", "enable_capability", {}, 0, kEnableKeywords,
                                      false};

// The identifiers `enable_capability` accepts, matched whole and case-sensitive; "workspace"
// is known to the manifest but never enabled by a caller.
std::optional<api::ProjectCapability> capability_of(std::string_view id) {
  using api::ProjectCapability;
  // A linear search over the permitted values, comparing each one's identifier with the text. A
  // capability missing from this list is refused as unknown even if the engine defines it, so a
  // new one has to be added here too.
  for (const auto c : {ProjectCapability::kGraph, ProjectCapability::kProvenance,
                       ProjectCapability::kKnowledge, ProjectCapability::kEpistemic,
                       ProjectCapability::kValidTime}) {
    if (api::project_capability_id(c) == id) return c;
  }
  return std::nullopt;
}

// Works in two stages around the open check. Python types are checked first, so a non-string
// operation_uuid is reported even on a closed engine. The contents are parsed afterwards, so
// malformed UUID text on a closed engine reports the closed engine instead. Nothing reaches the
// engine until the whole request has been filled.
PyObject* enable_capability(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  try {
    auto bound = bind_call_arguments(kEnableTable, args, nargs, kwnames);
    if (!bound) return nullptr;
    auto call = borrow_engine(self);
    if (!call) return nullptr;
    auto operation_text = extract_string_argument(bound->get(0), "operation_uuid");
    if (!operation_text) return nullptr;
    auto id = extract_string_argument(bound->get(1), "capability_id");
    if (!id) return nullptr;
    auto version = extract_u32_argument(bound->get(2), "capability_version");
    if (!version) return nullptr;
    std::optional<std::string_view> actor_text;
    // An empty actor_text has two meanings kept apart by this block: after a failed extraction the
    // function returns at once, so later code can read empty as "no actor given".
    if (PyObject* actor = bound->get_optional(3)) {
      actor_text = extract_string_argument(actor, "actor_uuid");
      if (!actor_text) return nullptr;
    }
    if (!ensure_engine_open(*call)) return nullptr;
    api::EnableCapabilityRequest request;
    // Parsing yields a Result, not a Python error, so its failure has to be raised here before
    // returning nullptr.
    auto operation = parse_uuid_argument(*operation_text);
    if (!operation) return raise_engine_error(operation.error());
    request.operation_uuid = *operation;
    if (actor_text) {
      auto actor = parse_uuid_argument(*actor_text);
      if (!actor) return raise_engine_error(actor.error());
      request.actor_uuid = *actor;
    }
    auto capability = capability_of(*id);
    if (!capability) {
      // The rejected identifier is quoted in the message, so stray spaces or a difference in case,
      // such as "Graph" for "graph", can be seen.
      return raise_engine_error(KwError::validation("unknown capability " + quote_literal(*id)));
    }
    request.capability = *capability;
    // The version is compared with nothing here; beyond fitting in 32 bits, it goes to the engine
    // as given.
    request.capability_version = *version;
    const api::KnotWright& engine = call->engine();
    // request holds parsed values, not views of the Python arguments, so the engine can read it
    // with the lock released.
    auto table = without_interpreter_lock([&] { return api::enable_capability(engine, request); });
    // The Result is passed on unchecked because verb_result_to_table receives success and failure
    // alike. It runs with the lock held again, as it has to produce a Python object or error.
    return verb_result_to_table(table);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

PyObject* project_capabilities(PyObject* self, PyObject* /*unused*/) {
  try {
    auto call = borrow_engine(self);
    if (!call || !ensure_engine_open(*call)) return nullptr;
    const api::KnotWright& engine = call->engine();
    auto table = without_interpreter_lock([&] { return api::project_capabilities(engine); });
    return verb_result_to_table(table);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

const PyMethodDef kCapabilityMethods[] = {
    {"enable_capability", as_py_cfunction(enable_capability), METH_FASTCALL | METH_KEYWORDS,
     "enable_capability($self, *, operation_uuid, capability_id, capability_version, "
     "actor_uuid=None)\n--\n\nAtomically enable one registered project capability.\n\n"
     "`capability_id` is \"provenance\", \"knowledge\", \"epistemic\" or \"valid_time\" (which "
     "needs \"epistemic\" first), at `capability_version` 1; `operation_uuid` is a UUIDv7 as "
     "text. Enabling one the project has already changes nothing. Answers the project's "
     "capabilities as `project_capabilities` does."},
    {"project_capabilities", as_py_cfunction(project_capabilities), METH_NOARGS,
     "project_capabilities($self)\n--\n\n"
     "Read the committed project capability manifest as a `pyarrow.Table`."},
};

}  // namespace

// Hands out the static method table with its length; the table carries no null end entry, so code
// walking it must rely on the span's size.
std::span<const PyMethodDef> engine_capability_methods() { return kCapabilityMethods; }

}  // namespace kw::bindings
