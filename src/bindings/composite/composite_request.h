// `publish_composite_transaction` and `composite_provenance_uuid`: a composite request built
// from Python values (graph mutation dicts and knowledge section lists), then published.
#pragma once

#include <Python.h>

#include <optional>
#include <span>

#include "composite/composite_request.h"

namespace kw::bindings {

// The request, or nullopt with the Python error of the first entry that fails, in decoding
// order: operation UUID, actor UUID, the mutations, then the sections in their fixed order.
std::optional<composite::CompositeTransactionRequest> decode_composite_request(
    PyObject* operation_uuid, PyObject* graph_mutations, PyObject* knowledge,
    PyObject* actor_uuid, uint32_t contract_version);

std::span<const PyMethodDef> engine_composite_methods();

// The module function `composite_provenance_uuid`.
PyObject* composite_provenance_uuid(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace kw::bindings
