/*
 * Builds engine expressions for label lists, list indices, substrings and presence tests, and
 * folds constant text. The functions keep no state: each returns a new expression tree or, for the
 * folding, a plain value read from one. Builders that call engine functions by name pass a failed
 * lookup on to their caller through the result type, while the literal builders return an
 * expression directly.
 */
#include "rel/expr/expr_builders.h"

#include <arrow/api.h>

#include "rel/expr/lower_expr.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;

namespace {

}  // namespace

Expr empty_utf8_list() {
  auto values = arrow::MakeEmptyArray(arrow::utf8()).ValueOrDie();
  return relational::lit(std::make_shared<arrow::ListScalar>(std::move(values)));
}

Expr untyped_null() { return relational::lit(std::make_shared<arrow::NullScalar>()); }

// A non-empty `known` takes precedence and `fixed_label` is then ignored; with neither, the list
// is empty, not null. With `known` holding 1 → A and 4 → B, a row whose `type_ids` is [4] joins []
// and ['B'] into ['B'].
LowerResult<Expr> labels_list_expr(const std::string& var,
                                   const std::optional<std::string>& fixed_label,
                                   const LabelNames& known) {
  if (!known.empty()) {
    std::vector<Expr> parts;
    for (const auto& [id, name] : known) {
      Expr label_id = relational::lit(std::make_shared<arrow::UInt32Scalar>(id));
      KW_ASSIGN_OR_RETURN(Expr has, call_builtin_fn("array_has", {qualified_column(var, "type_ids"),
                                                                  std::move(label_id)}));
      KW_ASSIGN_OR_RETURN(Expr one, call_builtin_fn("make_array", {relational::lit_str(name)}));
      // The else branch gives an absent label an empty list, so it adds nothing to the
      // concatenation; a null test result lands there too.
      parts.push_back(relational::case_when(std::nullopt, {{std::move(has), std::move(one)}},
                                            empty_utf8_list()));
    }
    return call_builtin_fn("array_concat", std::move(parts));
  }
  if (fixed_label) return call_builtin_fn("make_array", {relational::lit_str(*fixed_label)});
  return empty_utf8_list();
}

LowerResult<Expr> list_index_range_expr(Expr list) {
  KW_ASSIGN_OR_RETURN(Expr length, call_builtin_fn("array_length", {std::move(list)}));
  // The cast puts the length in the same type as the Int64 literals it is combined with below.
  Expr size = relational::cast(std::move(length), arrow::int64());
  // The range includes its end, hence the minus one: three items give 0, 1, 2.
  return call_registered("cypher_range",
                         {relational::lit_i64(0),
                          relational::binary(std::move(size), relational::Operator::kMinus,
                                             relational::lit_i64(1)),
                          relational::lit_i64(1)});
}

LowerResult<Expr> lower_substring(std::vector<Expr> args) {
  // This check must come first, since the start is read and replaced in place at index 1.
  if (args.size() < 2) return lower_fail(LowerError::unknown_function("substring"));
  // The engine counts text positions from one. An integer start moves up without overflow: the
  // largest one stays where it is, past the end of every text all the same.
  KW_ASSIGN_OR_RETURN(args[1], call_registered("cypher_text_start", {std::move(args[1])}));
  KW_ASSIGN_OR_RETURN(Expr call, call_builtin_fn("substr", std::move(args)));
  return relational::cast(std::move(call), arrow::utf8());
}

// Folds literals and nested concatenations: 'ab' joined to 'c' gives the text "abc". A null
// operand makes the result null, but only if the other side is constant too; null joined to a
// column stays not constant.
ConstantString fold_constant_string(const Expr& e) {
  if (const auto* l = e.as<relational::Literal>()) {
    const auto id = l->value->type->id();
    if (id != arrow::Type::STRING && id != arrow::Type::LARGE_STRING) return {};
    if (!l->value->is_valid) return {ConstantString::Kind::kNull, {}};
    const auto& s = static_cast<const arrow::BaseBinaryScalar&>(*l->value);
    return {ConstantString::Kind::kText, std::string(s.view())};
  }
  if (const auto* b = e.as<relational::BinaryExpr>()) {
    if (b->op != relational::Operator::kStringConcat) return {};
    auto left = fold_constant_string(b->left);
    if (left.kind == ConstantString::Kind::kNotConstant) return {};
    auto right = fold_constant_string(b->right);
    if (right.kind == ConstantString::Kind::kNotConstant) return {};
    if (left.kind == ConstantString::Kind::kNull || right.kind == ConstantString::Kind::kNull) {
      return {ConstantString::Kind::kNull, {}};
    }
    return {ConstantString::Kind::kText, left.text + right.text};
  }
  return {};
}

relational::Expr edge_uuid_present(const std::string& name) {
  return relational::is_not_null(column_from_name(name + ".edge_uuid"));
}

}  // namespace kw::rel
