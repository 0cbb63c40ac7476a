// Module functions that show how Python values convert, for the module's own tests; never part
// of `__all__`.
#pragma once

#include "bindings/module/py_ref.h"

namespace kw::bindings {

int register_value_test_hooks(PyObject* module);

}  // namespace kw::bindings
