/*
 * Answers structural questions about parsed Cypher expressions for the binder: which aggregates,
 * names, subqueries and pattern predicates they hold, and how their AND and OR trees split. Most
 * searches run through any_node, which recurses over for_each_child under a WalkScope that says
 * which nested forms to enter. Collectors append to the caller's vector and leave its earlier
 * entries in place. The splitters return pointers into the tree they were given, so that tree must
 * outlive the results. A few helpers at the end deal with procedure arguments, relationship types
 * and plan variables.
 */
#include "ir/binder/ast_analysis.h"

#include <algorithm>

#include "ir/binder/ast_equivalence.h"
#include "ir/binder/function_names.h"

namespace kw::ir::binder {

using cypher::AstExpr;
using K = AstExpr::Kind;

namespace {

// Which of the forms that bind or hide names a walk enters.
struct WalkScope {
  // A false flag stops the descent below such a node; the node itself is still visited and tested.
  bool property = true;
  bool comprehensions = true;  // list comprehensions and quantifiers
  bool pattern_comprehension = true;
  bool simple_exists = true;
};

// Calls f on direct children only; recursion is up to the callback. Patterns are not children, so
// property maps written inside them are not reached, and neither is the body of an EXISTS that is
// not a simple one. A new expression kind needs a case here, or the searches will not see below
// it.
template <typename F>
void for_each_child(const AstExpr& e, const WalkScope& scope, F&& f) {
  switch (e.kind()) {
    case K::kProperty:
      if (scope.property) f(*e.as<cypher::PropertyAccess>()->object);
      break;
    case K::kBinaryOp: {
      const auto* b = e.as<cypher::BinaryOp>();
      f(*b->left);
      f(*b->right);
      break;
    }
    case K::kUnaryOp:
      f(*e.as<cypher::UnaryOp>()->expr);
      break;
    case K::kFunctionCall:
      for (const auto& a : e.as<cypher::FunctionCall>()->args) f(*a);
      break;
    case K::kList:
      for (const auto& a : e.as<cypher::ListLiteral>()->elements) f(*a);
      break;
    case K::kMap:
      for (const auto& [key, value] : e.as<cypher::MapLiteral>()->entries) f(*value);
      break;
    case K::kCase: {
      const auto* c = e.as<cypher::CaseExpr>();
      if (c->subject) f(**c->subject);
      for (const auto& w : c->when_clauses) {
        f(*w.condition);
        f(*w.result);
      }
      if (c->else_expr) f(**c->else_expr);
      break;
    }
    case K::kListComprehension:
      if (scope.comprehensions) {
        const auto* c = e.as<cypher::ListComprehension>();
        f(*c->list);
        if (c->filter) f(**c->filter);
        if (c->projection) f(**c->projection);
      }
      break;
    case K::kQuantifier:
      if (scope.comprehensions) {
        const auto* q = e.as<cypher::Quantifier>();
        f(*q->list);
        f(*q->predicate);
      }
      break;
    case K::kPatternComprehension:
      if (scope.pattern_comprehension) {
        const auto* p = e.as<cypher::PatternComprehension>();
        if (p->filter) f(**p->filter);
        f(*p->projection);
      }
      break;
    case K::kExistentialSubquery:
      if (scope.simple_exists) {
        const auto* s = e.as<cypher::ExistentialSubquery>();
        if (const auto* simple = std::get_if<cypher::SimpleSubqueryBody>(&s->body)) {
          if (simple->filter) f(**simple->filter);
        }
      }
      break;
    case K::kIsNull:
      f(*e.as<cypher::IsNullExpr>()->expr);
      break;
    case K::kInList: {
      const auto* i = e.as<cypher::InListExpr>();
      f(*i->expr);
      f(*i->list);
      break;
    }
    case K::kStringOp: {
      const auto* s = e.as<cypher::StringOpExpr>();
      f(*s->expr);
      f(*s->pattern);
      break;
    }
    case K::kRegexMatch: {
      const auto* r = e.as<cypher::RegexMatchExpr>();
      f(*r->expr);
      f(*r->pattern);
      break;
    }
    case K::kParenthesized:
      f(*e.as<cypher::ParenthesizedExpr>()->inner);
      break;
    case K::kLiteral:
    case K::kVar:
    case K::kParam:
    case K::kPatternPredicate:
    case K::kLabelPredicate:
      break;
  }
}

template <typename Hit>
bool any_node(const AstExpr& e, const WalkScope& scope, Hit&& hit) {
  if (hit(e)) return true;
  bool found = false;
  for_each_child(e, scope, [&](const AstExpr& child) {
    // for_each_child cannot be stopped early, so after a hit the remaining siblings are passed
    // over without being searched.
    if (!found && any_node(child, scope, hit)) found = true;
  });
  return found;
}

// inside turns true below an aggregate and stays true further down, whatever lies between. sum(1 +
// count(x)) is nested; sum(x) + count(y) is not, because the two calls are siblings.
bool contains_nested_aggregate_in(const AstExpr& e, bool inside) {
  const bool is_agg = agg_func_of(e).has_value();
  if (is_agg && inside) return true;
  bool found = false;
  for_each_child(e, WalkScope{}, [&](const AstExpr& child) {
    if (!found && contains_nested_aggregate_in(child, inside || is_agg)) found = true;
  });
  return found;
}

// Takes the variables of nodes and relationships, not the one naming the whole path.
void add_pattern_names(std::vector<std::string>& locals, const cypher::PathPattern& pattern) {
  for (const auto& el : pattern.elements) {
    if (const auto* n = std::get_if<cypher::NodePattern>(&el)) {
      if (n->var) locals.push_back(*n->var);
    } else if (const auto* r = std::get_if<cypher::RelPattern>(&el)) {
      if (r->var) locals.push_back(*r->var);
    }
  }
}

// Flattens nested ORs from left to right, through parentheses: a OR (b OR c) gives a, b, c. An
// expression without OR gives itself as the single branch. The result is true in all cases, and
// the callers ignore it.
bool split_disjunction_into(const AstExpr& expr, std::vector<const AstExpr*>& branches) {
  const AstExpr& e = unparen(expr);
  if (const auto* b = e.as<cypher::BinaryOp>(); b && b->op == cypher::BinaryOperator::kOr) {
    split_disjunction_into(*b->left, branches);
    split_disjunction_into(*b->right, branches);
    return true;
  }
  branches.push_back(&e);
  return true;
}

}  // namespace

bool is_local(const std::vector<std::string>& locals, std::string_view name) {
  return std::find(locals.begin(), locals.end(), name) != locals.end();
}

const AstExpr& unparen(const AstExpr& expr) {
  const AstExpr* e = &expr;
  while (const auto* p = e->as<cypher::ParenthesizedExpr>()) e = p->inner.get();
  return *e;
}

// Does not look through parentheses, so (n) gives nullptr; call unparen first where that matters.
// The pointer belongs to the AST node.
const std::string* bare_var_name(const AstExpr& expr) {
  if (const auto* v = expr.as<cypher::VarRef>()) return &v->name;
  return nullptr;
}

std::optional<AggFunc> agg_func_of_call(const cypher::FunctionCall& call) {
  // A qualified name such as x.count is not an aggregate, even if its last part matches.
  if (call.name.size() != 1) return std::nullopt;
  const std::string n = ascii_lower(call.name[0]);
  if (n == "count") return AggFunc::kCount;
  if (n == "sum") return AggFunc::kSum;
  if (n == "avg") return AggFunc::kAvg;
  if (n == "min") return AggFunc::kMin;
  if (n == "max") return AggFunc::kMax;
  if (n == "collect") return AggFunc::kCollect;
  if (n == "percentiledisc") return AggFunc::kPercentileDisc;
  if (n == "percentilecont") return AggFunc::kPercentileCont;
  return std::nullopt;
}

std::optional<AggFunc> agg_func_of(const AstExpr& expr) {
  const auto* call = expr.as<cypher::FunctionCall>();
  if (call == nullptr) return std::nullopt;
  return agg_func_of_call(*call);
}

bool contains_aggregate(const AstExpr& expr) {
  return any_node(expr, WalkScope{}, [](const AstExpr& e) { return agg_func_of(e).has_value(); });
}

// Keeps one copy of equivalent calls, so count(a) + sum(b) + count(a) adds two entries. The
// arguments of an aggregate are not searched.
void collect_aggregate_calls(const AstExpr& expr, std::vector<AstExpr>& out) {
  if (agg_func_of(expr)) {
    for (const auto& seen : out) {
      if (ast_subexpr_equivalent(seen, expr)) return;
    }
    out.push_back(expr);
    return;
  }
  // Narrower than the walk of contains_aggregate: an aggregate inside a comprehension, quantifier
  // or EXISTS makes that function return true but is not collected here.
  const WalkScope scope{true, false, false, false};
  for_each_child(expr, scope, [&](const AstExpr& child) { collect_aggregate_calls(child, out); });
}

bool contains_nested_aggregate(const AstExpr& expr) {
  return contains_nested_aggregate_in(expr, false);
}

// Stays out of comprehensions, quantifiers and EXISTS filters, so [x IN xs | rand()] gives false.
bool contains_rand_call(const AstExpr& expr) {
  return any_node(expr, WalkScope{true, false, false, false}, [](const AstExpr& e) {
    const auto* c = e.as<cypher::FunctionCall>();
    return c != nullptr && c->name.size() == 1 && ascii_lower(c->name[0]) == "rand";
  });
}

// Does not look below a property access or into an EXISTS filter. split_pattern_predicate_branches
// depends on this choice when it sorts conjuncts.
bool contains_pattern_predicate(const AstExpr& expr) {
  return any_node(expr, WalkScope{false, true, true, false},
                  [](const AstExpr& e) { return e.kind() == K::kPatternPredicate; });
}

bool contains_pattern_comprehension(const AstExpr& expr) {
  return any_node(expr, WalkScope{true, true, true, false},
                  [](const AstExpr& e) { return e.kind() == K::kPatternComprehension; });
}

namespace {

// Declared ahead because the two collectors call each other: patterns hold property expressions,
// and expressions hold patterns.
void collect_pattern_names(const cypher::PathPattern& pattern, std::vector<std::string>& out);

// Every name written in the expression, patterns and loop variables included.
void collect_names_into(const AstExpr& expr, std::vector<std::string>& out) {
  switch (expr.kind()) {
    case K::kVar:
      out.push_back(expr.as<cypher::VarRef>()->name);
      return;
    case K::kLabelPredicate:
      out.push_back(expr.as<cypher::LabelPredicate>()->var);
      return;
    case K::kPatternPredicate:
      collect_pattern_names(expr.as<cypher::PatternPredicate>()->pattern, out);
      return;
    case K::kPatternComprehension:
      collect_pattern_names(expr.as<cypher::PatternComprehension>()->pattern, out);
      break;
    case K::kExistentialSubquery: {
      const auto& body = expr.as<cypher::ExistentialSubquery>()->body;
      if (const auto* simple = std::get_if<cypher::SimpleSubqueryBody>(&body)) {
        collect_pattern_names(simple->pattern, out);
      }
      break;
    }
    case K::kListComprehension:
      out.push_back(expr.as<cypher::ListComprehension>()->var);
      break;
    case K::kQuantifier:
      out.push_back(expr.as<cypher::Quantifier>()->var);
      break;
    default:
      break;
  }
  // Reached by the cases that break, so a loop variable is listed before the names in its
  // children: [x IN xs WHERE x > y] gives x, xs, x, y. Repeats are kept.
  for_each_child(expr, WalkScope{},
                 [&](const AstExpr& child) { collect_names_into(child, out); });
}

void collect_pattern_names(const cypher::PathPattern& pattern, std::vector<std::string>& out) {
  if (pattern.var) out.push_back(*pattern.var);
  for (const auto& el : pattern.elements) {
    if (const auto* n = std::get_if<cypher::NodePattern>(&el)) {
      if (n->var) out.push_back(*n->var);
      if (n->properties) collect_names_into(**n->properties, out);
    } else if (const auto* r = std::get_if<cypher::RelPattern>(&el)) {
      if (r->var) out.push_back(*r->var);
      if (r->properties) collect_names_into(**r->properties, out);
    }
  }
}

}  // namespace

void collect_mentioned_names(const AstExpr& expr, std::vector<std::string>& out) {
  collect_names_into(expr, out);
}

// Also finds such a subquery inside the filter of a simple EXISTS, since that filter is walked.
bool contains_full_subquery(const AstExpr& expr) {
  return any_node(expr, WalkScope{}, [](const AstExpr& e) {
    const auto* s = e.as<cypher::ExistentialSubquery>();
    return s != nullptr && !std::holds_alternative<cypher::SimpleSubqueryBody>(s->body);
  });
}

bool contains_existential_subquery(const AstExpr& expr) {
  return any_node(expr, WalkScope{},
                  [](const AstExpr& e) { return e.kind() == K::kExistentialSubquery; });
}

// Collects the variables and property accesses that do not depend on a name in locals. Aggregates
// add nothing, nor do parameters, pattern predicates or EXISTS bodies other than simple ones.
// locals is passed by value, so names added for an inner scope vanish on return and cannot hide a
// sibling's references. Repeats are kept.
void collect_free_references(const AstExpr& expr, std::vector<std::string> locals,
                             std::vector<AstExpr>& out) {
  if (agg_func_of(expr)) return;
  switch (expr.kind()) {
    case K::kVar:
    case K::kProperty: {
      // A property chain is recorded whole: n.a.b adds one entry, not n. A chain with no variable
      // at its root, such as head(xs).a, is also added whole, without looking inside it.
      const auto root = property_root_variable_name(expr);
      if (root && is_local(locals, *root)) return;
      out.push_back(expr);
      return;
    }
    case K::kLabelPredicate: {
      const auto* l = expr.as<cypher::LabelPredicate>();
      // A label test stores just a name, so a variable reference is built for it to give callers a
      // uniform list of expressions.
      if (!is_local(locals, l->var)) out.push_back(AstExpr(cypher::VarRef{l->var, l->span}));
      return;
    }
    case K::kListComprehension: {
      const auto* c = expr.as<cypher::ListComprehension>();
      // The source list is read before the loop variable is in scope. In [x IN x | x] the list's x
      // is an outer reference and is collected, while the projected x is local.
      collect_free_references(*c->list, locals, out);
      locals.push_back(c->var);
      if (c->filter) collect_free_references(**c->filter, locals, out);
      if (c->projection) collect_free_references(**c->projection, locals, out);
      return;
    }
    case K::kQuantifier: {
      const auto* q = expr.as<cypher::Quantifier>();
      collect_free_references(*q->list, locals, out);
      locals.push_back(q->var);
      collect_free_references(*q->predicate, locals, out);
      return;
    }
    case K::kPatternComprehension: {
      const auto* p = expr.as<cypher::PatternComprehension>();
      const auto inner = pattern_local_names(locals, p->pattern, p->var);
      if (p->filter) collect_free_references(**p->filter, inner, out);
      collect_free_references(*p->projection, inner, out);
      return;
    }
    case K::kExistentialSubquery: {
      const auto* s = expr.as<cypher::ExistentialSubquery>();
      if (const auto* simple = std::get_if<cypher::SimpleSubqueryBody>(&s->body)) {
        if (simple->filter) {
          auto inner = locals;
          add_pattern_names(inner, simple->pattern);
          collect_free_references(**simple->filter, inner, out);
        }
      }
      return;
    }
    case K::kParam:
    case K::kPatternPredicate:
    case K::kLiteral:
      return;
    default:
      for_each_child(expr, WalkScope{},
                     [&](const AstExpr& child) { collect_free_references(child, locals, out); });
  }
}

// Flattens ANDs through parentheses and leaves other operators whole: a AND (b OR c) gives a and b
// OR c.
void split_conjunction(const AstExpr& expr, std::vector<const AstExpr*>& out) {
  const AstExpr& e = unparen(expr);
  if (const auto* b = e.as<cypher::BinaryOp>(); b && b->op == cypher::BinaryOperator::kAnd) {
    split_conjunction(*b->left, out);
    split_conjunction(*b->right, out);
    return;
  }
  out.push_back(&e);
}

// Succeeds if each OR branch is a bare pattern predicate. Matches are gathered aside first, so out
// is unchanged on failure.
bool split_pattern_predicate_disjunction(const AstExpr& expr,
                                         std::vector<const cypher::PatternPredicate*>& out) {
  std::vector<const AstExpr*> leaves;
  split_disjunction_into(expr, leaves);
  std::vector<const cypher::PatternPredicate*> found;
  for (const AstExpr* leaf : leaves) {
    const auto* p = leaf->as<cypher::PatternPredicate>();
    if (p == nullptr) return false;
    found.push_back(p);
  }
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

// Accepts an OR whose branches each hold exactly one pattern predicate, ANDed with any number of
// other conditions. P AND a.x = 1 OR Q gives two branches, the first with one entry in others.
// Nothing is distributed: (P OR Q) AND a.x = 1 is a single branch with P and Q buried in a
// conjunct, so it fails. On failure out is unchanged.
bool split_pattern_predicate_branches(const AstExpr& expr, std::vector<PredicateBranch>& out) {
  std::vector<const AstExpr*> leaves;
  split_disjunction_into(expr, leaves);
  std::vector<PredicateBranch> branches;
  for (const AstExpr* leaf : leaves) {
    std::vector<const AstExpr*> conjuncts;
    split_conjunction(*leaf, conjuncts);
    PredicateBranch branch;
    for (const AstExpr* c : conjuncts) {
      if (const auto* p = c->as<cypher::PatternPredicate>()) {
        if (branch.predicate != nullptr) return false;
        branch.predicate = p;
      } else if (contains_pattern_predicate(*c)) {
        return false;
      } else {
        branch.others.push_back(c);
      }
    }
    if (branch.predicate == nullptr) return false;
    branches.push_back(std::move(branch));
  }
  out.insert(out.end(), branches.begin(), branches.end());
  return true;
}

bool is_type_function_call(const std::vector<std::string>& name) {
  return name.size() == 1 && ascii_lower(name[0]) == "type";
}

// Parentheses are removed at each level, so (n.a).b gives n. An access rooted in a call or other
// expression gives nullopt.
std::optional<std::string> property_root_variable_name(const AstExpr& expr) {
  const AstExpr& e = unparen(expr);
  if (const auto* p = e.as<cypher::PropertyAccess>()) {
    return property_root_variable_name(*p->object);
  }
  if (const auto* v = e.as<cypher::VarRef>()) return v->name;
  return std::nullopt;
}

bool literal_matches_declared_type(const AstExpr& arg, const ProcedureField& field) {
  const auto* lit = unparen(arg).as<cypher::AstLiteral>();
  // Anything but a plain literal passes, including list and map literals, which are separate node
  // kinds; true therefore does not prove that the types agree.
  if (lit == nullptr) return true;
  std::string type = field.type_name;
  for (char& c : type) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  switch (lit->kind()) {
    case cypher::AstLiteral::Kind::kInt:
      // An integer also fits FLOAT, but a float does not fit INTEGER. A declared type not named in
      // this switch refuses all literals except null, which depends on nullable alone.
      return type == "INTEGER" || type == "FLOAT" || type == "NUMBER";
    case cypher::AstLiteral::Kind::kFloat:
      return type == "FLOAT" || type == "NUMBER";
    case cypher::AstLiteral::Kind::kStr:
      return type == "STRING";
    case cypher::AstLiteral::Kind::kBool:
      return type == "BOOLEAN";
    case cypher::AstLiteral::Kind::kNull:
      return field.nullable;
  }
  return false;
}

// Expands the first relationship only: (a)-[:R|S]->(b)-[:T|U]->(c) gives two patterns, for R and
// S, both still holding T|U. With fewer than two types the pattern comes back as a single copy, so
// the result is never empty.
std::vector<cypher::PathPattern> expand_relationship_type_alternatives(
    const cypher::PathPattern& pattern) {
  if (pattern.elements.size() >= 2) {
    if (const auto* rel = std::get_if<cypher::RelPattern>(&pattern.elements[1]);
        rel && rel->types.size() >= 2) {
      std::vector<cypher::PathPattern> out;
      for (const auto& type : rel->types) {
        cypher::PathPattern copy = pattern;
        std::get<cypher::RelPattern>(copy.elements[1]).types = {type};
        out.push_back(std::move(copy));
      }
      return out;
    }
  }
  return {pattern};
}

Result<VarId> node_argument_variable(const ExprArena& arena, ExprId id) {
  // Must come before arena[id] below, which needs an id the arena contains.
  if (!arena.contains(id)) {
    return fail(KwError::plan("expression id is outside the plan's expression arena"));
  }
  if (const auto* v = arena[id].get_if<IrExpr::VarRef>()) return v->var;
  return fail(
      KwError::plan("unsupported expression: _node_struct_list node arguments must be variables"));
}

}  // namespace kw::ir::binder
