#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "contract/error.h"

namespace arrow {
class Status;
}

namespace kw::relational {

// The relational engine's own error. Callers above the engine convert it with `to_kw_error`.
class EngineError final {
 public:
  enum class Kind : uint8_t { kPlan, kExecution, kInternal, kExternal, kArrow, kNotImplemented };

  static EngineError plan(std::string message);
  static EngineError execution(std::string message);
  static EngineError internal(std::string message);
  static EngineError not_implemented(std::string message);
  static EngineError arrow(std::string message);
  // Wraps an engine error met inside the relational engine (a graph operator, a function body).
  static EngineError external(KwError error);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The wrapped error of an external error; null otherwise.
  const KwError* external_error() const { return external_.get(); }

  // "Error during planning: …", "Execution error: …", "Internal error: …", "Arrow error: …",
  // "External error: …", "This feature is not implemented: …".
  std::string to_string() const;

 private:
  EngineError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::shared_ptr<const KwError> external_;
};

template <typename T>
using RelResult = std::expected<T, EngineError>;
using RelStatus = RelResult<void>;

inline std::unexpected<EngineError> rel_fail(EngineError error) {
  return std::unexpected(std::move(error));
}

EngineError from_arrow_status(const arrow::Status& status);
// The error of an arithmetic kernel for the operator written `op` ("+", "-", "*", "/", "%"):
// an integer overflow or a zero divisor in plain words, any other failure as Arrow gave it.
EngineError arithmetic_error(const arrow::Status& status, std::string_view op);

// The text a statement reports for the error: the engine's own message without its kind prefix;
// an Arrow failure in plain words (no status code, no kernel signatures).
std::string statement_message(const EngineError& error);

// An allocation the engine could not make, as the resource error a statement reports; nothing
// for any other failure.
std::optional<KwError> out_of_memory_error(const EngineError& error);

// Plan errors become KwError::plan, everything else KwError::execution with the display text
// (plan and execution carry the bare message); an external error gives back the error it wraps.
KwError to_kw_error(const EngineError& error);

template <typename T>
Result<T> to_kw_result(RelResult<T> result) {
  if (!result) return fail(to_kw_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace kw::relational

#define REL_ARROW_TRY(expr)                                                             \
  do {                                                                                  \
    ::arrow::Status rel_arrow_status_ = (expr);                                         \
    if (!rel_arrow_status_.ok())                                                        \
      return ::kw::relational::rel_fail(::kw::relational::from_arrow_status(rel_arrow_status_)); \
  } while (false)

#define REL_ARROW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                                     \
  auto tmp = (expr);                                                                        \
  if (!tmp.ok()) return ::kw::relational::rel_fail(::kw::relational::from_arrow_status(tmp.status())); \
  lhs = std::move(tmp).ValueUnsafe()

#define REL_ARROW_ASSIGN_OR_RETURN(lhs, expr) \
  REL_ARROW_ASSIGN_OR_RETURN_IMPL(KW_CONCAT(rel_arrow_result_, __COUNTER__), lhs, expr)
