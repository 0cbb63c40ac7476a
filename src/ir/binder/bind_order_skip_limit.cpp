// ORDER BY before and after a projection, SKIP and LIMIT.

#include <algorithm>
#include <limits>

#include "ir/binder/ast_analysis.h"
#include "ir/binder/binder.h"
#include "ir/binder/ast_equivalence.h"
#include "ir/binder/function_names.h"

namespace kw::ir::binder {
namespace {

using K = AstExpr::Kind;

// Turns ORDER BY, SKIP and LIMIT into operations pushed onto the binder's plan. A sort key is
// rewritten before it is bound: after a projection in terms of the projected columns, before one
// by putting projected expressions in place of their aliases. Keys that hold an aggregate are
// first checked against the grouping keys and then take the same route as other keys after a
// projection. A SKIP or LIMIT count becomes a constant, a parameter or an expression operation,
// tried in that order, and other forms end in a diagnostic.
SortOrder ir_order(cypher::SortOrder order) {
  return order == cypher::SortOrder::kDescending ? SortOrder::kDesc : SortOrder::kAsc;
}

// Folds an integer literal under any nesting of parentheses and minus signs: `-(-(5))` gives 5.
// Arithmetic is not folded, so `2 + 3` gives nothing. A negative result is returned as it is, and
// the caller tests the sign.
std::optional<int64_t> constant_integer_value(const AstExpr& expr) {
  if (const auto* lit = expr.as<cypher::AstLiteral>()) {
    if (lit->kind() == cypher::AstLiteral::Kind::kInt) return std::get<int64_t>(lit->value);
    return std::nullopt;
  }
  if (const auto* p = expr.as<cypher::ParenthesizedExpr>()) {
    return constant_integer_value(*p->inner);
  }
  if (const auto* u = expr.as<cypher::UnaryOp>(); u && u->op == cypher::UnaryOperator::kNeg) {
    const auto v = constant_integer_value(*u->expr);
    // The smallest int64 has no positive counterpart, and negating it would overflow, so it counts
    // as no constant.
    if (!v || *v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -*v;
  }
  return std::nullopt;
}

// Judges the syntax alone, before anything is bound. `toInteger($n) + 1` passes, while `1.5 + 1`
// fails on its left operand.
bool is_integer_expression(const AstExpr& expr) {
  switch (expr.kind()) {
    case AstExpr::Kind::kLiteral:
      return expr.as<cypher::AstLiteral>()->kind() == cypher::AstLiteral::Kind::kInt;
    // No value is looked up here, so a parameter is taken for an integer.
    case AstExpr::Kind::kParam:
      return true;
    case AstExpr::Kind::kFunctionCall: {
      const auto* c = expr.as<cypher::FunctionCall>();
      return c->name.size() == 1 && ascii_lower(c->name[0]) == "tointeger";
    }
    case AstExpr::Kind::kUnaryOp: {
      const auto* u = expr.as<cypher::UnaryOp>();
      return u->op == cypher::UnaryOperator::kNeg && is_integer_expression(*u->expr);
    }
    case AstExpr::Kind::kParenthesized:
      return is_integer_expression(*expr.as<cypher::ParenthesizedExpr>()->inner);
    case AstExpr::Kind::kBinaryOp: {
      const auto* b = expr.as<cypher::BinaryOp>();
      return is_integer_expression(*b->left) && is_integer_expression(*b->right);
    }
    default:
      return false;
  }
}

}  // namespace

// All items go into one Sort in the order written; an empty list pushes nothing.
void Binder::bind_order_by(const std::vector<SortItem>& items,
                           const std::vector<ProjectionBinding>& bindings) {
  std::vector<SortKey> keys;
  for (const auto& item : items) {
    const AstExpr rewritten = rewrite_against_projected_columns(item.expr, bindings);
    keys.push_back(SortKey{bind_expr(rewritten), ir_order(item.order), false});
  }
  if (!keys.empty()) push_op(GraphOp::Sort{std::move(keys)});
}

// Refuses a key such as `a.x + count(*)` when the grouping key is `a.x + 1`: `a` is mentioned in
// that key, but the key is not `a.x` itself. With `a.x` as a grouping key of its own, the same
// item passes.
void Binder::bind_order_by_after_aggregation(const std::vector<SortItem>& items,
                                             const std::vector<ProjectionBinding>& bindings) {
  for (const auto& item : items) {
    if (!contains_aggregate(item.expr)) continue;
    std::vector<AstExpr> refs;
    collect_free_references(item.expr, {}, refs);
    for (const auto& ref : refs) {
      const auto root = property_root_variable_name(ref);
      bool grouped = false;
      bool in_a_key = false;
      for (const auto& b : bindings) {
        if (contains_aggregate(b.expr)) continue;
        const AstExpr& key = unparen(b.expr);
        // A column by its name, or a key that is itself this variable or property.
        if ((root && *root == b.name) ||
            ((key.kind() == K::kVar || key.kind() == K::kProperty) &&
             ast_expr_equivalent(ref, b.expr))) {
          grouped = true;
          break;
        }
        std::vector<std::string> mentioned;
        collect_mentioned_names(b.expr, mentioned);
        if (root && std::find(mentioned.begin(), mentioned.end(), *root) != mentioned.end()) {
          in_a_key = true;
        }
      }
      // A part of a larger key would sort each group by a value the group does not fix; a
      // variable in no key at all is reported as out of scope when the key is bound.
      if (!grouped && in_a_key) {
        // One ambiguous item ends the clause: no Sort is pushed and later items are not looked at.
        error(std::string(kAmbiguousAggregation), item.expr.span(), DiagnosticKind::kSemanticError);
        return;
      }
    }
  }
  bind_order_by(items, bindings);
}

// The Sort comes ahead of the projection, where an alias does not exist yet. For `RETURN n.age AS
// a ORDER BY a` the key bound is `n.age`.
void Binder::bind_order_by_before_projection(const std::vector<SortItem>& items,
                                             const std::vector<ReturnItem>& projection) {
  std::vector<SortKey> keys;
  for (const auto& item : items) {
    const AstExpr inlined = inline_projection_aliases(item.expr, projection, {});
    keys.push_back(SortKey{bind_expr(inlined), ir_order(item.order), false});
  }
  if (!keys.empty()) push_op(GraphOp::Sort{std::move(keys)});
}

// SKIP has to be pushed first: `SKIP 5 LIMIT 10` keeps rows 6 to 15, whereas the other order would
// cut to ten rows and then drop five of those.
void Binder::bind_skip_limit(const std::optional<AstExpr>& skip,
                             const std::optional<AstExpr>& limit) {
  if (skip) bind_skip_or_limit(false, *skip);
  if (limit) bind_skip_or_limit(true, *limit);
}

void Binder::bind_skip_or_limit(bool is_limit, const AstExpr& expr) {
  const std::string keyword = is_limit ? "LIMIT" : "SKIP";
  const Span span = expr.span();
  // Binding takes the place of an operation here; nothing is pushed and the tests below are not
  // reached.
  if (find_typed_uuid_param(expr)) {
    bind_expr(expr);
    return;
  }
  const auto constant = constant_integer_value(expr);
  if (constant && *constant >= 0) {
    // The sign was tested just above, so the cast cannot wrap.
    const auto count = static_cast<uint64_t>(*constant);
    if (is_limit) {
      push_op(GraphOp::Limit{count});
    } else {
      push_op(GraphOp::Skip{count});
    }
    return;
  }
  // `($n)` is treated like `$n`, but `-$n` is no bare parameter and goes on to the tests below.
  if (const auto* p = unparen(expr).as<cypher::ParamRef>()) {
    if (is_limit) {
      push_op(GraphOp::LimitParam{p->name});
    } else {
      push_op(GraphOp::SkipParam{p->name});
    }
    return;
  }
  // Only a negative constant gets this far.
  if (constant) {
    error(keyword + " requires a non-negative integer value", span,
          DiagnosticKind::kSemanticError);
    return;
  }
  // Looks under parentheses and minus signs so that `LIMIT -(1.5)` gets the same message as a
  // negative integer, not the one about variables.
  const AstExpr* e = &expr;
  while (true) {
    if (const auto* p = e->as<cypher::ParenthesizedExpr>()) {
      e = p->inner.get();
    } else if (const auto* u = e->as<cypher::UnaryOp>();
               u && u->op == cypher::UnaryOperator::kNeg) {
      e = u->expr.get();
    } else {
      break;
    }
  }
  if (const auto* lit = e->as<cypher::AstLiteral>();
      lit && lit->kind() == cypher::AstLiteral::Kind::kFloat) {
    error(keyword + " requires a non-negative integer value", span,
          DiagnosticKind::kSemanticError);
    return;
  }
  std::vector<AstExpr> refs;
  collect_free_references(expr, {}, refs);
  // The count holds for the whole result, so it may depend on no row and no group. `LIMIT 2 + 3`
  // passes and becomes a LimitExpr.
  if (!refs.empty() || contains_aggregate(expr) || !is_integer_expression(expr)) {
    error(keyword + " requires a non-negative variable-independent integer expression", span,
          DiagnosticKind::kSemanticError);
    return;
  }
  const ExprId id = bind_expr(expr);
  if (is_limit) {
    push_op(GraphOp::LimitExpr{id});
  } else {
    push_op(GraphOp::SkipExpr{id});
  }
}

}  // namespace kw::ir::binder
