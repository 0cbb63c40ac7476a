// Reading and validating an ontology document file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ontology/ontology_doc.h"
#include "ontology/ontology_error.h"

namespace kw::ontology {

// The lower-cased extension of the path's last component that chooses the reader; empty when
// the name has none.
std::string ontology_file_extension(std::string_view path);

// What an ontology file may hold. Every statement pays for each declared type and property, so
// a document that large would make every later call slow or exhaust memory.
inline constexpr uint64_t kOntologyFileByteLimit = uint64_t{64} << 20;
inline constexpr uint64_t kOntologyRecordLimit = 1'000'000;  // the five lists together

// Reads the file as YAML (.yaml, .yml) or JSON (.json) and validates the document. Only a regular
// file is read (a FIFO or device is refused without blocking), and a file or document past the
// bounds above fails as a resource limit before anything is built from it.
OntologyResult<OntologyDoc> load_ontology_document(const std::string& path);

}  // namespace kw::ontology
