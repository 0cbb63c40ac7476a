// `NodeHandle` and `EdgeHandle`: the UUID-backed values `add_node` and `add_edge` answer.
#pragma once

#include "api/write/construction.h"
#include "bindings/module/py_class.h"

namespace kw::bindings {

using NodeHandleObject = NativeObject<api::NodeRef>;
using EdgeHandleObject = NativeObject<api::EdgeRef>;

PyTypeObject* node_handle_type();
PyTypeObject* edge_handle_type();

}  // namespace kw::bindings
