// The native module `knotwright._knotwright_rs`.
#include <arrow/api.h>

#include "bindings/arrow_bridge.h"
#include "bindings/errors.h"
#include "bindings/py_ref.h"

namespace kw::bindings {

namespace {

// The macro has to be defined by the build. version() and `__version__` both read this constant,
// so they cannot differ.
constexpr const char* kVersion = KW_VERSION;

PyObject* version(PyObject* /*module*/, PyObject* /*unused*/) {
  return PyUnicode_FromString(kVersion);
}

// Test hook: a small table built in C++, handed over through the Arrow C stream interface.
PyObject* test_arrow_table(PyObject* /*module*/, PyObject* /*unused*/) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::ListBuilder tags(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  // `tags` still owns this builder; the cast holds because the child was created as an
  // Int64Builder just above.
  auto* tag_values = static_cast<arrow::Int64Builder*>(tags.value_builder());
  // From here on a step runs only while `st` is ok, so the first Arrow failure reaches the single
  // check below.
  arrow::Status st = ids.AppendValues({1, 2, 3});
  if (st.ok()) st = names.AppendValues({"ada", "grace", "edsger"});
  if (st.ok()) st = names.AppendNull();
  if (st.ok()) st = ids.Append(4);
  // Row i gets i + 1 tags of value i * 10 + j: [0], [10, 11], [20, 21, 22], [30, 31, 32, 33]. The
  // list's Append opens a row and has to precede its items.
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
  // Only `id` is declared non-nullable; `name` has to allow nulls because its fourth value is one.
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false),
                               arrow::field("name", arrow::utf8()),
                               arrow::field("tags", arrow::list(arrow::int64()))});
  return table_to_pyarrow(arrow::Table::Make(schema, {a, b, c}));
}

// Test hook: a table passed in arrives in C++ intact (validated in full) and goes back out.
PyObject* test_arrow_echo(PyObject* /*module*/, PyObject* arg) {
  std::shared_ptr<arrow::Table> table = table_from_python(arg);
  if (table == nullptr) return nullptr;
  // ValidateFull also checks the data itself, not just the layout, at a cost that grows with the
  // table.
  arrow::Status st = table->ValidateFull();
  if (!st.ok()) {
    PyErr_SetString(PyExc_ValueError, st.ToString().c_str());
    return nullptr;
  }
  return table_to_pyarrow(table);
}

PyMethodDef module_methods[] = {
    {"version", version, METH_NOARGS, "version()\n--\n\nThe engine's version string."},
    {"_test_arrow_table", test_arrow_table, METH_NOARGS, nullptr},
    {"_test_arrow_echo", test_arrow_echo, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the import system executes a new module object. A result of -1 makes the import fail
// with the error already set.
int module_exec(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  if (register_arrow_bridge(module) < 0) return -1;
  if (register_exception_classes(module) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_knotwright_rs", nullptr, 0, module_methods, module_slots,
    nullptr,               nullptr,          nullptr,
};

}  // namespace

}  // namespace kw::bindings

// Returns the definition, not a finished module: with multi-phase initialisation the import system
// creates the module and then runs the exec slot. The name after PyInit_ must match the module's
// own name.
PyMODINIT_FUNC PyInit__knotwright_rs() { return PyModuleDef_Init(&kw::bindings::module_def); }
