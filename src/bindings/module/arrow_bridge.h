// Arrow data across the module boundary through the Arrow C stream interface.
#pragma once

#include <memory>

#include <arrow/type_fwd.h>

#include "bindings/module/py_ref.h"

namespace kw::bindings {

// Registers the stream-export type on the module; called once at module execution.
int register_arrow_bridge(PyObject* module);

// A new pyarrow.Table holding `table`'s batches; nullptr with a Python error set on failure.
PyObject* table_to_pyarrow(const std::shared_ptr<arrow::Table>& table);

// A new pyarrow.Table of the one batch, handed over through the C data interface (no stream to
// set up and read back); nullptr with a Python error set on failure.
PyObject* batch_to_pyarrow_table(const std::shared_ptr<arrow::RecordBatch>& batch);

// Reads any object implementing `__arrow_c_stream__` into a table; nullptr with a Python error
// set on failure.
std::shared_ptr<arrow::Table> table_from_python(PyObject* obj);

}  // namespace kw::bindings
