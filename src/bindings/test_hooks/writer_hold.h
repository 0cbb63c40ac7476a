// Module functions for tests of writer contention: take a project's writer lock from Python and
// drop it again. The hold belongs to the module: freeing the module drops it.
#pragma once

#include "bindings/module/py_ref.h"

namespace kw::bindings {

PyObject* test_acquire_writer_hold(PyObject* module, PyObject* path);
PyObject* test_release_writer_hold(PyObject* module, PyObject* unused);
// Drops a hold still stored; called when the module is freed.
void drop_writer_hold();

}  // namespace kw::bindings
