/*
 * Builds the message of a lowering error and converts errors between layers, keeping storage and
 * memory failures whole while other engine and Arrow failures become unsupported expressions.
 */
#include "rel/expr/lower_error.h"

#include <arrow/status.h>

#include "contract/arrow_status.h"
#include "cypher/unsupported_forms.h"

namespace kw::rel {

std::string LowerError::to_string() const {
  switch (kind_) {
    case Kind::kUnknownFunction: {
      std::string text = "unknown built-in function: " + text_;
      // Joined with no separator, so the remedy has to bring its own spacing.
      if (const auto remedy = cypher::function_remedy(text_)) text += *remedy;
      return text;
    }
    case Kind::kUnsupported:
      return "unsupported expression: " + text_;
    case Kind::kUnboundVariable:
      // The user's name for the variable is gone by now, and an internal id means nothing to them.
      return "unbound variable: its value is not held here";
    case Kind::kInvalidArgumentType:
      return "invalid argument type: " + text_;
    case Kind::kSemantic:
      return text_;
    case Kind::kCarried:
      // Only carried() sets this kind, and it fills the pointer as well, so the dereference holds.
      return carried_->to_string();
  }
  return text_;
}

KwError LowerError::to_kw_error() const {
  // A span set by placed_at has no effect on a carried failure, which is returned unchanged.
  if (carried_) return *carried_;
  return KwError::plan(to_string(), span_);
}

LowerError LowerError::from_engine(const relational::EngineError& error) {
  // An external kind with no error attached falls through to the checks below.
  if (error.kind() == relational::EngineError::Kind::kExternal && error.external_error()) {
    return carried(*error.external_error());
  }
  if (auto refused = relational::out_of_memory_error(error)) return carried(std::move(*refused));
  return unsupported(relational::statement_message(error));
}

LowerError LowerError::from_arrow(const arrow::Status& status) {
  if (refused_memory(status)) return carried(kw::from_arrow(status));
  return unsupported(status.ToString());
}

}  // namespace kw::rel
