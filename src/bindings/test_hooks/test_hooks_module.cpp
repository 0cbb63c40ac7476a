// `knotwright._knotwright_test_hooks`: the functions the Python tests reach into the engine's
// bindings with. Built beside the module for the tests alone; the wheel never carries it. It
// links its own copy of the bindings, so it takes the exception classes of the loaded
// `knotwright._knotwright_rs` as its own and raises exactly what the module raises.
#include "bindings/module/arrow_bridge.h"
#include "bindings/module/errors.h"
#include "bindings/module/native_calls.h"
#include "bindings/module/py_class.h"
#include "bindings/module/py_ref.h"
#include "bindings/test_hooks/argument_hooks.h"
#include "bindings/test_hooks/arrow_hooks.h"
#include "bindings/test_hooks/error_hooks.h"
#include "bindings/test_hooks/find_hooks.h"
#include "bindings/test_hooks/gil_probe.h"
#include "bindings/test_hooks/value_hooks.h"
#include "bindings/test_hooks/writer_hold.h"

namespace kw::bindings {

namespace {

PyMethodDef module_methods[] = {
    {"_test_arrow_table", test_arrow_table, METH_NOARGS, nullptr},
    {"_test_arrow_echo", test_arrow_echo, METH_O, nullptr},
    {"_test_parse_rerank_options", test_parse_rerank_options, METH_O, nullptr},
    {"_test_gil_release_probe", test_gil_release_probe, METH_NOARGS,
     "_test_gil_release_probe()\n--\n\n"
     "Block in native code without the interpreter lock until released."},
    {"_test_gil_release_probe_wait", test_gil_release_probe_wait, METH_NOARGS,
     "_test_gil_release_probe_wait()\n--\n\n"
     "Wait until the blocking probe has entered native code without holding the GIL."},
    {"_test_gil_release_probe_signal", test_gil_release_probe_signal, METH_NOARGS,
     "_test_gil_release_probe_signal()\n--\n\nRelease the blocking probe."},
    {"_test_acquire_writer_hold", test_acquire_writer_hold, METH_O,
     "_test_acquire_writer_hold(path)\n--\n\n"
     "Stage and retain the project writer lock, for tests of writer contention."},
    {"_test_release_writer_hold", test_release_writer_hold, METH_NOARGS,
     "_test_release_writer_hold()\n--\n\n"
     "Drop the staged writer hold created by `_test_acquire_writer_hold`."},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
  try {
    PyRef engine = PyRef::steal(PyImport_ImportModule("knotwright._knotwright_rs"));
    if (!engine || adopt_exception_classes(engine.get()) < 0) return -1;
    if (adopt_module_classes(engine.get()) < 0) return -1;
    if (register_arrow_bridge(module) < 0) return -1;
    // The blocking probe is a running native call of this copy: exit waits for it too.
    if (register_native_call_exit_hook() < 0) return -1;
    if (register_error_test_hooks(module) < 0) return -1;
    if (register_argument_test_hooks(module) < 0) return -1;
    return register_value_test_hooks(module);
  } catch (...) {
    set_panic_from_current_exception();
    return -1;
  }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// A writer hold taken through the hook ends with the module that holds it, never later.
void module_free(void* /*module*/) { drop_writer_hold(); }

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_knotwright_test_hooks",
    "Test hooks of the KnotWright bindings; not shipped.", 0, module_methods, module_slots,
    nullptr, nullptr, module_free,
};

}  // namespace

}  // namespace kw::bindings

PyMODINIT_FUNC PyInit__knotwright_test_hooks() {
  return PyModuleDef_Init(&kw::bindings::module_def);
}
