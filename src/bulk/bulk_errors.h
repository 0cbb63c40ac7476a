// The located failure record of every bulk input check, and the failure of a whole bulk call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "contract/error.h"

namespace kw::bulk {

enum class EntityKind : uint8_t { kNode, kEdge };
std::string_view to_text(EntityKind kind);

enum class BulkReasonCode : uint8_t {
  kSchemaMismatch,
  kReservedField,
  kDuplicateField,
  kUnsupportedPropertyType,
  kInvalidIdentifier,
  kInvalidUuid,
  kIdentityConflict,
  kMissingEndpoint,
  kUnknownOntologyType,
  kUnknownOntologyProperty,
  kPropertyTypeMismatch,
  kNullabilityMismatch,
  kGenerationMismatch,
  kProjectState,
  kOrdinalOverflow,
};
std::string_view to_text(BulkReasonCode code);

struct BulkValidationError final {
  std::optional<uint64_t> batch;
  std::optional<uint64_t> row_ordinal;
  std::string message;
  std::optional<std::string> field;
  EntityKind kind = EntityKind::kNode;
  BulkReasonCode code = BulkReasonCode::kSchemaMismatch;

  static BulkValidationError without_location(EntityKind kind, BulkReasonCode code,
                                              std::string message);
  static BulkValidationError at_row(uint64_t row_ordinal, std::string field, std::string message,
                                    EntityKind kind, BulkReasonCode code);
  static BulkValidationError at_batch(uint64_t batch, EntityKind kind, BulkReasonCode code,
                                      std::string message);

  // "KW_BULK_VALIDATION(<code>): bulk <kind>[ batch b][ row r][ field f]: <message>"
  std::string to_string() const;
  // The engine's validation error carrying the text form.
  KwError to_kw_error() const;

  friend bool operator==(const BulkValidationError&, const BulkValidationError&) = default;
};

template <typename T>
using BulkValidationResult = std::expected<T, BulkValidationError>;

// A whole bulk operation fails with a located input error or with an engine error.
using BulkError = std::variant<BulkValidationError, KwError>;
KwError to_kw_error(const BulkError& error);

}  // namespace kw::bulk
