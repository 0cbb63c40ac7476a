// Private module functions that bind and convert sample argument tables, for the Python tests.
#pragma once

#include "bindings/module/py_ref.h"

namespace kw::bindings {

// Adds `_test_parse_arguments`, `_test_parse_strict`, `_test_parse_collecting`,
// `_test_parse_uuid`, `_test_bulk_uuid` and `_test_borrow`.
int register_argument_test_hooks(PyObject* module);

}  // namespace kw::bindings
