// A Python value naming one node: a `NodeHandle`, a UUID (text or `uuid.UUID`), or a
// label/property/value dict. The node itself is found later, by the engine.
#pragma once

#include <optional>

#include "api/analyst/paths_verb.h"
#include "bindings/module/py_ref.h"

namespace kw::bindings {

// Runs with the interpreter lock held; a failure leaves a Python error set and answers nullopt.
std::optional<api::NodeSelector> py_to_node_selector(PyObject* obj,
                                                     std::string_view parameter = {});

// A dict lookup by a text key that passes on an error raised by the lookup itself; the value is
// held by a strong reference. Empty without an error set when the key is absent.
PyRef dict_lookup(PyObject* dict, const char* key);

}  // namespace kw::bindings
