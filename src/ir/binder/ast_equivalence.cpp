/*
 * Decides whether two syntax-tree expressions are written alike, and uses such answers to swap
 * expressions for projected names, or names for the expressions behind them. The public rewrites
 * copy their input and hand the copy to a recursive walker that edits it in place. Rewriting tests
 * a whole node against the bindings before it goes into the parts, while inlining replaces
 * variables at the leaves. Both walkers pass down a list of locally bound names, extended on entry
 * to a comprehension or quantifier, so that a shadowing name is not taken for the outer one.
 */
#include "ir/binder/ast_equivalence.h"

#include <algorithm>
#include <bit>

#include "ir/binder/ast_analysis.h"
#include "ir/binder/function_names.h"

namespace kw::ir::binder {

using K = AstExpr::Kind;

namespace {

// Compares whole calls, arguments included. Letter case of the name is ignored, while DISTINCT and
// the star count: `COUNT(n.x)` equals `count(n.x)`, but `count(DISTINCT n.x)` does not. The size
// checks must come first, because both loops index `b` by the length of `a`.
bool same_call_head(const cypher::FunctionCall& a, const cypher::FunctionCall& b) {
  if (a.name.size() != b.name.size() || a.distinct != b.distinct || a.star != b.star ||
      a.args.size() != b.args.size()) {
    return false;
  }
  for (size_t i = 0; i < a.name.size(); ++i) {
    if (ascii_lower(a.name[i]) != ascii_lower(b.name[i])) return false;
  }
  for (size_t i = 0; i < a.args.size(); ++i) {
    if (!ast_subexpr_equivalent(*a.args[i], *b.args[i])) return false;
  }
  return true;
}

bool same_literal(const cypher::AstLiteral& a, const cypher::AstLiteral& b) {
  // The types must agree before the contents are read, so the integer 1 and the float 1.0 are
  // different literals, and the `std::get` calls on `b` can rely on the alternative found in `a`.
  if (a.value.index() != b.value.index()) return false;
  switch (a.kind()) {
    case cypher::AstLiteral::Kind::kInt:
      return std::get<int64_t>(a.value) == std::get<int64_t>(b.value);
    case cypher::AstLiteral::Kind::kFloat:
      // By bit pattern: 0.0 and -0.0 differ, a NaN equals only the identical NaN.
      return std::bit_cast<uint64_t>(std::get<double>(a.value)) ==
             std::bit_cast<uint64_t>(std::get<double>(b.value));
    case cypher::AstLiteral::Kind::kStr:
      return std::get<std::string>(a.value) == std::get<std::string>(b.value);
    case cypher::AstLiteral::Kind::kBool:
      return std::get<bool>(a.value) == std::get<bool>(b.value);
    // Two nulls are the same literal, since the question is how the text reads and not what a
    // query's `null = null` would give.
    case cypher::AstLiteral::Kind::kNull:
      return true;
  }
  return false;
}

// Takes the list by value, so the name joins a copy and the caller's scope stays as it was for the
// siblings visited next. A name already present is added again, which does not change a lookup.
std::vector<std::string> with_local(std::vector<std::string> locals, const std::string& name) {
  locals.push_back(name);
  return locals;
}

// The bindings to match, and whether a whole arithmetic, comparison or boolean operation may
// match too: once the projection has run, its column holds the value the operation computed.
struct RewriteTarget {
  // A reference, so a target must not outlive the caller's bindings; it is built as a temporary
  // for one walk.
  const std::vector<ProjectionBinding>& bindings;
  bool operators;
};

// `(a.x + 1)` counts as an operation too, as parentheses are looked through. IN, string operators,
// regex matches and IS NULL have kinds of their own and do not count.
bool is_operator(const AstExpr& e) {
  const AstExpr& inner = unparen(e);
  return inner.kind() == K::kBinaryOp || inner.kind() == K::kUnaryOp;
}

// A part that names a loop or pattern variable means something else on every element, so it
// never stands for a projected column, however it is spelled: `[n IN l | f(n.x)]` is not the
// column `f(n.x)` of an outer `n`.
bool mentions_local(const AstExpr& e, const std::vector<std::string>& locals) {
  if (locals.empty()) return false;
  // The names come without regard to scoping, which errs towards refusal: a part that rebinds a
  // local's name for itself is not matched as a whole, though its own parts are still tried.
  std::vector<std::string> mentioned;
  collect_mentioned_names(e, mentioned);
  return std::any_of(mentioned.begin(), mentioned.end(),
                     [&](const std::string& name) { return is_local(locals, name); });
}

void rewrite_in_place(AstExpr& e, const RewriteTarget& target,
                      const std::vector<std::string>& locals);

void rewrite_box(cypher::ExprBox& box, const RewriteTarget& target,
                 const std::vector<std::string>& locals) {
  rewrite_in_place(*box, target, locals);
}

void rewrite_in_place(AstExpr& e, const RewriteTarget& target,
                      const std::vector<std::string>& locals) {
  // Matching goes from the outside in, so the largest match wins: with `a AS q` and `a.x AS p`,
  // `a.x + 1` becomes `p + 1` and not `q.x + 1`. If several bindings match the same node, the
  // first in the list gives the name.
  if (!mentions_local(e, locals)) {
    for (const auto& b : target.bindings) {
      if (ast_expr_equivalent(b.expr, e) ||
          (target.operators && is_operator(e) && ast_subexpr_equivalent(b.expr, e))) {
        // The new reference takes over the source position of what it replaces. The walk stops at
        // it, so a name just put in is not matched again: with `a AS b` and `b AS a`, `a.x`
        // becomes `b.x` and is not turned back.
        const Span span = e.span();
        e = AstExpr(cypher::VarRef{b.name, span});
        return;
      }
    }
  }
  switch (e.kind()) {
    case K::kProperty:
      rewrite_box(e.as<cypher::PropertyAccess>()->object, target, locals);
      break;
    case K::kBinaryOp: {
      auto* b = e.as<cypher::BinaryOp>();
      rewrite_box(b->left, target, locals);
      rewrite_box(b->right, target, locals);
      break;
    }
    case K::kInList: {
      auto* b = e.as<cypher::InListExpr>();
      rewrite_box(b->expr, target, locals);
      rewrite_box(b->list, target, locals);
      break;
    }
    case K::kStringOp: {
      auto* b = e.as<cypher::StringOpExpr>();
      rewrite_box(b->expr, target, locals);
      rewrite_box(b->pattern, target, locals);
      break;
    }
    case K::kRegexMatch: {
      auto* b = e.as<cypher::RegexMatchExpr>();
      rewrite_box(b->expr, target, locals);
      rewrite_box(b->pattern, target, locals);
      break;
    }
    case K::kUnaryOp:
      rewrite_box(e.as<cypher::UnaryOp>()->expr, target, locals);
      break;
    case K::kIsNull:
      rewrite_box(e.as<cypher::IsNullExpr>()->expr, target, locals);
      break;
    case K::kParenthesized:
      rewrite_box(e.as<cypher::ParenthesizedExpr>()->inner, target, locals);
      break;
    case K::kFunctionCall:
      for (auto& a : e.as<cypher::FunctionCall>()->args) rewrite_box(a, target, locals);
      break;
    case K::kList:
      for (auto& a : e.as<cypher::ListLiteral>()->elements) rewrite_box(a, target, locals);
      break;
    case K::kMap:
      // Map keys are plain names and not expressions, so just the values are walked.
      for (auto& [key, value] : e.as<cypher::MapLiteral>()->entries) {
        rewrite_box(value, target, locals);
      }
      break;
    case K::kCase: {
      auto* c = e.as<cypher::CaseExpr>();
      if (c->subject) rewrite_box(*c->subject, target, locals);
      for (auto& w : c->when_clauses) {
        rewrite_box(w.condition, target, locals);
        rewrite_box(w.result, target, locals);
      }
      if (c->else_expr) rewrite_box(*c->else_expr, target, locals);
      break;
    }
    case K::kListComprehension: {
      auto* c = e.as<cypher::ListComprehension>();
      // The list is evaluated before the loop variable exists, so it is walked with the outer
      // locals. In `[n IN n.items | n.x]` the `n` of `n.items` is the outer one and may be
      // rewritten; the `n` of `n.x` may not.
      rewrite_box(c->list, target, locals);
      const auto inner = with_local(locals, c->var);
      if (c->filter) rewrite_box(*c->filter, target, inner);
      if (c->projection) rewrite_box(*c->projection, target, inner);
      break;
    }
    case K::kQuantifier: {
      auto* q = e.as<cypher::Quantifier>();
      rewrite_box(q->list, target, locals);
      // The predicate sees the loop variable, the list above does not, hence two different sets of
      // locals.
      rewrite_box(q->predicate, target, with_local(locals, q->var));
      break;
    }
    case K::kPatternComprehension: {
      auto* p = e.as<cypher::PatternComprehension>();
      // Each named element counts as local in the filter and projection, also one that refers to
      // an outer variable. The pattern is not rewritten itself, so it and the expressions beside
      // it go on using the same names.
      const auto inner = pattern_local_names(locals, p->pattern, p->var);
      if (p->filter) rewrite_box(*p->filter, target, inner);
      rewrite_box(p->projection, target, inner);
      break;
    }
    case K::kExistentialSubquery: {
      auto* s = e.as<cypher::ExistentialSubquery>();
      // A body that is a whole query is left as it is; of the simple form, the filter is walked.
      if (auto* simple = std::get_if<cypher::SimpleSubqueryBody>(&s->body)) {
        if (simple->filter) {
          rewrite_box(*simple->filter, target,
                      pattern_local_names(locals, simple->pattern, std::nullopt));
        }
      }
      break;
    }
    case K::kLabelPredicate: {
      auto* l = e.as<cypher::LabelPredicate>();
      if (!is_local(locals, l->var)) {
        // The predicate stores its variable as a string and not as a sub-expression, so a
        // reference is built for the comparison. With `a AS b`, `a:Person` becomes `b:Person`. A
        // binding of `a.x` cannot match, since the probe is a plain variable.
        const AstExpr probe(cypher::VarRef{l->var, l->span});
        for (const auto& b : target.bindings) {
          if (ast_expr_equivalent(b.expr, probe)) {
            l->var = b.name;
            break;
          }
        }
      }
      break;
    }
    case K::kLiteral:
    case K::kVar:
    case K::kParam:
    case K::kPatternPredicate:
      break;
  }
}

void inline_in_place(AstExpr& e, const std::vector<ReturnItem>& items,
                     const std::vector<std::string>& locals);

void inline_box(cypher::ExprBox& box, const std::vector<ReturnItem>& items,
                const std::vector<std::string>& locals) {
  inline_in_place(*box, items, locals);
}

void inline_in_place(AstExpr& e, const std::vector<ReturnItem>& items,
                     const std::vector<std::string>& locals) {
  switch (e.kind()) {
    case K::kVar: {
      const auto& name = e.as<cypher::VarRef>()->name;
      // A loop variable shadows an alias of the same name, so it stays a variable.
      if (is_local(locals, name)) return;
      for (const auto& item : items) {
        if (item.alias && *item.alias == name) {
          // `name` refers into the node replaced here, so it must not be read afterwards. The copy
          // goes in as a subtree and keeps its grouping without parentheses: with `a + b AS s`, `s
          // * 2` becomes the product of `a + b` and 2. It is not walked again, so `n.x AS n` ends
          // after one step.
          e = item.expr;
          return;
        }
      }
      return;
    }
    case K::kProperty:
      inline_box(e.as<cypher::PropertyAccess>()->object, items, locals);
      break;
    case K::kBinaryOp: {
      auto* b = e.as<cypher::BinaryOp>();
      inline_box(b->left, items, locals);
      inline_box(b->right, items, locals);
      break;
    }
    case K::kInList: {
      auto* b = e.as<cypher::InListExpr>();
      inline_box(b->expr, items, locals);
      inline_box(b->list, items, locals);
      break;
    }
    case K::kStringOp: {
      auto* b = e.as<cypher::StringOpExpr>();
      inline_box(b->expr, items, locals);
      inline_box(b->pattern, items, locals);
      break;
    }
    case K::kRegexMatch: {
      auto* b = e.as<cypher::RegexMatchExpr>();
      inline_box(b->expr, items, locals);
      inline_box(b->pattern, items, locals);
      break;
    }
    case K::kUnaryOp:
      inline_box(e.as<cypher::UnaryOp>()->expr, items, locals);
      break;
    case K::kIsNull:
      inline_box(e.as<cypher::IsNullExpr>()->expr, items, locals);
      break;
    case K::kParenthesized:
      inline_box(e.as<cypher::ParenthesizedExpr>()->inner, items, locals);
      break;
    case K::kFunctionCall:
      for (auto& a : e.as<cypher::FunctionCall>()->args) inline_box(a, items, locals);
      break;
    case K::kList:
      for (auto& a : e.as<cypher::ListLiteral>()->elements) inline_box(a, items, locals);
      break;
    case K::kMap:
      for (auto& [key, value] : e.as<cypher::MapLiteral>()->entries) {
        inline_box(value, items, locals);
      }
      break;
    case K::kCase: {
      auto* c = e.as<cypher::CaseExpr>();
      if (c->subject) inline_box(*c->subject, items, locals);
      for (auto& w : c->when_clauses) {
        inline_box(w.condition, items, locals);
        inline_box(w.result, items, locals);
      }
      if (c->else_expr) inline_box(*c->else_expr, items, locals);
      break;
    }
    case K::kListComprehension: {
      auto* c = e.as<cypher::ListComprehension>();
      inline_box(c->list, items, locals);
      const auto inner = with_local(locals, c->var);
      if (c->filter) inline_box(*c->filter, items, inner);
      if (c->projection) inline_box(*c->projection, items, inner);
      break;
    }
    case K::kQuantifier: {
      auto* q = e.as<cypher::Quantifier>();
      inline_box(q->list, items, locals);
      inline_box(q->predicate, items, with_local(locals, q->var));
      break;
    }
    default:
      break;
  }
}

}  // namespace

bool ast_expr_equivalent(const AstExpr& a_in, const AstExpr& b_in) {
  const AstExpr& a = unparen(a_in);
  const AstExpr& b = unparen(b_in);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::kProperty: {
      const auto* pa = a.as<cypher::PropertyAccess>();
      const auto* pb = b.as<cypher::PropertyAccess>();
      // The object is held to the same strict rule as the top, so `$p.x` matches no column here,
      // while `ast_subexpr_equivalent` accepts it.
      return pa->key == pb->key && ast_expr_equivalent(*pa->object, *pb->object);
    }
    case K::kVar:
      return a.as<cypher::VarRef>()->name == b.as<cypher::VarRef>()->name;
    case K::kFunctionCall:
      return same_call_head(*a.as<cypher::FunctionCall>(), *b.as<cypher::FunctionCall>());
    case K::kList: {
      const auto& ea = a.as<cypher::ListLiteral>()->elements;
      const auto& eb = b.as<cypher::ListLiteral>()->elements;
      if (ea.size() != eb.size()) return false;
      for (size_t i = 0; i < ea.size(); ++i) {
        if (!ast_subexpr_equivalent(*ea[i], *eb[i])) return false;
      }
      return true;
    }
    case K::kMap: {
      const auto& ma = a.as<cypher::MapLiteral>()->entries;
      const auto& mb = b.as<cypher::MapLiteral>()->entries;
      if (ma.size() != mb.size()) return false;
      // With equal sizes, finding each key of `ma` in `mb` shows that the key sets are the same,
      // so the written order does not matter: `{a: 1, b: 2}` equals `{b: 2, a: 1}`.
      for (const auto& [key, value] : ma) {
        const auto it = mb.find(key);
        if (it == mb.end() || !ast_subexpr_equivalent(*value, *it->second)) return false;
      }
      return true;
    }
    // Literals, parameters and operations end here, so a bare `1` does not stand for a column
    // projected from `1`.
    default:
      return false;
  }
}

