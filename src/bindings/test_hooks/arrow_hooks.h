// Tables handed across the Arrow C stream interface in both directions.
#pragma once

#include "bindings/module/py_ref.h"

namespace kw::bindings {

PyObject* test_arrow_table(PyObject* module, PyObject* unused);
PyObject* test_arrow_echo(PyObject* module, PyObject* table);

}  // namespace kw::bindings
