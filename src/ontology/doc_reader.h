// Reading ontology documents from YAML text, JSON text and in-memory JSON values. None of these
// validate; `load_ontology_document` does.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "ontology/ontology_doc.h"
#include "contract/json/json_reader.h"

namespace kw::ontology {

// An array is the sequence form of the document, an object its mapping form.
kw::JsonResult<OntologyDoc> ontology_doc_from_json_value(kw::JsonValue value);

// The reader's own message on failure.
std::expected<OntologyDoc, std::string> read_ontology_doc_json(std::string_view bytes);
std::expected<OntologyDoc, std::string> read_ontology_doc_yaml(std::string_view bytes);

}  // namespace kw::ontology
