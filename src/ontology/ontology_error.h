// Failures of reading, validating and compiling ontology documents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"

namespace kw::ontology {

enum class OntologyValidationKind : uint8_t {
  kDuplicateName,
  kUnresolvedReference,
  kInheritanceCycle,
  kInverseInconsistency,
  kMigrationVersionOrder,
};

std::string_view to_text(OntologyValidationKind kind);

// One problem found in a document.
struct OntologyValidationError {
  OntologyValidationKind kind;
  std::string location;
  std::string message;

  bool operator==(const OntologyValidationError&) const = default;
};

class OntologyModelError final {
 public:
  enum class Kind : uint8_t {
    kFileIo,
    kYamlParse,
    kJsonParse,
    kUnknownFormat,
    kValidationFailed,
    kArrowBuild,
    kResourceLimit,
  };

  // `detail` is the text of the underlying failure: the I/O error, the reader's message, the
  // lower-cased extension or the Arrow failure.
  static OntologyModelError file_io(std::string detail);
  static OntologyModelError yaml_parse(std::string detail);
  static OntologyModelError json_parse(std::string detail);
  static OntologyModelError unknown_format(std::string extension);
  static OntologyModelError validation_failed(std::string ontology_id,
                                              std::vector<OntologyValidationError> findings);
  static OntologyModelError arrow_build(std::string detail);
  // A document past one of the bounds of `load_ontology_document`; `detail` names the bound.
  static OntologyModelError resource_limit(std::string detail);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // Set for ValidationFailed only.
  const std::string& ontology_id() const { return ontology_id_; }
  const std::vector<OntologyValidationError>& findings() const { return findings_; }
  uint64_t count() const { return count_; }

  std::string to_string() const;

 private:
  OntologyModelError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::string ontology_id_;
  std::vector<OntologyValidationError> findings_;
  uint64_t count_ = 0;
};

template <typename T>
using OntologyResult = std::expected<T, OntologyModelError>;

// The engine errors that loading and compiling become at the engine's edge (code KW_ONTOLOGY;
// KW_RESOURCE_LIMIT for a document past a bound).
KwError load_error(const OntologyModelError& error);
KwError compile_error(const OntologyModelError& error);

}  // namespace kw::ontology
