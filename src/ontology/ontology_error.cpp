/*
 * Builds the error value that ontology reading, validation and compilation hand back, and turns it
 * into text. Named factories pair a kind with a detail string, and to_string picks its wording by
 * that kind. At the boundary, load_error and compile_error put a prefix before this text and wrap
 * it in a KwError.
 */
#include "ontology/ontology_error.h"

namespace kw::ontology {

// With no default label, a compiler can warn when an added enumerator has no case; a value outside
// the enumerators falls through to the empty text.
std::string_view to_text(OntologyValidationKind kind) {
  switch (kind) {
    case OntologyValidationKind::kDuplicateName: return "DuplicateName";
    case OntologyValidationKind::kUnresolvedReference: return "UnresolvedReference";
    case OntologyValidationKind::kInheritanceCycle: return "InheritanceCycle";
    case OntologyValidationKind::kInverseInconsistency: return "InverseInconsistency";
    case OntologyValidationKind::kMigrationVersionOrder: return "MigrationVersionOrder";
  }
  return "";
}

OntologyModelError OntologyModelError::file_io(std::string detail) {
  return {Kind::kFileIo, std::move(detail)};
}
OntologyModelError OntologyModelError::yaml_parse(std::string detail) {
  return {Kind::kYamlParse, std::move(detail)};
}
OntologyModelError OntologyModelError::json_parse(std::string detail) {
  return {Kind::kJsonParse, std::move(detail)};
}
OntologyModelError OntologyModelError::unknown_format(std::string extension) {
  return {Kind::kUnknownFormat, std::move(extension)};
}
OntologyModelError OntologyModelError::arrow_build(std::string detail) {
  return {Kind::kArrowBuild, std::move(detail)};
}
OntologyModelError OntologyModelError::resource_limit(std::string detail) {
  return {Kind::kResourceLimit, std::move(detail)};
}

OntologyModelError OntologyModelError::validation_failed(
    std::string ontology_id, std::vector<OntologyValidationError> findings) {
  OntologyModelError error(Kind::kValidationFailed, "");
  error.ontology_id_ = std::move(ontology_id);
  // Must come before the move below, which would leave the vector's size unreliable. to_string
  // prints this count: two findings for 'core' read "2 validation error(s) in ontology 'core'".
  error.count_ = findings.size();
  error.findings_ = std::move(findings);
  return error;
}

std::string OntologyModelError::to_string() const {
  switch (kind_) {
    case Kind::kFileIo: return "I/O error reading ontology: " + detail_;
    case Kind::kYamlParse: return "YAML parse error: " + detail_;
    case Kind::kJsonParse: return "JSON parse error: " + detail_;
    case Kind::kUnknownFormat:
      return "unknown ontology file format '" + detail_ +
             "' \xE2\x80\x94 expected .yaml, .yml, or .json";
    case Kind::kValidationFailed:
      return std::to_string(count_) + " validation error(s) in ontology '" + ontology_id_ + "'";
    case Kind::kArrowBuild: return "Arrow error building ontology runtime: " + detail_;
    // No prefix here, since the detail already names the bound that was passed.
    case Kind::kResourceLimit: return detail_;
  }
  return detail_;
}

KwError load_error(const OntologyModelError& error) {
  // A resource limit keeps its own API code so that callers can tell it from other load failures.
  if (error.kind() == OntologyModelError::Kind::kResourceLimit) {
    return KwError::api(ApiErrorCode::kResourceLimit,
                        "failed to load ontology: " + error.to_string());
  }
  return KwError::ontology("failed to load ontology: " + error.to_string());
}

KwError compile_error(const OntologyModelError& error) {
  return KwError::ontology("failed to compile ontology: " + error.to_string());
}

}  // namespace kw::ontology
