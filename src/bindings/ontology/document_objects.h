// An ontology document given as Python dicts and lists, read straight into the document model.
#pragma once

#include <optional>

#include "bindings/module/py_ref.h"
#include "ontology/ontology_doc.h"
#include "ontology/record_feed.h"

namespace kw::bindings {

// The document when every dict holds only the fields of its record, every text is a str,
// every flag a bool and every list a list; nullopt, with no Python error set, for anything
// else. Such a document reads the same as through its JSON value, so a caller takes the JSON
// road only for the other ones, and from it the errors.
// With `feed`, each list's records are handed over to it as they are read; a refusal abandons
// the feed.
std::optional<ontology::OntologyDoc> read_plain_ontology_document(
    PyObject* obj, ontology::OntologyRecordFeed* feed = nullptr);

}  // namespace kw::bindings
