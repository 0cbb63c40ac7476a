// The `graph_refs` and `evidence` entries of the assertion-creating methods: Python dictionaries
// converted into the graph references and evidence items of a create request.
#pragma once

#include <optional>
#include <vector>

#include "api/knowledge/assertion_graph_check.h"
#include "api/knowledge/knowledge_requests.h"
#include "bindings/module/py_ref.h"

namespace kw::bindings {

// One item of a `graph_refs` list, its keys `graph_uuid`, `graph_kind`, `role` and `ordinal`
// read and converted in that order; none with the Python error set.
std::optional<api::GraphRefInput> parse_graph_ref_entry(PyObject* entry);

// One item of an `evidence` list, its keys `evidence_uuid`, `source_uuid`, `source_kind`,
// `role` and the optional `weight` read and converted in that order; none with the Python error
// set.
std::optional<api::EvidenceItem> parse_evidence_entry(PyObject* entry);

// Every item of a `list` converted in list order; the first failing item ends the conversion.
bool parse_graph_ref_entries(PyObject* list, std::vector<api::GraphRefInput>& out);
bool parse_evidence_entries(PyObject* list, std::vector<api::EvidenceItem>& out);

}  // namespace kw::bindings
