/*
 * Builds each error as a kind plus one owned text, so nothing passed to a factory has to outlive
 * the call. The factories keep just the variable part, and to_string adds the fixed wording for
 * the kind when the error is shown.
 */
#include "contract/canonical_arrow_error.h"

#include "contract/type_name.h"

namespace kw {

// The error is rendered here, so its kind, observed size and limit survive only as words in the
// text.
CanonicalArrowError CanonicalArrowError::canonical(CanonicalError error) {
  return CanonicalArrowError(Kind::kCanonical, error.to_string());
}
CanonicalArrowError CanonicalArrowError::arrow(std::string arrow_text) {
  return CanonicalArrowError(Kind::kArrow, std::move(arrow_text));
}
CanonicalArrowError CanonicalArrowError::invalid_table(std::string reason) {
  return CanonicalArrowError(Kind::kInvalidTable, std::move(reason));
}
CanonicalArrowError CanonicalArrowError::unsupported_type(const arrow::DataType& type) {
  return CanonicalArrowError(Kind::kUnsupportedType, type_name(type));
}
CanonicalArrowError CanonicalArrowError::unclassified_metadata_key(std::string key) {
  return CanonicalArrowError(Kind::kUnclassifiedKey, std::move(key));
}
// The text stays empty because to_string holds the whole sentence for this kind.
CanonicalArrowError CanonicalArrowError::inexact_temporal() {
  return CanonicalArrowError(Kind::kInexactTemporal, {});
}

std::string CanonicalArrowError::to_string() const {
  switch (kind_) {
    // These pass through without a prefix; a canonical text already names its own failure.
    case Kind::kCanonical:
    case Kind::kArrow: return text_;
    case Kind::kInvalidTable: return "invalid canonical Arrow table: " + text_;
    case Kind::kUnsupportedType: return "unsupported canonical Arrow type: " + text_;
    case Kind::kUnclassifiedKey: return "unclassified KnotWright Arrow metadata key: " + text_;
    case Kind::kInexactTemporal:
      return "Arrow temporal value cannot be represented exactly in canonical microseconds";
  }
  return text_;
}

// The UUID text goes in as given, with no check of its form.
std::string node_handle_text(std::string_view label, const std::string& uuid_text) {
  return std::string(label) + "(uuid=" + uuid_text + ")";
}

std::string edge_handle_text(std::string_view relation_type, const std::string& uuid_text) {
  return std::string(relation_type) + "(uuid=" + uuid_text + ")";
}

}  // namespace kw
