// Compiling an ontology document into its tables and lookup maps.
#pragma once

#include "ontology/ontology_doc.h"
#include "ontology/ontology_error.h"
#include "ontology/ontology_handle.h"

namespace kw::ontology {

// A pure function of the document. It does not validate: unresolved parents, inverses and
// owners become nulls or "unknown", but an undeclared relation endpoint fails the build.
OntologyResult<OntologyHandle> compile_ontology(const OntologyDoc& doc);

}  // namespace kw::ontology
