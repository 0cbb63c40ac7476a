#include "rel/expr/list_index.h"

#include <arrow/api.h>

#include "rel/expr/lower_expr.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;
using relational::Operator;

namespace {

bool is_untyped_null(const Expr& e) {
  const auto* l = e.as<relational::Literal>();
  return l != nullptr && l->value->type->id() == arrow::Type::NA;
}

Expr builtin_call(std::string_view name, std::vector<Expr> args) {
  // The list built-ins exist in every engine registry; building their call cannot fail.
  return relational::call(relational::builtin_scalar(name), std::move(args));
}

Expr list_length(const Expr& list) {
  return relational::cast(builtin_call("array_length", {list}), arrow::int64());
}

}  // namespace

Expr lower_list_index(Expr index) {
  Expr non_negative = relational::binary(index, Operator::kGtEq, relational::lit_i64(0));
  Expr plus_one = relational::binary(index, Operator::kPlus, relational::lit_i64(1));
  return relational::case_when(std::nullopt, {{std::move(non_negative), std::move(plus_one)}},
                               std::move(index));
}

Expr lower_list_slice(Expr list, std::optional<Expr> start, std::optional<Expr> end) {
  Expr guard = relational::lit_bool(true);
  Expr s = relational::lit_i64(1);
  if (start) {
    if (is_untyped_null(*start)) {
      guard = relational::lit_bool(false);
    } else {
      guard = relational::and_(std::move(guard), relational::is_not_null(*start));
      s = lower_list_index(std::move(*start));
    }
  }
  Expr e = list_length(list);
  if (end) {
    if (is_untyped_null(*end)) {
      guard = relational::lit_bool(false);
    } else {
      guard = relational::and_(std::move(guard), relational::is_not_null(*end));
      Expr non_negative = relational::binary(*end, Operator::kGtEq, relational::lit_i64(0));
      Expr minus_one = relational::binary(*end, Operator::kMinus, relational::lit_i64(1));
      e = relational::case_when(std::nullopt, {{std::move(non_negative), *end}},
                                std::move(minus_one));
    }
  }
  return case_when_else(std::move(guard),
                        builtin_call("array_slice", {std::move(list), std::move(s), std::move(e)}));
}

}  // namespace kw::rel
