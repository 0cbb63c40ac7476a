// Private module functions that raise each kind of engine error, for the Python tests.
#pragma once

#include "bindings/module/py_ref.h"

namespace kw::bindings {

// Adds `_test_raise_engine_error`, `_test_raise_wrapped_error` and `_test_panic`.
int register_error_test_hooks(PyObject* module);

}  // namespace kw::bindings
