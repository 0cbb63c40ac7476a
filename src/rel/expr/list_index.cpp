#include "rel/expr/list_index.h"

#include <arrow/api.h>

#include <limits>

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

// `index` plus or minus one, an index at the far end of the 64-bit range held one step short of
// it first: such an index is past every list either way, and the step the user did not write
// must not overflow.
Expr stepped(const Expr& index, int64_t step) {
  const int64_t far = step > 0 ? std::numeric_limits<int64_t>::max()
                               : std::numeric_limits<int64_t>::min();
  Expr short_of_far = relational::case_when(
      std::nullopt, {{relational::binary(index, Operator::kEq, relational::lit_i64(far)),
                      relational::lit_i64(far - step)}},
      index);
  return relational::binary(std::move(short_of_far), step > 0 ? Operator::kPlus : Operator::kMinus,
                            relational::lit_i64(1));
}

Expr list_length(const Expr& list) {
  return relational::cast(builtin_call("array_length", {list}), arrow::int64());
}

}  // namespace

Expr lower_list_index(Expr index) {
  Expr non_negative = relational::binary(index, Operator::kGtEq, relational::lit_i64(0));
  Expr plus_one = stepped(index, 1);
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
      Expr minus_one = stepped(*end, -1);
      e = relational::case_when(std::nullopt, {{std::move(non_negative), *end}},
                                std::move(minus_one));
    }
  }
  return case_when_else(std::move(guard),
                        builtin_call("array_slice", {std::move(list), std::move(s), std::move(e)}));
}

}  // namespace kw::rel
