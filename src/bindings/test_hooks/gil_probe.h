// Module functions for tests of the interpreter-lock release: a probe that blocks in native code
// without the lock, and the two calls that observe and release it.
#pragma once

#include "bindings/module/py_ref.h"

namespace kw::bindings {

PyObject* test_gil_release_probe(PyObject* module, PyObject* unused);
PyObject* test_gil_release_probe_wait(PyObject* module, PyObject* unused);
PyObject* test_gil_release_probe_signal(PyObject* module, PyObject* unused);

}  // namespace kw::bindings
