// The parse of a `rerank` dict, as a configured session would run it.
#pragma once

#include "bindings/module/py_ref.h"

namespace kw::bindings {

PyObject* test_parse_rerank_options(PyObject* module, PyObject* rerank);

}  // namespace kw::bindings
