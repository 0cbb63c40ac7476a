#include "rel/expr/lower_error.h"

namespace kw::rel {

std::string LowerError::to_string() const {
  switch (kind_) {
    case Kind::kUnknownFunction:
      return "unknown built-in function: " + text_;
    case Kind::kUnsupported:
      return "unsupported expression: " + text_;
    case Kind::kUnboundVariable:
      return "unbound variable: VarId(" + std::to_string(var_.value) + ")";
    case Kind::kInvalidArgumentType:
      return "invalid argument type: " + text_;
  }
  return text_;
}

KwError LowerError::to_kw_error() const { return KwError::plan(to_string()); }

}  // namespace kw::rel
