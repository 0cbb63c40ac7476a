// The one error of the knowledge record families, and its conversion into the engine error.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "contract/canonical_bytes.h"
#include "contract/error.h"

namespace kw::knowledge {

class KnowledgeError final {
 public:
  enum class Kind : uint8_t {
    kInvalidField,
    kRowLimit,
    kDuplicateIdentity,
    kDanglingReference,
    kIdempotencyConflict,
    kTransactionConflict,
    kCanonical,
    kArrow,
  };

  static KnowledgeError invalid_field(std::string_view field, std::string_view message);
  static KnowledgeError row_limit(std::string_view table, uint64_t observed, uint64_t limit);
  static KnowledgeError duplicate_identity(std::string_view identity);
  static KnowledgeError dangling_reference(std::string_view reference);
  static KnowledgeError idempotency_conflict(std::string_view identity);
  static KnowledgeError transaction_conflict(std::string_view detail);
  static KnowledgeError canonical(const CanonicalError& error);
  static KnowledgeError arrow(const arrow::Status& status);

  Kind kind() const { return kind_; }
  // The displayed text.
  const std::string& message() const { return message_; }

 private:
  KnowledgeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <typename T>
using KnowledgeResult = std::expected<T, KnowledgeError>;

inline std::unexpected<KnowledgeError> knowledge_fail(KnowledgeError error) {
  return std::unexpected(std::move(error));
}

// The engine error of each kind, with the displayed text as its message.
KwError knowledge_error_to_api_error(const KnowledgeError& error);

// A record identity reused with other content, or a generation that moved under a write.
KwError transaction_conflict_error(std::string message);

KwError invalid_knowledge_parquet_error(const arrow::Status& status);

template <typename T>
Result<T> to_engine_result(KnowledgeResult<T> result) {
  if (!result) return fail(knowledge_error_to_api_error(result.error()));
  return std::move(*result);
}

}  // namespace kw::knowledge
