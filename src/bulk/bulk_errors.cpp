/*
 * Builds located validation errors for bulk input and turns them into text or into the engine's
 * error. The two located factories start from the unlocated one and add only the position they
 * know, so an absent optional means that part of the place is unknown. The text form reads those
 * optionals, and the conversion of a whole bulk failure ends in that text for input errors and
 * passes engine errors through.
 */
#include "bulk/bulk_errors.h"

#include <array>

namespace kw::bulk {
namespace {

// Indexed by the enumerator's value, so the order must match `BulkReasonCode`: kMissingEndpoint is
// 7 and finds "missing_endpoint". A reason inserted in the enum needs its text at the same
// position here.
constexpr std::array<std::string_view, 15> kReasonTexts = {
    "schema_mismatch",        "reserved_field",           "duplicate_field",
    "unsupported_property_type", "invalid_identifier",    "invalid_uuid",
    "identity_conflict",      "missing_endpoint",         "unknown_ontology_type",
    "unknown_ontology_property", "property_type_mismatch", "nullability_mismatch",
    "generation_mismatch",    "project_state",            "ordinal_overflow",
};

}  // namespace

std::string_view to_text(EntityKind kind) { return kind == EntityKind::kNode ? "node" : "edge"; }

std::string_view to_text(BulkReasonCode code) { return kReasonTexts[static_cast<size_t>(code)]; }

BulkValidationError BulkValidationError::without_location(EntityKind kind, BulkReasonCode code,
                                                          std::string message) {
  BulkValidationError e;
  e.kind = kind;
  e.code = code;
  e.message = std::move(message);
  return e;
}

BulkValidationError BulkValidationError::at_row(uint64_t row_ordinal, std::string field,
                                                std::string message, EntityKind kind,
                                                BulkReasonCode code) {
  // `batch` stays empty, since the row ordinal alone gives the place.
  BulkValidationError e = without_location(kind, code, std::move(message));
  e.row_ordinal = row_ordinal;
  e.field = std::move(field);
  return e;
}

BulkValidationError BulkValidationError::at_batch(uint64_t batch, EntityKind kind,
                                                  BulkReasonCode code, std::string message) {
  BulkValidationError e = without_location(kind, code, std::move(message));
  e.batch = batch;
  return e;
}

std::string BulkValidationError::to_string() const {
  std::string out = "KW_BULK_VALIDATION(";
  out += to_text(code);
  out += "): bulk ";
  out += to_text(kind);
  // Tests presence, not value, so batch 0 or row 0 is still printed. Row 7 with field "age" gives
  // " row 7 field age".
  if (batch) out += " batch " + std::to_string(*batch);
  if (row_ordinal) out += " row " + std::to_string(*row_ordinal);
  if (field) out += " field " + *field;
  out += ": ";
  out += message;
  return out;
}

KwError BulkValidationError::to_kw_error() const { return KwError::validation(to_string()); }

KwError to_kw_error(const BulkError& error) {
  if (const auto* v = std::get_if<BulkValidationError>(&error)) return v->to_kw_error();
  return std::get<KwError>(error);
}

}  // namespace kw::bulk
