#include <arrow/api.h>

#include <limits>

#include "rel/expr/expr_lowerers.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "rel/expr/value_shapes.h"
#include "rel/values/het_arrays.h"
#include "rel/values/value_kind.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;
using relational::Operator;
using ir::BinaryOperator;

namespace {

Expr null_bool() { return relational::lit_null(arrow::boolean()); }

// The Cypher temporal functions take two values and a sign or divide flag.
LowerResult<Expr> call3(std::string_view name, Expr a, Expr b, Expr flag) {
  return call_registered(name, {std::move(a), std::move(b), std::move(flag)});
}

std::optional<Expr> entity_comparison(const LowerContext& ctx, BinaryOperator op,
                                      ir::ExprId left, ir::ExprId right) {
  if (op != BinaryOperator::kEq && op != BinaryOperator::kNeq) return std::nullopt;
  auto l = entity_identity_column(ctx, left);
  auto r = entity_identity_column(ctx, right);
  if (!l || !r) return std::nullopt;
  const bool eq = op == BinaryOperator::kEq;
  if (l->kind == r->kind) {
    return relational::binary(l->column, eq ? Operator::kEq : Operator::kNotEq, r->column);
  }
  Expr either_null =
      relational::or_(relational::is_null(l->column), relational::is_null(r->column));
  return relational::case_when(std::nullopt, {{std::move(either_null), null_bool()}},
                               relational::lit_bool(!eq));
}

// 'Label' IN labels(n) for a label the catalogue knows: a test of n's label id column.
std::optional<LowerResult<Expr>> label_membership(const LowerContext& ctx, ir::ExprId left,
                                                  ir::ExprId right) {
  const auto* lit = ctx.arena[left].get_if<ir::IrExpr::Literal>();
  if (lit == nullptr) return std::nullopt;
  const auto* text = std::get_if<ir::LiteralValue::Str>(&lit->value.value);
  if (text == nullptr) return std::nullopt;
  const auto* call = ctx.arena[right].get_if<ir::IrExpr::FunctionCall>();
  if (call == nullptr || call->name != "labels" || call->args.size() != 1) return std::nullopt;
  const auto* ref = ctx.arena[call->args[0]].get_if<ir::IrExpr::VarRef>();
  if (ref == nullptr) return std::nullopt;
  const auto id = ctx.label_ids.find(text->value.str());
  if (id == ctx.label_ids.end()) return std::nullopt;
  const std::string* name = ctx.var_name(ref->var);
  if (name == nullptr) return lower_fail(LowerError::unbound_variable(ref->var));
  return call_builtin_fn("array_has", {qualified_column(*name, "type_ids"),
                               relational::lit(std::make_shared<arrow::UInt32Scalar>(id->second))});
}

// The text form of a number or boolean joined to a string; floats keep Cypher's "1.0".
Expr as_concat_operand(const LowerContext& ctx, Expr e) {
  const auto t = lowered_expr_type(ctx, e);
  if (t && arrow::is_floating(t->id())) {
    if (auto text = call_registered("cypher_to_string", {e})) return std::move(*text);
  }
  return e;
}

LowerError path_list_concat_error() {
  return LowerError::unsupported("cannot resolve path-list type for concatenation");
}

bool is_het_typed(const LowerContext& ctx, const Expr& e) {
  const auto t = lowered_expr_type(ctx, e);
  return t && is_het_value_type(*t);
}

// An operand whose kind is known only per row (a heterogeneous value) takes the per-row
// arithmetic; the engine's operators need one numeric type at planning.
std::optional<LowerResult<Expr>> het_arithmetic(const LowerContext& ctx, std::string_view function,
                                                Expr& l, Expr& r) {
  if (!is_het_typed(ctx, l) && !is_het_typed(ctx, r)) return std::nullopt;
  return call_registered(function, {std::move(l), std::move(r)});
}

// An operand that can only be null: a null written out, a column of nulls, a missing property,
// a parameter given null. A parameter of no type yet is no such operand: its rows tell.
bool is_null_typed(const LowerContext& ctx, const Expr& e) {
  const auto t = lowered_expr_type(ctx, e);
  if (!t || t->id() != arrow::Type::NA) return false;
  bool untyped = false;
  relational::visit(e, [&untyped](const Expr& x) {
    if (const auto* p = x.as<relational::Placeholder>(); p != nullptr && !p->type) untyped = true;
    return !untyped;
  });
  return !untyped;
}

// A temporal value or a duration that no temporal route of the operator took is refused here,
// naming both kinds: the engine's operator would answer in its own terms, or give one of its own
// values back (a LocalTime minus a LocalTime is no Cypher value). Beside a null it is not
// refused: the engine's operator answers null for a null operand of any kind.
LowerResult<Expr> refuse_temporal(const LowerContext& ctx, const char* op, const Expr& l,
                                  const Expr& r) {
  const auto lt = lowered_expr_type(ctx, l);
  const auto rt = lowered_expr_type(ctx, r);
  const auto temporal = [&ctx](const Expr& e) {
    return is_temporal_typed(ctx, e) || is_duration_typed(ctx, e);
  };
  if (!lt || !rt || (!temporal(l) && !temporal(r))) return Expr();
  if (is_null_typed(ctx, l) || is_null_typed(ctx, r)) return Expr();
  return lower_fail(LowerError::unsupported(std::string(op) + " cannot be applied to " +
                                            value_kind_text(*lt) + " and " + value_kind_text(*rt)));
}

bool concat_compatible(const LowerContext& ctx, const Expr& e) {
  if (!is_known_non_string(ctx, e)) return true;
  const auto t = lowered_expr_type(ctx, e);
  return t && (is_numeric_type(*t) || t->id() == arrow::Type::BOOL);
}

LowerResult<Expr> lower_add(const LowerContext& ctx, Expr l, Expr r) {
  if (is_temporal_typed(ctx, l) && is_duration_typed(ctx, r)) {
    return call3("cypher_temporal_arith", std::move(l), std::move(r), relational::lit_i64(1));
  }
  if (is_duration_typed(ctx, l) && is_temporal_typed(ctx, r)) {
    return call3("cypher_temporal_arith", std::move(r), std::move(l), relational::lit_i64(1));
  }
  if (is_duration_typed(ctx, l) && is_duration_typed(ctx, r)) {
    return call3("cypher_duration_add", std::move(l), std::move(r), relational::lit_i64(1));
  }
  const auto el = list_element_type(ctx, l);
  const auto er = list_element_type(ctx, r);
  // A list column can be null on a row: that row's sum is null, as when the null is written
  // out; the engine's concatenation would read it as an empty list.
  const auto both_present = [](const Expr& a, const Expr& b) {
    return relational::and_(relational::is_not_null(a), relational::is_not_null(b));
  };
  if (el && er) {
    if (el->Equals(*er) && !is_het_value_type(*el)) {
      const Expr present = both_present(l, r);
      KW_ASSIGN_OR_RETURN(Expr sum, call_builtin_fn("array_concat", {std::move(l), std::move(r)}));
      return case_when_else(present, std::move(sum));
    }
    if (struct_types_match(*el, *er)) {
      const auto t = lowered_expr_type(ctx, l);
      if (!t) return lower_fail(path_list_concat_error());
      const Expr present = both_present(l, r);
      KW_ASSIGN_OR_RETURN(Expr sum, call_builtin_fn("array_concat",
                                                    {std::move(l), relational::cast(std::move(r), t)}));
      return case_when_else(present, std::move(sum));
    }
    return call_registered("cypher_list_plus", {std::move(l), std::move(r)});
  }
  if (!el && !er) {
    if (is_list_typed(ctx, l) || is_list_typed(ctx, r)) {
      return call_registered("cypher_list_plus", {std::move(l), std::move(r)});
    }
    if (auto e = het_arithmetic(ctx, "cypher_add", l, r)) return std::move(*e);
    if ((is_string_typed(ctx, l) && concat_compatible(ctx, r)) ||
        (is_string_typed(ctx, r) && concat_compatible(ctx, l))) {
      Expr lc = as_concat_operand(ctx, std::move(l));
      Expr rc = as_concat_operand(ctx, std::move(r));
      return relational::binary(std::move(lc), Operator::kStringConcat, std::move(rc));
    }
    KW_TRY(refuse_temporal(ctx, "+", l, r));
    return relational::binary(std::move(l), Operator::kPlus, std::move(r));
  }
  // One side is a list, the other an element. A null element makes the whole sum null.
  const bool list_left = el != nullptr;
  const auto& element_type = list_left ? el : er;
  const Expr& element = list_left ? r : l;
  const auto t = lowered_expr_type(ctx, element);
  // An element of no known type (a parameter, or a column a parameter gave) may be a list or a
  // value when the rows come: the sum is left to them, which also make a null sum null.
  if (relational::contains_placeholder(element) || (t && t->id() == arrow::Type::NA)) {
    return call_registered("cypher_list_plus", {std::move(l), std::move(r)});
  }
  if (!is_het_value_type(*element_type) && t && type_matches_or_null(*element_type, *t)) {
    // A typed element can still be null on a row (size(null)), and so can the list.
    const Expr present = both_present(l, r);
    if (list_left) {
      KW_ASSIGN_OR_RETURN(Expr appended, call_builtin_fn("array_append", {std::move(l), std::move(r)}));
      return case_when_else(present, std::move(appended));
    }
    KW_ASSIGN_OR_RETURN(Expr single, call_builtin_fn("make_array", {std::move(l)}));
    KW_ASSIGN_OR_RETURN(Expr prepended,
                        call_builtin_fn("array_concat", {std::move(single), std::move(r)}));
    return case_when_else(present, std::move(prepended));
  }
  return call_registered("cypher_list_plus", {std::move(l), std::move(r)});
}

LowerResult<Expr> lower_div(const LowerContext& ctx, Expr l, Expr r) {
  if (is_duration_typed(ctx, l)) {
    return call3("cypher_duration_scale", std::move(l), std::move(r), relational::lit_bool(true));
  }
  if (auto e = het_arithmetic(ctx, "cypher_divide", l, r)) return std::move(*e);
  KW_TRY(refuse_temporal(ctx, "/", l, r));
  const auto lt = lowered_expr_type(ctx, l);
  const auto rt = lowered_expr_type(ctx, r);
  if (lt && rt) {
    if (lt->id() == arrow::Type::DOUBLE && is_integer_type(*rt)) {
      r = relational::cast(std::move(r), arrow::float64());
    } else if (is_integer_type(*lt) && rt->id() == arrow::Type::DOUBLE) {
      l = relational::cast(std::move(l), arrow::float64());
    }
    // A float divided by zero is NaN or an infinity, not an error: the engine's division
    // refuses a zero divisor, so zero is replaced by one and the quotient chosen per row.
    if ((lt->id() == arrow::Type::DOUBLE || rt->id() == arrow::Type::DOUBLE) &&
        (is_integer_type(*lt) || lt->id() == arrow::Type::DOUBLE) &&
        (is_integer_type(*rt) || rt->id() == arrow::Type::DOUBLE)) {
      const Expr zero = relational::binary(r, Operator::kEq, relational::lit_f64(0.0));
      Expr divisor = relational::case_when(std::nullopt, {{zero, relational::lit_f64(1.0)}}, r);
      Expr quotient = relational::binary(l, Operator::kDivide, std::move(divisor));
      Expr unbounded = relational::binary(
          std::move(l), Operator::kMultiply,
          relational::lit_f64(std::numeric_limits<double>::infinity()));
      return relational::case_when(std::nullopt, {{zero, std::move(unbounded)}},
                                   std::move(quotient));
    }
  }
  return relational::binary(std::move(l), Operator::kDivide, std::move(r));
}

LowerResult<Expr> require_boolean(const LowerContext& ctx, const Expr& l, const Expr& r,
                                  const char* op) {
  if (is_known_non_boolean(ctx, l) || is_known_non_boolean(ctx, r)) {
    return lower_fail(LowerError::invalid_argument_type(std::string(op) +
                                                        " requires boolean operands"));
  }
  return Expr();
}

LowerResult<Expr> require_numeric(const LowerContext& ctx, const Expr& l, const Expr& r,
                                  const char* op) {
  if (is_known_non_numeric(ctx, l) || is_known_non_numeric(ctx, r)) {
    return lower_fail(LowerError::invalid_argument_type(std::string(op) +
                                                        " requires numeric operands"));
  }
  return Expr();
}

bool is_arithmetic(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::kAdd:
    case BinaryOperator::kSub:
    case BinaryOperator::kMul:
    case BinaryOperator::kDiv:
    case BinaryOperator::kMod:
    case BinaryOperator::kPow:
      return true;
    default:
      return false;
  }
}

