// The native module `knotwright._knotwright_rs`.
#include <arrow/api.h>

#include "bindings/module/arrow_bridge.h"
#include "bindings/module/cli_execute.h"
#include "bindings/composite/composite_request.h"
#include "bindings/engine/cancellation.h"
#include "bindings/engine/engine_object.h"
#include "bindings/module/errors.h"
#include "bindings/module/gil_probe.h"
#include "bindings/module/native_calls.h"
#include "bindings/write/handles.h"
#include "bindings/analyst/invocation_descriptor_object.h"
#include "bindings/checkpoints/checkpoint_view_object.h"
#include "bindings/module/py_class.h"
#include "bindings/module/py_ref.h"
#include "bindings/knowledge/recorded_result_object.h"
#include "bindings/beliefs/resolved_projection_object.h"
#include "bindings/search/find_session.h"
#include "bindings/values/value_test_hooks.h"
#include "bindings/engine/writer_hold.h"

namespace kw::bindings {

namespace {

constexpr const char* kVersion = KW_VERSION;

PyObject* version(PyObject* /*module*/, PyObject* /*unused*/) {
  return PyUnicode_FromString(kVersion);
}

// Test hook: a small table built in C++, handed over through the Arrow C stream interface.
PyObject* test_arrow_table(PyObject* /*module*/, PyObject* /*unused*/) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::ListBuilder tags(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  auto* tag_values = static_cast<arrow::Int64Builder*>(tags.value_builder());
  arrow::Status st = ids.AppendValues({1, 2, 3});
  if (st.ok()) st = names.AppendValues({"ada", "grace", "edsger"});
  if (st.ok()) st = names.AppendNull();
  if (st.ok()) st = ids.Append(4);
  for (int i = 0; st.ok() && i < 4; ++i) {
    st = tags.Append();
    for (int j = 0; st.ok() && j <= i; ++j) st = tag_values->Append(i * 10 + j);
  }
  std::shared_ptr<arrow::Array> a, b, c;
  if (st.ok()) st = ids.Finish(&a);
  if (st.ok()) st = names.Finish(&b);
  if (st.ok()) st = tags.Finish(&c);
  if (!st.ok()) {
    PyErr_SetString(PyExc_RuntimeError, st.ToString().c_str());
    return nullptr;
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false),
                               arrow::field("name", arrow::utf8()),
                               arrow::field("tags", arrow::list(arrow::int64()))});
  return table_to_pyarrow(arrow::Table::Make(schema, {a, b, c}));
}

// Test hook: a table passed in arrives in C++ intact (validated in full) and goes back out.
PyObject* test_arrow_echo(PyObject* /*module*/, PyObject* arg) {
  std::shared_ptr<arrow::Table> table = table_from_python(arg);
  if (table == nullptr) return nullptr;
  arrow::Status st = table->ValidateFull();
  if (!st.ok()) {
    PyErr_SetString(PyExc_ValueError, st.ToString().c_str());
    return nullptr;
  }
  return table_to_pyarrow(table);
}

PyMethodDef module_methods[] = {
    {"_test_arrow_table", test_arrow_table, METH_NOARGS, nullptr},
    {"_test_arrow_echo", test_arrow_echo, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The public module functions, added by the exec step in this order.
PyMethodDef public_functions[] = {
    {"version", version, METH_NOARGS, "version()\n--\n\nThe engine's version string."},
    {"composite_provenance_uuid", as_py_cfunction(&composite_provenance_uuid),
     METH_VARARGS | METH_KEYWORDS,
     "composite_provenance_uuid(operation_uuid, event_kind, recorded_at_micros, "
     "actor_uuid=None)\n--\n\n"
     "Derive the engine-owned provenance identity for explicit composite participants: the "
     "provenance_uuid a provenance_events entry of publish_composite_transaction receives."},
    {"_test_gil_release_probe", test_gil_release_probe, METH_NOARGS,
     "_test_gil_release_probe()\n--\n\n"
     "Deterministic native blocking probe used by wheel acceptance tests."},
    {"_test_gil_release_probe_wait", test_gil_release_probe_wait, METH_NOARGS,
     "_test_gil_release_probe_wait()\n--\n\n"
     "Wait until the blocking probe has entered native code without holding the GIL."},
    {"_test_gil_release_probe_signal", test_gil_release_probe_signal, METH_NOARGS,
     "_test_gil_release_probe_signal()\n--\n\nRelease the deterministic native blocking probe."},
    {"_test_acquire_writer_hold", test_acquire_writer_hold, METH_O,
     "_test_acquire_writer_hold(path)\n--\n\n"
     "Stage and retain the project writer lock for concurrency acceptance tests."},
    {"_test_release_writer_hold", test_release_writer_hold, METH_NOARGS,
     "_test_release_writer_hold()\n--\n\n"
     "Drop the staged writer hold created by [`_test_acquire_writer_hold`]."},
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
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, module, module_name.get()));
    if (!fn || module_add(module, def.ml_name, fn.get()) < 0) return -1;
  }
  for (const ClassEntry& entry : kClasses) {
    PyTypeObject* type = entry.type();
    if (type == nullptr || module_add(module, entry.name, reinterpret_cast<PyObject*>(type)) < 0) {
      return -1;
    }
  }
  if (register_exception_classes(module) < 0) return -1;
  if (register_find_test_hooks(module) < 0) return -1;
  return register_value_test_hooks(module);
}

int module_exec(PyObject* module) {
  try {
    if (register_arrow_bridge(module) < 0) return -1;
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

// A writer hold taken through the test hook ends with the module that holds it, never later.
void module_free(void* /*module*/) { drop_writer_hold(); }

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_knotwright_rs",
    "KnotWright native extension module (`knotwright._knotwright_rs`).", 0, module_methods, module_slots,
    nullptr,               nullptr,          module_free,
};

}  // namespace

}  // namespace kw::bindings

PyMODINIT_FUNC PyInit__knotwright_rs() { return PyModuleDef_Init(&kw::bindings::module_def); }