bool ast_subexpr_equivalent(const AstExpr& a_in, const AstExpr& b_in) {
  const AstExpr& a = unparen(a_in);
  const AstExpr& b = unparen(b_in);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::kLiteral:
      return same_literal(*a.as<cypher::AstLiteral>(), *b.as<cypher::AstLiteral>());
    case K::kVar:
      return a.as<cypher::VarRef>()->name == b.as<cypher::VarRef>()->name;
    case K::kParam:
      return a.as<cypher::ParamRef>()->name == b.as<cypher::ParamRef>()->name;
    case K::kProperty: {
      const auto* pa = a.as<cypher::PropertyAccess>();
      const auto* pb = b.as<cypher::PropertyAccess>();
      return pa->key == pb->key && ast_subexpr_equivalent(*pa->object, *pb->object);
    }
    // Operands are compared side by side, with no reordering: `a.x + 1` and `1 + a.x` are unequal.
    // A false answer means that no match was found, not that the values must differ.
    case K::kBinaryOp: {
      const auto* x = a.as<cypher::BinaryOp>();
      const auto* y = b.as<cypher::BinaryOp>();
      return x->op == y->op && ast_subexpr_equivalent(*x->left, *y->left) &&
             ast_subexpr_equivalent(*x->right, *y->right);
    }
    case K::kUnaryOp: {
      const auto* x = a.as<cypher::UnaryOp>();
      const auto* y = b.as<cypher::UnaryOp>();
      return x->op == y->op && ast_subexpr_equivalent(*x->expr, *y->expr);
    }
    case K::kFunctionCall:
      return same_call_head(*a.as<cypher::FunctionCall>(), *b.as<cypher::FunctionCall>());
    default:
      return false;
  }
}

