// Reading and validating an ontology document file.
#pragma once

#include <string>
#include <string_view>

#include "ontology/ontology_doc.h"
#include "ontology/ontology_error.h"

namespace kw::ontology {

// The lower-cased extension of the path's last component that chooses the reader; empty when
// the name has none.
std::string ontology_file_extension(std::string_view path);

// Reads the file as YAML (.yaml, .yml) or JSON (.json) and validates the document.
OntologyResult<OntologyDoc> load_ontology_document(const std::string& path);

}  // namespace kw::ontology
