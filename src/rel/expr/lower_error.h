#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "ir/ids.h"
#include "relational/error.h"

namespace kw::rel {

// The error of expression lowering. Its display text is the whole message a user sees.
class LowerError final {
 public:
  enum class Kind : uint8_t {
    kUnknownFunction,
    kUnsupported,
    kUnboundVariable,
    kInvalidArgumentType,
    // A form the query language refuses, as the binder would had it known the value's kind.
    kSemantic,
    // A failure of a layer under the lowering (a storage read, memory refused), which keeps its
    // own class and code: an unreadable file is no fault of the statement.
    kCarried,
  };

  static LowerError unknown_function(std::string name) {
    return LowerError(Kind::kUnknownFunction, std::move(name), {});
  }
  static LowerError unsupported(std::string text) {
    return LowerError(Kind::kUnsupported, std::move(text), {});
  }
  static LowerError unbound_variable(ir::VarId var) {
    return LowerError(Kind::kUnboundVariable, {}, var);
  }
  static LowerError invalid_argument_type(std::string text) {
    return LowerError(Kind::kInvalidArgumentType, std::move(text), {});
  }
  static LowerError semantic(std::string text) {
    return LowerError(Kind::kSemantic, std::move(text), {});
  }
  static LowerError carried(KwError error) {
    LowerError carried(Kind::kCarried, error.message(), {});
    carried.carried_ = std::make_shared<const KwError>(std::move(error));
    return carried;
  }
  // An error of the relational engine met while lowering: what it wraps (a storage failure, a
  // refused allocation) is carried; anything else the statement cannot be lowered as written.
  static LowerError from_engine(const relational::EngineError& error);
  // A failed Arrow call while building a plan: a refused allocation is carried as the resource
  // error, anything else the statement cannot be lowered.
  static LowerError from_arrow(const arrow::Status& status);

  // The same error placed at `span` in the statement, unless it is placed already.
  LowerError placed_at(Span span) const {
    LowerError out = *this;
    if (out.span_.end <= out.span_.start) out.span_ = span;
    return out;
  }
  Span span() const { return span_; }

  Kind kind() const { return kind_; }
  // The function name or text; empty for an unbound variable.
  const std::string& text() const { return text_; }
  ir::VarId var() const { return var_; }
  // The error a carried failure keeps; null for the lowering's own errors.
  const KwError* carried_error() const { return carried_.get(); }

  // "unknown built-in function: f", "unsupported expression: …", "unbound variable: …",
  // "invalid argument type: …"; a semantic error's text alone.
  std::string to_string() const;
  // A plan error carrying the display text; a carried failure as it came.
  KwError to_kw_error() const;

  bool operator==(const LowerError&) const = default;

 private:
  LowerError(Kind kind, std::string text, ir::VarId var)
      : kind_(kind), text_(std::move(text)), var_(var) {}

  Kind kind_;
  std::string text_;
  ir::VarId var_;
  Span span_{};
  std::shared_ptr<const KwError> carried_;
};

template <typename T>
using LowerResult = std::expected<T, LowerError>;

inline std::unexpected<LowerError> lower_fail(LowerError error) {
  return std::unexpected(std::move(error));
}

}  // namespace kw::rel
