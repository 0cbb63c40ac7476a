// The `graph_refs` entries of the assertion-creating methods: Python dictionaries converted into
// the graph references of a create request.
#pragma once

#include <optional>

#include "api/knowledge/assertion_graph_check.h"
#include "bindings/module/py_ref.h"

namespace kw::bindings {

// One item of a `graph_refs` list, its keys `graph_uuid`, `graph_kind`, `role` and `ordinal`
// read and converted in that order; none with the Python error set.
std::optional<api::GraphRefInput> parse_graph_ref_entry(PyObject* entry);

}  // namespace kw::bindings
