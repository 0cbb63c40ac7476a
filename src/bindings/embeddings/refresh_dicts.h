// The refresh policy and refresh outcome records as the dictionaries the refresh methods
// return, keys in fixed order.
#pragma once

#include "bindings/module/py_ref.h"
#include "storage/records/refresh_document.h"

namespace kw::bindings {

// New references, or nullptr with the interpreter's error set.
PyObject* refresh_policy_to_py_dict(const storage::RefreshProjectPolicy& policy);
PyObject* refresh_space_policy_to_py_dict(const storage::RefreshSpacePolicy& policy);
PyObject* refresh_outcome_to_py_dict(const storage::RefreshOutcome& outcome);

}  // namespace kw::bindings
