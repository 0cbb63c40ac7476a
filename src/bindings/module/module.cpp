// The native module `knotwright._knotwright_rs`.
#include "bindings/module/arrow_bridge.h"
#include "bindings/module/cli_execute.h"
#include "bindings/composite/composite_request.h"
#include "bindings/engine/cancellation.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/native_calls.h"
#include "bindings/write/handles.h"
#include "bindings/analyst/invocation_descriptor_object.h"
#include "bindings/checkpoints/checkpoint_view_object.h"
#include "bindings/module/py_class.h"
#include "bindings/module/py_ref.h"
#include "bindings/knowledge/recorded_result_object.h"
#include "bindings/beliefs/resolved_projection_object.h"

namespace kw::bindings {

namespace {

// Builds the extension module in two phases: the init function only hands Python a definition, and
// Python then runs the exec slot on the module object it has made. The exec step sets up the Arrow
// bridge and the exit hook, then fills the module from two tables, one of functions and one of
// classes, and adds the exception classes last. A failing step returns -1 at once, which makes the
// import fail.
constexpr const char* kVersion = KW_VERSION;

PyObject* version(PyObject* /*module*/, PyObject* /*unused*/) {
  return PyUnicode_FromString(kVersion);
}

// The public module functions, added by the exec step in this order.
PyMethodDef public_functions[] = {
    {"version", version, METH_NOARGS, "version()\n--\n\nThe engine's version string."},
    {"composite_provenance_uuid", as_py_cfunction(&composite_provenance_uuid),
     METH_VARARGS | METH_KEYWORDS,
     "composite_provenance_uuid(operation_uuid, event_kind, recorded_at_micros, "
     "actor_uuid=None)\n--\n\n"
     "Derive the engine-owned provenance identity for explicit composite participants: the "
     "provenance_uuid a provenance_events entry of publish_composite_transaction receives."},
    {"_cli_execute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cli_execute)),
     METH_FASTCALL | METH_KEYWORDS,
     "_cli_execute(args, *, stdout_is_terminal=False)\n--\n\n"
     "Run the in-process command line without reproducing its parsing or behaviour in Python; "
     "returns (exit_code, stdout, stderr). An argument may be `bytes`, as the operating system "
     "passed it (`os.fsencode`), for paths that are not UTF-8. With `stdout_is_terminal`, a "
     "command whose result is a binary Arrow stream is refused."},
};

// The classes in registration order; later method families join their class's table.
struct ClassEntry {
  // A function rather than a type pointer, so the table can be constexpr while the type object is
  // obtained only during the exec step.
  const char* name;
  PyTypeObject* (*type)();
};
constexpr ClassEntry kClasses[] = {
    {"KnotWright", knotwright_type},
    {"CancellationToken", cancellation_token_type},
    {"NodeHandle", node_handle_type},
    {"EdgeHandle", edge_handle_type},
    {"InvocationDescriptor", invocation_descriptor_type},
    {"RecordedAlgorithmResult", recorded_algorithm_result_type},
    {"CheckpointView", checkpoint_view_type},
    {"ResolvedBeliefProjection", resolved_belief_projection_type},
    {"ResolvedRecordedAlgorithmResult", resolved_recorded_result_type},
};

int populate_module(PyObject* module) {
  PyRef version_text = PyRef::steal(PyUnicode_FromString(kVersion));
  if (!version_text || module_add(module, "__version__", version_text.get()) < 0) return -1;
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  for (PyMethodDef& def : public_functions) {
    // The function object keeps the pointer to `def`, so the table must outlive it, hence static
    // storage. The loop takes its length from the array, so the table has no null end entry and
    // can't serve as `m_methods` as it stands.
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!fn || module_add(module, def.ml_name, fn.get()) < 0) return -1;
  }
  for (const ClassEntry& entry : kClasses) {
    PyTypeObject* type = entry.type();
    if (type == nullptr || module_add(module, entry.name, reinterpret_cast<PyObject*>(type)) < 0) {
      return -1;
    }
  }
  return register_exception_classes(module);
}

// Python calls this through a C function pointer, so a C++ exception must not leave it. `guarded`
// returns an object pointer and doesn't fit the int result a slot needs.
int module_exec(PyObject* module) {
  try {
    if (register_arrow_bridge(module) < 0) return -1;
    // Registers once per process, so running the exec step again after a later failure doesn't add
    // a second hook.
    if (register_native_call_exit_hook() < 0) return -1;
    return populate_module(module);
  } catch (...) {
    set_panic_from_current_exception();
    return -1;
  }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The size 0 means no per-module state; multi-phase init refuses a negative size. The method table
// is null because the exec step adds the functions.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_knotwright_rs",
    "KnotWright native extension module (`knotwright._knotwright_rs`).", 0, nullptr, module_slots,
    nullptr,               nullptr,          nullptr,
};

}  // namespace

}  // namespace kw::bindings

// The import system looks this symbol up as `PyInit_` plus the last part of the module name, so
// `_knotwright_rs` gives the double underscore.
PyMODINIT_FUNC PyInit__knotwright_rs() { return PyModuleDef_Init(&kw::bindings::module_def); }
