// The module function `_cli_execute(args)`: the command line run in-process.
#pragma once

#include <Python.h>

namespace kw::bindings {

// Runs on the calling thread with the interpreter lock held for the whole command.
PyObject* cli_execute(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kw::bindings
