#include "relational/error.h"

#include <arrow/status.h>

namespace kw::relational {

EngineError EngineError::plan(std::string message) { return {Kind::kPlan, std::move(message)}; }
EngineError EngineError::execution(std::string message) {
  return {Kind::kExecution, std::move(message)};
}
EngineError EngineError::internal(std::string message) {
  return {Kind::kInternal, std::move(message)};
}
EngineError EngineError::not_implemented(std::string message) {
  return {Kind::kNotImplemented, std::move(message)};
}
EngineError EngineError::arrow(std::string message) { return {Kind::kArrow, std::move(message)}; }
EngineError EngineError::external(KwError error) {
  EngineError out(Kind::kExternal, error.to_string());
  out.external_ = std::make_shared<const KwError>(std::move(error));
  return out;
}

std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::kPlan:
      return "Error during planning: " + message_;
    case Kind::kExecution:
      return "Execution error: " + message_;
    case Kind::kInternal:
      return "Internal error: " + message_;
    case Kind::kExternal:
      return "External error: " + message_;
    case Kind::kArrow:
      return "Arrow error: " + message_;
    case Kind::kNotImplemented:
      return "This feature is not implemented: " + message_;
  }
  return message_;
}

EngineError from_arrow_status(const arrow::Status& status) {
  return EngineError::arrow(status.ToString());
}

KwError to_kw_error(const EngineError& error) {
  switch (error.kind()) {
    case EngineError::Kind::kPlan:
      return KwError::plan(error.message());
    case EngineError::Kind::kExecution:
      return KwError::execution(error.message());
    case EngineError::Kind::kExternal:
      return *error.external_error();
    case EngineError::Kind::kInternal:
    case EngineError::Kind::kArrow:
      return KwError::execution(error.to_string());
    case EngineError::Kind::kNotImplemented:
      return KwError::plan(error.to_string());
  }
  return KwError::execution(error.to_string());
}

}  // namespace kw::relational
