// Arrow data across the module boundary through the Arrow C stream interface.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <arrow/type_fwd.h>

#include "bindings/module/py_ref.h"
#include "contract/error.h"

namespace kw::bindings {

// Registers the stream-export type on the module; called once at module execution.
int register_arrow_bridge(PyObject* module);

// Whether pyarrow can take data of `schema`: its importer refuses types nested past a fixed
// depth, in its own words. False with the module's error set, naming the column, when it cannot.
bool pyarrow_can_import(const arrow::Schema& schema);

// pyarrow's `type_name.attribute` (e.g. "Table", "from_batches"); null with no Python error set
// when pyarrow or this pyarrow's type lacks it.
PyRef pyarrow_member(const char* type_name, const char* attribute);

// A new pyarrow.Table holding `table`'s batches; nullptr with a Python error set on failure.
PyObject* table_to_pyarrow(const std::shared_ptr<arrow::Table>& table);

// A new pyarrow.Table of the one batch, handed over through the C data interface (no stream to
// set up and read back); nullptr with a Python error set on failure.
PyObject* batch_to_pyarrow_table(const std::shared_ptr<arrow::RecordBatch>& batch);

// How deep the columns of an imported table may nest: a column whose type has children more
// than `levels` below it is refused, before any of its data is read, with the error `refuse`
// makes of the column's name.
struct NestingBound {
  int levels = 0;
  std::function<KwError(std::string_view column)> refuse;
};

// Reads any object implementing `__arrow_c_stream__` into a table; nullptr with a Python error
// set on failure.
std::shared_ptr<arrow::Table> table_from_python(PyObject* obj,
                                                const NestingBound* bound = nullptr);

}  // namespace kw::bindings
