/*
 * Builds the knowledge errors with their displayed text and maps them to engine errors. The
 * factories fix the kind and the wording together; the conversion then chooses the engine code
 * from the kind alone and passes the text on unchanged. Arrow failures met while reading Parquet
 * have their own conversion, which keeps refused memory apart from bad data.
 */
#include "knowledge/knowledge_error.h"

#include <arrow/status.h>

#include "contract/arrow_status.h"

namespace kw::knowledge {

// Field "group_uuid" with message "is empty" reads "invalid knowledge group_uuid: is empty".
KnowledgeError KnowledgeError::invalid_field(std::string_view field, std::string_view message) {
  return {Kind::kInvalidField,
          "invalid knowledge " + std::string(field) + ": " + std::string(message)};
}

// For table "hypothesis_groups", 12 observed and a limit of 10, the text ends in "row limit
// exceeded: observed 12, limit 10".
KnowledgeError KnowledgeError::row_limit(std::string_view table, uint64_t observed,
                                         uint64_t limit) {
  return {Kind::kRowLimit, "knowledge " + std::string(table) +
                               " row limit exceeded: observed " + std::to_string(observed) +
                               ", limit " + std::to_string(limit)};
}

KnowledgeError KnowledgeError::duplicate_identity(std::string_view identity) {
  return {Kind::kDuplicateIdentity, "duplicate knowledge identity: " + std::string(identity)};
}

KnowledgeError KnowledgeError::dangling_reference(std::string_view reference) {
  return {Kind::kDanglingReference, "dangling knowledge reference: " + std::string(reference)};
}

KnowledgeError KnowledgeError::idempotency_conflict(std::string_view identity) {
  return {Kind::kIdempotencyConflict,
          "knowledge idempotency conflict: " + std::string(identity)};
}

KnowledgeError KnowledgeError::transaction_conflict(std::string_view detail) {
  return {Kind::kTransactionConflict, "knowledge transaction conflict: " + std::string(detail)};
}

// The canonical error's own text is used as it is, without a knowledge prefix.
KnowledgeError KnowledgeError::canonical(const CanonicalError& error) {
  return {Kind::kCanonical, error.to_string()};
}

KnowledgeError KnowledgeError::arrow(const arrow::Status& status) {
  return {Kind::kArrow, "knowledge Arrow failure: " + status.ToString()};
}

KwError knowledge_error_to_api_error(const KnowledgeError& error) {
  const std::string& text = error.message();
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new kind. The last three kinds leave the switch and become validation errors.
  switch (error.kind()) {
    case KnowledgeError::Kind::kRowLimit:
      return KwError::api(ApiErrorCode::kResourceLimit, text);
    case KnowledgeError::Kind::kDanglingReference:
      return KwError::api(ApiErrorCode::kNotFound, text);
    case KnowledgeError::Kind::kIdempotencyConflict:
    case KnowledgeError::Kind::kTransactionConflict:
      return transaction_conflict_error(text);
    case KnowledgeError::Kind::kArrow:
      return KwError::api(ApiErrorCode::kSchemaMismatch, text);
    case KnowledgeError::Kind::kInvalidField:
    case KnowledgeError::Kind::kDuplicateIdentity:
    case KnowledgeError::Kind::kCanonical:
      break;
  }
  return KwError::validation(text);
}

// Identity reuse and transaction conflicts share this one project code, so callers can tell them
// apart only by the message.
KwError transaction_conflict_error(std::string message) {
  return KwError::project(ProjectErrorCode::kIdempotencyConflict, std::move(message));
}

KwError invalid_knowledge_parquet_error(const arrow::Status& status) {
  // A file read without the memory to decode it is not a broken file.
  if (refused_memory(status)) return from_arrow(status);
  return KwError::validation("invalid knowledge parquet: " + status.ToString());
}

}  // namespace kw::knowledge
