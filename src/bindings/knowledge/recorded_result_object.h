// The Python class `RecordedAlgorithmResult`: the run UUID and result table of one first-time
// recorded dispatch. Made only by `KnotWright.invoke_recorded`.
#pragma once

#include <string>

#include "bindings/module/py_class.h"
#include "bindings/module/py_ref.h"

namespace kw::bindings {

PyTypeObject* recorded_algorithm_result_type();

// A new `RecordedAlgorithmResult`; takes `result`. nullptr with a Python error set.
PyObject* recorded_algorithm_result_to_py(std::string run_uuid, PyRef result);

}  // namespace kw::bindings