AstExpr rewrite_ast_expr_against_projection(const AstExpr& expr,
                                            const std::vector<ProjectionBinding>& bindings,
                                            const std::vector<std::string>& locals) {
  AstExpr out = expr;
  // Without whole operations, `a.x + 1` against `a.x AS k` and `a.x + 1 AS s` becomes `k + 1`,
  // because the sum is skipped and its operand matches.
  rewrite_in_place(out, RewriteTarget{bindings, false}, locals);
  return out;
}

AstExpr rewrite_against_projected_columns(const AstExpr& expr,
                                          const std::vector<ProjectionBinding>& bindings) {
  AstExpr out = expr;
  // Here the same `a.x + 1` becomes `s`, as the sum is tried before its operands. There is no
  // enclosing scope, so the locals start empty.
  rewrite_in_place(out, RewriteTarget{bindings, true}, {});
  return out;
}

AstExpr inline_projection_aliases(const AstExpr& expr, const std::vector<ReturnItem>& items,
                                  const std::vector<std::string>& locals) {
  AstExpr out = expr;
  inline_in_place(out, items, locals);
  return out;
}

std::vector<std::string> pattern_local_names(const std::vector<std::string>& locals,
                                             const cypher::PathPattern& pattern,
                                             const std::optional<std::string>& path_var) {
  // Unnamed elements are skipped, and a name used twice in the pattern is listed twice. Callers
  // use the list for membership tests, where repeats do no harm.
  std::vector<std::string> out = locals;
  for (const auto& el : pattern.elements) {
    if (const auto* n = std::get_if<cypher::NodePattern>(&el)) {
      if (n->var) out.push_back(*n->var);
    } else if (const auto* r = std::get_if<cypher::RelPattern>(&el)) {
      if (r->var) out.push_back(*r->var);
    }
  }
  if (path_var) out.push_back(*path_var);
  return out;
}

}  // namespace kw::ir::binder