int8_t comparison_opcode(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::kLt:
      return 0;
    case BinaryOperator::kLte:
      return 1;
    case BinaryOperator::kGt:
      return 2;
    default:
      return 3;
  }
}

}  // namespace

LowerResult<Expr> lower_binary_op(const LowerContext& ctx, BinaryOperator op, ir::ExprId left,
                                  ir::ExprId right) {
  if (auto e = entity_comparison(ctx, op, left, right)) return std::move(*e);
  if (op == BinaryOperator::kIn) {
    if (auto e = label_membership(ctx, left, right)) return std::move(*e);
  }
  KW_ASSIGN_OR_RETURN(Expr l, lower_expr(ctx, left));
  KW_ASSIGN_OR_RETURN(Expr r, lower_expr(ctx, right));
  // A node or relationship in arithmetic is its value, not its identity: a list it is added to
  // holds it whole, and any other operand refuses it by its kind.
  if (is_arithmetic(op)) {
    // A coalesce or CASE of entities has no value form here; beside an operand known to be no
    // list (nor a value of mixed kinds, which may hold one) it is refused all the same, so a
    // stand-in of its kind is refused in its place.
    const auto kind_beside = [&](ir::ExprId id, const Expr& e,
                                 const Expr& other) -> std::optional<EntityKind> {
      const auto t = lowered_expr_type(ctx, other);
      if (!t || is_het_value_type(*t) || !is_known_non_list(ctx, other)) return std::nullopt;
      return identity_entity_kind(ctx, id, e);
    };
    if (is_identity_ref(ctx, left, l)) {
      KW_ASSIGN_OR_RETURN(l, lower_value_expr(ctx, left));
    } else if (const auto kind = kind_beside(left, l, r)) {
      l = entity_kind_stand_in(*kind);
    }
    if (is_identity_ref(ctx, right, r)) {
      KW_ASSIGN_OR_RETURN(r, lower_value_expr(ctx, right));
    } else if (const auto kind = kind_beside(right, r, l)) {
      r = entity_kind_stand_in(*kind);
    }
  }
  switch (op) {
    case BinaryOperator::kEq:
      return call_registered("cypher_eq", {std::move(l), std::move(r)});
    case BinaryOperator::kNeq: {
      KW_ASSIGN_OR_RETURN(Expr eq, call_registered("cypher_eq", {std::move(l), std::move(r)}));
      return relational::not_(std::move(eq));
    }
    case BinaryOperator::kLt:
    case BinaryOperator::kLte:
    case BinaryOperator::kGt:
    case BinaryOperator::kGte:
      return call_registered(
          "cypher_cmp_pred",
          {std::move(l), std::move(r),
           relational::lit(std::make_shared<arrow::Int8Scalar>(comparison_opcode(op)))});
    case BinaryOperator::kAnd:
      KW_TRY(require_boolean(ctx, l, r, "AND"));
      return call_registered("cypher_and", {std::move(l), std::move(r)});
    case BinaryOperator::kOr:
      KW_TRY(require_boolean(ctx, l, r, "OR"));
      return call_registered("cypher_or", {std::move(l), std::move(r)});
    case BinaryOperator::kXor:
      KW_TRY(require_boolean(ctx, l, r, "XOR"));
      return call_registered("cypher_xor", {std::move(l), std::move(r)});
    case BinaryOperator::kIn:
      if (is_known_non_list(ctx, r)) {
        return lower_fail(
            LowerError::invalid_argument_type("IN requires a list or null right-hand operand"));
      }
      return call_registered("cypher_in", {std::move(l), std::move(r)});
    case BinaryOperator::kStartsWith:
      return call_registered("cypher_starts_with", {std::move(l), std::move(r)});
    case BinaryOperator::kEndsWith:
      return call_registered("cypher_ends_with", {std::move(l), std::move(r)});
    case BinaryOperator::kContains:
      return call_registered("cypher_contains", {std::move(l), std::move(r)});
    case BinaryOperator::kRegexMatch:
      // Cypher's =~ matches the whole text, not a part of it.
      return call_builtin_fn("regexp_full_match", {std::move(l), std::move(r)});
    case BinaryOperator::kAdd:
      return lower_add(ctx, std::move(l), std::move(r));
    case BinaryOperator::kSub:
      if (is_temporal_typed(ctx, l) && is_duration_typed(ctx, r)) {
        return call3("cypher_temporal_arith", std::move(l), std::move(r), relational::lit_i64(-1));
      }
      if (is_duration_typed(ctx, l) && is_duration_typed(ctx, r)) {
        return call3("cypher_duration_add", std::move(l), std::move(r), relational::lit_i64(-1));
      }
      if (auto e = het_arithmetic(ctx, "cypher_subtract", l, r)) return std::move(*e);
      KW_TRY(refuse_temporal(ctx, "-", l, r));
      return relational::binary(std::move(l), Operator::kMinus, std::move(r));
    case BinaryOperator::kMul:
      if (is_duration_typed(ctx, l)) {
        return call3("cypher_duration_scale", std::move(l), std::move(r),
                     relational::lit_bool(false));
      }
      if (is_duration_typed(ctx, r)) {
        return call3("cypher_duration_scale", std::move(r), std::move(l),
                     relational::lit_bool(false));
      }
      if (auto e = het_arithmetic(ctx, "cypher_multiply", l, r)) return std::move(*e);
      KW_TRY(refuse_temporal(ctx, "*", l, r));
      return relational::binary(std::move(l), Operator::kMultiply, std::move(r));
    case BinaryOperator::kDiv:
      return lower_div(ctx, std::move(l), std::move(r));
    case BinaryOperator::kMod:
      KW_TRY(require_numeric(ctx, l, r, "%"));
      if (auto e = het_arithmetic(ctx, "cypher_modulo", l, r)) return std::move(*e);
      return relational::binary(std::move(l), Operator::kModulo, std::move(r));
    case BinaryOperator::kPow:
      KW_TRY(require_numeric(ctx, l, r, "^"));
      if (auto e = het_arithmetic(ctx, "cypher_power", l, r)) return std::move(*e);
      // Cypher's ^ gives a float: integer operands are widened, so 2 ^ -1 is 0.5.
      for (Expr* operand : {&l, &r}) {
        const auto t = lowered_expr_type(ctx, *operand);
        if (t && arrow::is_integer(t->id())) {
          *operand = relational::cast(std::move(*operand), arrow::float64());
        }
      }
      return call_builtin_fn("power", {std::move(l), std::move(r)});
  }
  return lower_fail(LowerError::unsupported("binary operator"));
}

}  // namespace kw::rel
