// `add_nodes`, `add_edges`, `publish_bulk_nodes` and `publish_bulk_edges`: bulk construction
// from a pyarrow table, a data frame or a list of dicts, answered with the engine's receipt.
#pragma once

#include <Python.h>

#include <span>

namespace kw::bindings {

std::span<const PyMethodDef> engine_bulk_methods();

}  // namespace kw::bindings
