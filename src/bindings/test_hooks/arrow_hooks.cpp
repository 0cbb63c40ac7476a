#include "bindings/test_hooks/arrow_hooks.h"

#include <arrow/api.h>

#include "bindings/module/arrow_bridge.h"

namespace kw::bindings {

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

}  // namespace kw::bindings
