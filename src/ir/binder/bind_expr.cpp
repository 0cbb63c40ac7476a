// Expression binding: syntax-tree expressions become nodes of the plan's arena, children
// before parents. A violated rule records a diagnostic and puts a null literal in place.

#include <cmath>

#include "ir/binder/ast_analysis.h"
#include "ir/binder/ast_equivalence.h"
#include "ir/binder/binder.h"

namespace kw::ir::binder {

using K = AstExpr::Kind;

namespace {

std::string typed_uuid_message(std::string_view name) {
  return "typed UUID parameter `$" + std::string(name) +
         "` is only supported as a direct node_uuid or edge_uuid identity equality predicate";
}

BinaryOperator ir_binary(cypher::BinaryOperator op) {
  // The first fifteen IR operators have the syntax tree's names and order.
  return static_cast<BinaryOperator>(static_cast<uint8_t>(op));
}

// Converts by number, so both enums must keep the same enumerators in the same order; an
// enumerator inserted into just one of them would silently turn one quantifier into another.
QuantifierKind ir_quantifier(cypher::QuantifierKind kind) {
  return static_cast<QuantifierKind>(static_cast<uint8_t>(kind));
}

}  // namespace

// Returns the name of the first typed UUID parameter met in a depth-first walk, in the order the
// operands are written, or nothing. Both classes count, direct and nested. The unary operator case
// uses it to refuse an operand before binding it.
std::optional<std::string> Binder::find_typed_uuid_param(const AstExpr& expr) const {
  if (ctx->typed_uuid_params.empty()) return std::nullopt;
  std::optional<std::string> found;
  // A lambda cannot name itself, so the visitor is handed to itself as `self` for the recursion.
  const auto visit = [&](const AstExpr& e, const auto& self) -> void {
    // Once a name is found the remaining calls return at once, which keeps the first match instead
    // of the last.
    if (found) return;
    switch (e.kind()) {
      case K::kParam: {
        const auto& name = e.as<cypher::ParamRef>()->name;
        if (ctx->typed_uuid_params.contains(name)) found = name;
        return;
      }
      case K::kBinaryOp: {
        const auto* b = e.as<cypher::BinaryOp>();
        self(*b->left, self);
        self(*b->right, self);
        return;
      }
      case K::kInList: {
        const auto* b = e.as<cypher::InListExpr>();
        self(*b->expr, self);
        self(*b->list, self);
        return;
      }
      case K::kStringOp: {
        const auto* b = e.as<cypher::StringOpExpr>();
        self(*b->expr, self);
        self(*b->pattern, self);
        return;
      }
      case K::kRegexMatch: {
        const auto* b = e.as<cypher::RegexMatchExpr>();
        self(*b->expr, self);
        self(*b->pattern, self);
        return;
      }
      case K::kUnaryOp:
        self(*e.as<cypher::UnaryOp>()->expr, self);
        return;
      case K::kIsNull:
        self(*e.as<cypher::IsNullExpr>()->expr, self);
        return;
      case K::kParenthesized:
        self(*e.as<cypher::ParenthesizedExpr>()->inner, self);
        return;
      case K::kFunctionCall:
        for (const auto& a : e.as<cypher::FunctionCall>()->args) self(*a, self);
        return;
      case K::kList:
        for (const auto& a : e.as<cypher::ListLiteral>()->elements) self(*a, self);
        return;
      case K::kMap:
        for (const auto& [key, value] : e.as<cypher::MapLiteral>()->entries) self(*value, self);
        return;
      case K::kCase: {
        const auto* c = e.as<cypher::CaseExpr>();
        if (c->subject) self(**c->subject, self);
        for (const auto& w : c->when_clauses) {
          self(*w.condition, self);
          self(*w.result, self);
        }
        if (c->else_expr) self(**c->else_expr, self);
        return;
      }
      case K::kListComprehension: {
        const auto* c = e.as<cypher::ListComprehension>();
        self(*c->list, self);
        if (c->filter) self(**c->filter, self);
        if (c->projection) self(**c->projection, self);
        return;
      }
      case K::kQuantifier: {
        const auto* q = e.as<cypher::Quantifier>();
        self(*q->list, self);
        self(*q->predicate, self);
        return;
      }
      case K::kPatternComprehension: {
        const auto* p = e.as<cypher::PatternComprehension>();
        if (p->filter) self(**p->filter, self);
        self(*p->projection, self);
        return;
      }
      // Other kinds, a property access among them, end the walk. A parameter below one is not
      // reported from here but by the kParam case, if binding the operand reaches it.
      default:
        return;
    }
  };
  visit(expr, visit);
  return found;
}

// Recognizes the one form in which a typed UUID parameter is allowed: `n.node_uuid = $id` with n a
// node, or `r.edge_uuid = $id` with r a relationship. It looks only for the property on `left` and
// the parameter on `right`, so the caller asks twice with the sides swapped. It records no
// diagnostic; nothing returned just means the operand gets bound as usual.
std::optional<std::string> Binder::typed_uuid_identity_param(const AstExpr& left,
                                                             const AstExpr& right) const {
  const auto* param = unparen(right).as<cypher::ParamRef>();
  if (param == nullptr) return std::nullopt;
  const auto cls = ctx->typed_uuid_params.find(param->name);
  // A list or map that holds a UUID is refused even beside an identity field, since the equality
  // needs the UUID itself.
  if (cls == ctx->typed_uuid_params.end() || cls->second != TypedParameterClass::kDirect) {
    return std::nullopt;
  }
  const auto* access = unparen(left).as<cypher::PropertyAccess>();
  if (access == nullptr) return std::nullopt;
  const auto* var = unparen(*access->object).as<cypher::VarRef>();
  if (var == nullptr) return std::nullopt;
  const auto id = name_id(var->name);
  if (!id) return std::nullopt;
  // Only the `kinds` entry counts here. An id known solely through its label or type entry gets
  // nothing, and its parameter then takes the ordinary path that reports it.
  const auto kind = kinds.find(*id);
  if (kind == kinds.end()) return std::nullopt;
  if ((access->key == "node_uuid" && kind->second == BindingKind::kNode) ||
      (access->key == "edge_uuid" && kind->second == BindingKind::kRelationship)) {
    return param->name;
  }
  return std::nullopt;
}

// The subject and conditions bind as plain expressions; each result (the ELSE one too) as
// `bind_result` binds it, in the order they are written.
ExprId Binder::bind_case(const cypher::CaseExpr& c,
                         const std::function<ExprId(const AstExpr&)>& bind_result) {
  // The subject is bound once and its id shared by all the arms, so its expression is not repeated
  // in the arena.
  std::optional<ExprId> subject;
  if (c.subject) subject = bind_expr(**c.subject);
  std::vector<CaseArm> arms;
  for (const auto& w : c.when_clauses) {
    ExprId when = bind_expr(*w.condition);
    // A CASE with a subject becomes one with plain conditions: `CASE x WHEN 1 THEN 'a' END` is
    // stored as an arm whose condition is `x = 1`. Without a subject the condition is used as it
    // stands.
    if (subject) when = push(IrExpr::BinaryOp{BinaryOperator::kEq, *subject, when});
    arms.push_back(CaseArm{when, bind_result(*w.result)});
  }
  std::optional<ExprId> else_expr;
  if (c.else_expr) else_expr = bind_result(**c.else_expr);
  // The subject field stays empty because the equalities above already contain it; filling it as
  // well would compare the subject with a boolean.
  return push(IrExpr::Case{std::nullopt, std::move(arms), else_expr});
}

// The entry point for binding a nested expression, and the place where nodes get their source
// text. For `(a.x)` the inner call has already set the span of `a.x` on the id, and the outer
// call, which gets the same id back, leaves it alone.
ExprId Binder::bind_expr(const AstExpr& expr) {
  const ExprId id = bind_expr_node(expr);
  // Lowering errors point back at the text of the innermost expression they meet.
  plan.exprs.set_span_if_unset(id, expr.span());
  return id;
}

// Dispatches on the syntax kind and returns an id in every case, also after an error, so the
// caller can finish its own node and later mistakes in the statement are reported too. The
// recorded diagnostic, not the returned id, tells that binding failed.
ExprId Binder::bind_expr_node(const AstExpr& expr) {
  switch (expr.kind()) {
    case K::kLiteral: {
      const auto* lit = expr.as<cypher::AstLiteral>();
      switch (lit->kind()) {
        case cypher::AstLiteral::Kind::kInt:
          return push(IrExpr::Literal{LiteralValue::Int{std::get<int64_t>(lit->value)}});
        case cypher::AstLiteral::Kind::kFloat: {
          const double v = std::get<double>(lit->value);
          // Infinity and NaN are reported, yet the literal is still pushed so that the surrounding
          // expression has an operand.
          if (!std::isfinite(v)) {
            error("float literal is outside the supported f64 range", lit->span,
                  DiagnosticKind::kSemanticError);
          }
          return push(IrExpr::Literal{LiteralValue::Float{v}});
        }
        case cypher::AstLiteral::Kind::kStr:
          return push(IrExpr::Literal{LiteralValue::Str{std::get<std::string>(lit->value)}});
        case cypher::AstLiteral::Kind::kBool:
          return push(IrExpr::Literal{LiteralValue::Bool{std::get<bool>(lit->value)}});
        case cypher::AstLiteral::Kind::kNull:
          return null_literal();
      }
      return null_literal();
    }
    case K::kVar: {
      const auto* v = expr.as<cypher::VarRef>();
      // Names in scope are tried before path variables, so a name found in both places is read as
      // the ordinary variable. The IS NULL case below keeps the same order.
      if (const auto id = name_id(v->name)) {
        // A relationship written with hop bounds of one is a list of one relationship wherever
        // an expression reads it, as a longer variable-length one is.
        if (list_rels.contains(*id)) {
          // The list is built from the relationship and its type: for a recorded type KNOWS the
          // call is `_rel_struct_list(r, 'KNOWS')`, and an entry without a type passes null
          // instead. An id with no type entry at all falls through to the plain reference.
          if (const auto type = relationship_types.find(*id); type != relationship_types.end()) {
            const ExprId ref = push(IrExpr::VarRef{*id});
            const ExprId lit = type->second
                                   ? push(IrExpr::Literal{LiteralValue::Str{*type->second}})
                                   : null_literal();
            return push(IrExpr::FunctionCall{"_rel_struct_list", {ref, lit}});
          }
        }
        return push(IrExpr::VarRef{*id});
      }
      if (const auto it = path_variables.find(v->name); it != path_variables.end()) {
        // Copied out of the map because the call below receives the whole binder; the copy stays
        // valid whatever happens to `path_variables` meanwhile.
        const PathBinding path = it->second;
        return path.path_value_expr(*this);
      }
      unbound_variable_error(v->name, v->span);
      return null_literal();
    }
    case K::kProperty: {
      const auto* p = expr.as<cypher::PropertyAccess>();
      const auto* object_var = p->object->as<cypher::VarRef>();
      // Checked before the object is bound, since binding it would build the complete path value
      // just to refuse the access.
      if (object_var != nullptr && path_variables.contains(object_var->name)) {
        error("property access is not valid on a path value", p->span,
              DiagnosticKind::kSemanticError);
        return null_literal();
      }
      if (p->key == "node_uuid" || p->key == "edge_uuid") {
        const BindingKind required =
            p->key == "node_uuid" ? BindingKind::kNode : BindingKind::kRelationship;
        // Stays false unless the object is a variable in scope of the required sort, so
        // `coalesce(a, b).node_uuid` is refused while `a.node_uuid` passes for a node a.
        bool valid = false;
        if (object_var != nullptr) {
          if (const auto id = name_id(object_var->name)) {
            // A graph variable a WITH forwards has a fresh id without a kind; it stays a node or
            // relationship variable through its label or type entry.
            if (const auto k = kinds.find(*id); k != kinds.end()) {
              valid = k->second == required;
            } else {
              valid = required == BindingKind::kNode ? node_labels.contains(*id)
                                                     : is_relationship_id(*id);
            }
          }
        }
        if (!valid) {
          error("structural identity field `" + p->key + "` is valid only on " +
                    std::string(binding_kind_text(required)),
                p->span, DiagnosticKind::kSemanticError);
          return null_literal();
        }
      }
      // Keeps its default value when the object is not a variable in scope; the property is then
      // resolved without an owner taken from a variable.
      EntityType owner;
      if (object_var != nullptr) {
        if (const auto id = name_id(object_var->name)) owner = entity_type_of(*id);
      }
      // A CASE or coalesce of entities gives the entity, whose properties it reads.
      const AstExpr& object = unparen(*p->object);
      std::optional<ExprId> entity;
      if (built_entity(object)) entity = bind_structured_value(object, p->span, true);
      // When no entity value was built, the object binds as an ordinary expression, which also
      // covers property access on maps and on other computed values.
      const ExprId base = entity ? *entity : bind_expr(*p->object);
      const PropId prop = resolve_property(p->key, p->span, owner);
      return push(IrExpr::PropertyAccess{base, prop});
    }
    case K::kBinaryOp: {
      const auto* b = expr.as<cypher::BinaryOp>();
      if (b->op != cypher::BinaryOperator::kEq) {
        // A list an entity is added to holds the entity whole: one chosen by coalesce or CASE
        // (or a relationship's end) is bound as its value, as a bare variable is lowered to it.
        const auto operand = [&](const AstExpr& e) {
          const AstExpr& bare = unparen(e);
          // Only `+` needs this, as it can append to a list. In `[a] + coalesce(b, c)` the list
          // literal goes straight to bind_expr and the coalesce is tried as an entity value first;
          // an operand that gives no such value falls back to bind_expr.
          if (b->op == cypher::BinaryOperator::kAdd && bare.as<cypher::VarRef>() == nullptr &&
              bare.as<cypher::ListLiteral>() == nullptr) {
            if (const auto value = bind_structured_value(bare, b->span, true)) return *value;
          }
          return bind_expr(e);
        };
        const ExprId left = operand(*b->left);
        const ExprId right = operand(*b->right);
        return push(IrExpr::BinaryOp{ir_binary(b->op), left, right});
      }
      // Equality is tested in both directions: `n.node_uuid = $id` fills `right_param` and `$id =
      // n.node_uuid` fills `left_param`. With neither set, both sides bind normally.
      const auto right_param = typed_uuid_identity_param(*b->left, *b->right);
      const auto left_param = typed_uuid_identity_param(*b->right, *b->left);
      const auto side = [&](const AstExpr& operand, const std::optional<std::string>& allowed) {
        if (allowed) {
          if (const auto* p = unparen(operand).as<cypher::ParamRef>(); p && p->name == *allowed) {
            // Pushed directly instead of through bind_expr, whose kParam case would report every
            // typed UUID parameter, including this permitted one.
            return push(IrExpr::Parameter{p->name});
          }
        }
        return bind_expr(operand);
      };
      const ExprId left = side(*b->left, left_param);
      const ExprId right = side(*b->right, right_param);
      return push(IrExpr::BinaryOp{BinaryOperator::kEq, left, right});
    }
    case K::kUnaryOp: {
      const auto* u = expr.as<cypher::UnaryOp>();
      // Searched before the operand is bound, because an equality inside it could accept the
      // parameter. `NOT n.node_uuid = $id` is therefore refused even though the equality alone
      // would bind, and the diagnostic carries the span of the whole unary expression.
      if (const auto name = find_typed_uuid_param(*u->expr)) {
        error(typed_uuid_message(*name), u->span, DiagnosticKind::kSemanticError);
      }
      const ExprId operand = bind_expr(*u->expr);
      return push(IrExpr::UnaryOp{
          u->op == cypher::UnaryOperator::kNot ? UnaryOperator::kNot : UnaryOperator::kNeg,
          operand});
    }
    case K::kFunctionCall:
      return bind_function_call(*expr.as<cypher::FunctionCall>());
    case K::kList: {
      std::vector<ExprId> items;
      for (const auto& e : expr.as<cypher::ListLiteral>()->elements) items.push_back(bind_expr(*e));
      return push(IrExpr::ListLiteral{std::move(items)});
    }
    case K::kMap: {
      // The tree's map iterates its keys in byte order, the order the IR wants.
      std::vector<std::pair<std::string, ExprId>> entries;
      for (const auto& [key, value] : expr.as<cypher::MapLiteral>()->entries) {
        entries.emplace_back(key, bind_expr(*value));
      }
      return push(IrExpr::MapLiteral{std::move(entries)});
    }
    case K::kParam: {
      const auto* p = expr.as<cypher::ParamRef>();
      // A typed UUID parameter that gets here was not taken by the equality case, so its use is an
      // error. The node is pushed all the same to keep the tree complete.
      if (ctx->typed_uuid_params.contains(p->name)) {
        error(typed_uuid_message(p->name), p->span, DiagnosticKind::kSemanticError);
      }
      return push(IrExpr::Parameter{p->name});
    }
    case K::kCase:
      return bind_case(*expr.as<cypher::CaseExpr>(),
                       [&](const AstExpr& result) { return bind_expr(result); });
    case K::kListComprehension:
      return bind_list_comprehension(*expr.as<cypher::ListComprehension>());
    case K::kQuantifier: {
      const auto* q = expr.as<cypher::Quantifier>();
      // Bound before the loop variable enters scope: in `any(x IN x WHERE x > 1)` the list is the
      // outer x and the predicate reads the element.
      const ExprId list = bind_expr(*q->list);
      const auto saved = name_id(q->var);
      const VarId loop = fresh_var();
      names[q->var] = loop;
      const ExprId predicate = bind_expr(*q->predicate);
      // Puts back the outer meaning of the name. If x was id 3 and the loop took id 7, x is 3
      // again afterwards; if x was unbound it must be removed, or later expressions could read the
      // loop variable.
      if (saved) {
        names[q->var] = *saved;
      } else {
        names.erase(q->var);
      }
      return push(IrExpr::Quantifier{ir_quantifier(q->kind), loop, list, predicate});
    }
    case K::kPatternComprehension:
      return bind_pattern_comprehension(*expr.as<cypher::PatternComprehension>());
    case K::kPatternPredicate:
      error("pattern predicates are invalid outside WHERE",
            expr.as<cypher::PatternPredicate>()->span, DiagnosticKind::kSemanticError);
      return null_literal();
    case K::kExistentialSubquery:
      error("existential subqueries are currently valid only as WHERE predicates",
            expr.as<cypher::ExistentialSubquery>()->span, DiagnosticKind::kSemanticError);
      return null_literal();
    case K::kLabelPredicate:
      return bind_label_predicate(*expr.as<cypher::LabelPredicate>());
    case K::kIsNull: {
      const auto* n = expr.as<cypher::IsNullExpr>();
      // A path is present exactly where the part that decides it is: testing that part alone
      // spares building the path, which would name every node and relationship of it (and make
      // an OPTIONAL MATCH whose WHERE tests it scan each of them).
      std::optional<ExprId> presence;
      // Only a name that is not an ordinary variable is looked up as a path, since a variable in
      // scope hides the path. Everything else is bound in full and then tested.
      const auto* v = unparen(*n->expr).as<cypher::VarRef>();
      if (v != nullptr && !name_id(v->name)) {
        if (const auto it = path_variables.find(v->name); it != path_variables.end()) {
          presence = push(IrExpr::VarRef{it->second.presence_var()});
        }
      }
      const ExprId operand = presence ? *presence : bind_expr(*n->expr);
      return push(IrExpr::UnaryOp{n->negated ? UnaryOperator::kIsNotNull : UnaryOperator::kIsNull,
                                  operand});
    }
    case K::kInList: {
      const auto* i = expr.as<cypher::InListExpr>();
      const ExprId element = bind_expr(*i->expr);
      const ExprId list = bind_expr(*i->list);
      const ExprId in = push(IrExpr::BinaryOp{BinaryOperator::kIn, element, list});
      // The IR gets no negated membership operator here: `x NOT IN [1, 2]` becomes NOT around `x
      // IN [1, 2]`.
      if (!i->negated) return in;
      return push(IrExpr::UnaryOp{UnaryOperator::kNot, in});
    }
    case K::kStringOp: {
      const auto* s = expr.as<cypher::StringOpExpr>();
      const ExprId text = bind_expr(*s->expr);
      const ExprId pattern = bind_expr(*s->pattern);
      // STARTS WITH is the value left when neither test below matches, so a further string
      // operator would need its own line here.
      BinaryOperator op = BinaryOperator::kStartsWith;
      if (s->op == cypher::StringOperator::kEndsWith) op = BinaryOperator::kEndsWith;
      if (s->op == cypher::StringOperator::kContains) op = BinaryOperator::kContains;
      return push(IrExpr::BinaryOp{op, text, pattern});
    }
    case K::kRegexMatch: {
      const auto* r = expr.as<cypher::RegexMatchExpr>();
      const ExprId text = bind_expr(*r->expr);
      const ExprId pattern = bind_expr(*r->pattern);
      return push(IrExpr::BinaryOp{BinaryOperator::kRegexMatch, text, pattern});
    }
    case K::kParenthesized:
      // Parentheses leave no node behind; the id is that of the inner expression.
      return bind_expr(*expr.as<cypher::ParenthesizedExpr>()->inner);
  }
  return null_literal();
}

// Turns `x:A` used as an expression into a label test for a node or a type test for a
// relationship. The variable must be in scope and its sort known; otherwise a diagnostic is
// recorded and null returned.
ExprId Binder::bind_label_predicate(const cypher::LabelPredicate& pred) {
  const auto id = name_id(pred.var);
  if (!id) {
    unbound_variable_error(pred.var, pred.span);
    return null_literal();
  }
  std::optional<BindingKind> kind;
  // The recorded kind decides first. The label and type entries serve ids without one, such as a
  // graph variable forwarded by WITH.
  if (const auto k = kinds.find(*id); k != kinds.end()) {
    kind = k->second;
  } else if (node_labels.contains(*id)) {
    kind = BindingKind::kNode;
  } else if (is_relationship_id(*id)) {
    kind = BindingKind::kRelationship;
  }
  if (kind == BindingKind::kNode) return extra_label_predicate(*id, pred.labels, pred.span);
  if (kind == BindingKind::kRelationship) return rel_type_predicate(*id, pred.labels, pred.span);
  std::string joined;
  // Rebuilds the text as written for the message, so labels A and B on x read `x:A:B`.
  for (const auto& l : pred.labels) joined += ":" + l;
  error("`" + pred.var + joined + "` requires a node or relationship variable", pred.span,
        DiagnosticKind::kSemanticError);
  return null_literal();
}

ExprId Binder::bind_list_comprehension(const cypher::ListComprehension& comp) {
  // Covers only the filter and the projection, which run per element; the list expression is not
  // tested here. Binding goes on after the error.
  if ((comp.filter && contains_aggregate(**comp.filter)) ||
      (comp.projection && contains_aggregate(**comp.projection))) {
    error("an aggregate function may not be used inside a list comprehension filter or projection",
          comp.span, DiagnosticKind::kSemanticError);
  }
  // Bound while the name still has its outer meaning and before the pending list is swapped, so a
  // pattern comprehension inside the list expression itself is collected for the enclosing scope,
  // not for this loop.
  const ExprId list = bind_expr(*comp.list);
  const bool nested = (comp.filter && contains_pattern_comprehension(**comp.filter)) ||
                      (comp.projection && contains_pattern_comprehension(**comp.projection));
  const auto saved_name = name_id(comp.var);
  const VarId loop = fresh_var();
  names[comp.var] = loop;
  std::optional<std::vector<std::pair<GraphPlan, VarId>>> saved_pending;
  // A pattern comprehension in the filter or projection has to run once per element, so its plan
  // is collected apart from the enclosing ones. The loop variable is registered as a node without
  // a known label for that time, so that a pattern such as `(x)-->(b)` can start from it.
  if (nested) {
    node_labels[loop] = std::nullopt;
    kinds[loop] = BindingKind::kNode;
    saved_pending = std::move(pending_comprehensions);
    // Replaces whatever the move left behind with an empty list; the optional must hold a value,
    // as it is dereferenced after the body is bound.
    pending_comprehensions.emplace();
  }
  std::optional<ExprId> filter;
  std::optional<ExprId> projection;
  if (comp.filter) filter = bind_expr(**comp.filter);
  if (comp.projection) projection = bind_expr(**comp.projection);
  std::vector<std::pair<GraphPlan, VarId>> collected;
  if (nested) {
    // The inner plans must be taken out before the saved list is put back, or the assignment would
    // overwrite them. The node entries go as well, as they hold only inside this comprehension.
    collected = std::move(*pending_comprehensions);
    pending_comprehensions = std::move(saved_pending);
    node_labels.erase(loop);
    kinds.erase(loop);
  }
  if (saved_name) {
    names[comp.var] = *saved_name;
  } else {
    names.erase(comp.var);
  }
  // Without a nested pattern the comprehension stays a plain expression. Otherwise it becomes an
  // operator of the plan.
  if (!nested) return push(IrExpr::ListComprehension{loop, list, filter, projection});

  // The operator computes the list into a fresh variable and the expression becomes a reference to
  // it. For `[x IN list | [(x)-->(b) | b.name]]` the inner pattern is the child plan,
  // `pattern_output` is the variable with its result, and `projection` is the bound expression
  // evaluated per element.
  const VarId result = fresh_var();
  GraphOp::ListElementPatternComprehension op;
  op.list_expr = list;
  op.loop_var = loop;
  op.filter = filter;
  op.projection = projection;
  op.output = result;
  // Anything but one collected plan is an error, none included. An empty plan and the loop
  // variable then fill the fields, so the operator still has a child and an output.
  if (collected.size() == 1) {
    op.child = Box<GraphPlan>(std::move(collected[0].first));
    op.pattern_output = collected[0].second;
  } else {
    error("a list comprehension currently supports exactly one nested pattern comprehension, "
          "found " + std::to_string(collected.size()),
          comp.span, DiagnosticKind::kSemanticError);
    op.child = Box<GraphPlan>(new_plan(OntologyMode::kExploratory));
    op.pattern_output = loop;
  }
  push_op(std::move(op));
  return push(IrExpr::VarRef{result});
}

// Tells whether every sort key can be computed from the projected columns alone. No items, or keys
// without references such as a constant, give true.
bool Binder::sort_keys_within_projection(const std::vector<ProjectionBinding>& bindings,
                                         const std::set<std::string, std::less<>>& projected,
                                         const std::vector<SortItem>& items) const {
  for (const auto& item : items) {
    // Rewritten first, so that a key equal to a projected expression counts as its column: with
    // `n.age AS age` projected, sorting by `n.age` can refer to `age` even though n is not
    // projected.
    const AstExpr rewritten = rewrite_ast_expr_against_projection(item.expr, bindings, {});
    std::vector<AstExpr> refs;
    collect_free_references(rewritten, {}, refs);
    for (const auto& ref : refs) {
      const auto root = property_root_variable_name(ref);
      // A reference is judged by its root variable, so `n.age` needs n among the projected names.
      // One without such a root is refused too, and a single failure decides for the whole list.
      if (!root || !projected.contains(*root)) return false;
    }
  }
  return true;
}

}  // namespace kw::ir::binder
