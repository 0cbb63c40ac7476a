// Internal consistency of an ontology document.
#pragma once

#include <vector>

#include "ontology/ontology_doc.h"
#include "ontology/ontology_error.h"

namespace kw::ontology {

// Runs every check over the whole document and returns all findings, grouped by check in a
// fixed order; empty exactly when the document is valid.
std::vector<OntologyValidationError> validate_ontology_document(const OntologyDoc& doc);

}  // namespace kw::ontology
