#include "rel/expr/lower_error.h"

#include "cypher/unsupported_forms.h"

namespace kw::rel {

std::string LowerError::to_string() const {
  switch (kind_) {
    case Kind::kUnknownFunction: {
      std::string text = "unknown built-in function: " + text_;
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
  }
  return text_;
}

KwError LowerError::to_kw_error() const { return KwError::plan(to_string(), span_); }

}  // namespace kw::rel
