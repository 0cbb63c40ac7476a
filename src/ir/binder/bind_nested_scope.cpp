// Constructs bound in a child binder whose plan nests in one operation: pattern predicates,
// existential subqueries and pattern comprehensions.

#include <algorithm>

#include "ir/binder/ast_analysis.h"
#include "ir/binder/binder.h"

namespace kw::ir::binder {
namespace {

// Names the single column that each child plan of a pattern comprehension projects.
constexpr std::string_view kComprehensionColumn = "__kw_pattern_comprehension_value";

// Callers note the parent's diagnostics count before binding and compare it after this call, so
// errors from the child also stop the parent from using the plan.
void absorb_diagnostics(Binder& parent, Binder& child) {
  parent.diagnostics.insert(parent.diagnostics.end(), child.diagnostics.begin(),
                            child.diagnostics.end());
  parent.advisories.insert(parent.advisories.end(), child.advisories.begin(),
                           child.advisories.end());
  if (child.internal) parent.internal_failure(*child.internal);
}

// True for a relationship such as -[:R*1..3 {x: 1}]->, where at least one hop bound is given
// together with a property map.
bool has_hop_bounds_and_properties(const PathPattern& pattern) {
  return std::any_of(pattern.elements.begin(), pattern.elements.end(), [](const auto& el) {
    const auto* rel = std::get_if<cypher::RelPattern>(&el);
    return rel != nullptr && (rel->min_hops || rel->max_hops) && rel->properties;
  });
}

// (a)-[r]->(b) has three elements: node, relationship, node. Each further hop adds two, so
// (a)-->(b)-->(c) has five and fails.
bool is_single_relationship(const PathPattern& pattern) {
  return pattern.elements.size() == 3 &&
         std::holds_alternative<cypher::NodePattern>(pattern.elements[0]) &&
         std::holds_alternative<cypher::RelPattern>(pattern.elements[1]) &&
         std::holds_alternative<cypher::NodePattern>(pattern.elements[2]);
}

}  // namespace

// Returns a plan only if the diagnostics did not grow while binding. The plan is not attached to
// anything here; the callers gather several and wrap them in one Exists.
std::optional<GraphPlan> Binder::bind_pattern_predicate_scope(
    const PathPattern& pattern, Span span, const std::vector<const AstExpr*>& residuals) {
  const size_t entry = diagnostics.size();
  Binder child = make_child(depth);
  std::vector<VarId> edges;
  child.bind_path_pattern(pattern, edges);
  // Bound after the pattern and in the same child, so the extra conditions apply to the rows of
  // this pattern alone.
  for (const AstExpr* r : residuals) child.bind_where_predicate(*r, r->span());
  // A pattern predicate may test variables but not introduce them. In MATCH (a) WHERE (a)-->(b)
  // the child gains the name b, which the outer scope lacks, and that is an error.
  for (const auto& [name, id] : child.names) {
    if (!names.contains(name)) {
      child.error("variable `" + name + "` is not bound in this pattern predicate scope", span,
                  DiagnosticKind::kUnboundVariable);
    }
  }
  bool references_outer = false;
  for (const auto& el : pattern.elements) {
    const auto& var = std::holds_alternative<cypher::NodePattern>(el)
                          ? std::get<cypher::NodePattern>(el).var
                          : std::get<cypher::RelPattern>(el).var;
    if (var && names.contains(*var)) references_outer = true;
  }
  // A pattern such as ()-->() names no outer variable, so its answer would not depend on the row
  // being tested. The error is put in the child and must be there before absorb_diagnostics copies
  // it.
  if (!references_outer) {
    child.error("pattern predicate must reference at least one bound variable", span,
                DiagnosticKind::kUnboundVariable);
  }
  // One counter for the whole statement: ids handed out inside never name outer variables.
  next_variable_id = std::max(next_variable_id, child.next_variable_id);
  absorb_diagnostics(*this, child);
  if (diagnostics.size() > entry) return std::nullopt;
  return std::move(child.plan);
}

void Binder::bind_pattern_predicates(
    const std::vector<const cypher::PatternPredicate*>& alternatives, bool negated) {
  const size_t entry = diagnostics.size();
  std::vector<GraphPlan> plans;
  // A refused alternative is skipped rather than ending the loop, so one pass reports the errors
  // of all alternatives.
  for (const auto* alt : alternatives) {
    const Span s = alt->span;
    if (alt->pattern.var) {
      error("path variable `" + *alt->pattern.var +
                "` is not bound in this pattern predicate scope",
            s, DiagnosticKind::kUnboundVariable);
      continue;
    }
    // depth rises by one with each existential subquery, while pattern predicate scopes keep their
    // parent's depth, so longer patterns are accepted from depth 2 on.
    if (!is_single_relationship(alt->pattern) && depth < 2) {
      error("multi-relationship pattern predicates are supported only in nested existential "
            "subqueries",
            s, DiagnosticKind::kSemanticError);
      continue;
    }
    if (has_hop_bounds_and_properties(alt->pattern)) {
      error("variable-length relationships in pattern predicates cannot have property maps", s,
            DiagnosticKind::kSemanticError);
      continue;
    }
    // One alternative may expand into several patterns. Each is bound in its own child and gives
    // its own plan.
    for (const auto& q : expand_relationship_type_alternatives(alt->pattern)) {
      if (auto plan = bind_pattern_predicate_scope(q, s, {})) plans.push_back(std::move(*plan));
    }
  }
  // An error in any alternative drops the whole predicate, so no Exists is pushed that tests only
  // some of them.
  if (plans.empty() || diagnostics.size() > entry) return;
  GraphPlan child;
  if (plans.size() == 1) {
    child = std::move(plans[0]);
  } else {
    // Plans are joined under one Union so that a single Exists covers them. It holds when any of
    // them finds a row, and in the negated form when none does.
    child = new_plan(OntologyMode::kExploratory);
    child.push_op(GraphOp::Union{true, std::move(plans)});
  }
  push_op(GraphOp::Exists{Box<GraphPlan>(std::move(child)), negated});
}

void Binder::bind_pattern_predicate_branches(const std::vector<PatternBranch>& branches) {
  const size_t entry = diagnostics.size();
  std::vector<GraphPlan> plans;
  for (const auto& branch : branches) {
    // Residuals are bound again for each expanded pattern, since every plan needs the conditions
    // in its own expressions. For x AND P OR Q the result is an Exists over the union of P
    // filtered by x, and Q.
    for (const auto& q : expand_relationship_type_alternatives(branch.predicate->pattern)) {
      if (auto plan = bind_pattern_predicate_scope(q, branch.predicate->span, branch.residuals)) {
        plans.push_back(std::move(*plan));
      }
    }
  }
  if (plans.empty() || diagnostics.size() > entry) return;
  GraphPlan child;
  if (plans.size() == 1) {
    child = std::move(plans[0]);
  } else {
    child = new_plan(OntologyMode::kExploratory);
    child.push_op(GraphOp::Union{true, std::move(plans)});
  }
  push_op(GraphOp::Exists{Box<GraphPlan>(std::move(child)), false});
}

// Accepts either a full query or a bare pattern with an optional filter. Both are bound in a child
// one level deeper, and the Exists is pushed only if no error was added.
void Binder::bind_existential_subquery(const cypher::ExistentialSubquery& subquery) {
  const Span s = subquery.span;
  const size_t entry = diagnostics.size();
  std::set<VarId> outer;
  // Collected before the child is bound, so the set holds just the ids that count as outer in the
  // correlation check.
  for (const auto& [name, id] : names) outer.insert(id);
  Binder child = make_child(depth + 1);
  if (const auto* full = std::get_if<cypher::Box<AstQuery>>(&subquery.body)) {
    const auto& clauses = (*full)->clauses;
    for (size_t i = 0; i < clauses.size(); ++i) {
      const Clause& c = clauses[i];
      const bool last = i + 1 == clauses.size();
      // RETURN is accepted only as the last clause. In MATCH, RETURN, MATCH the RETURN is refused
      // in the loop, and the check after it adds a second error because the query does not end in
      // one.
      const bool readable = c.kind == Clause::Kind::kMatch ||
                            c.kind == Clause::Kind::kOptionalMatch ||
                            c.kind == Clause::Kind::kWith || c.kind == Clause::Kind::kUnwind ||
                            (c.kind == Clause::Kind::kReturn && last);
      if (readable) {
        child.bind_clause(c);
      } else {
        child.error("a full existential subquery must contain only read clauses and end in RETURN",
                    c.span(), DiagnosticKind::kSemanticError);
      }
    }
    // The empty test comes first because back() may not be called on an empty vector.
    if (clauses.empty() || clauses.back().kind != Clause::Kind::kReturn) {
      child.error("a full existential subquery must end in RETURN", s,
                  DiagnosticKind::kSemanticError);
    }
  } else {
    const auto& simple = std::get<cypher::SimpleSubqueryBody>(subquery.body);
    std::vector<VarId> edges;
    child.bind_path_pattern(simple.pattern, edges);
    if (simple.filter) {
      if (contains_aggregate(**simple.filter)) {
        child.error("an aggregate function may not be used in a simple existential subquery", s,
                    DiagnosticKind::kSemanticError);
      }
      child.bind_where_predicate(**simple.filter, s);
    }
  }
  // Has to be worked out while child.plan is still whole, as the push below moves it away.
  const bool correlated = plan_references_variables(child.plan, outer);
  next_variable_id = std::max(next_variable_id, child.next_variable_id);
  absorb_diagnostics(*this, child);
  if (!correlated) {
    error("existential subquery must reference at least one outer variable", s,
          DiagnosticKind::kUnboundVariable);
  }
  if (diagnostics.size() == entry) {
    push_op(GraphOp::Exists{Box<GraphPlan>(std::move(child.plan)), false});
  }
}

// Each expanded pattern becomes a plan that yields a list through its own output variable, and the
// result is those lists added together.
ExprId Binder::bind_pattern_comprehension(const cypher::PatternComprehension& comprehension) {
  const Span s = comprehension.span;
  const size_t entry = diagnostics.size();
  const VarId first_output = fresh_var();
  PathPattern pattern = comprehension.pattern;
  // Putting the path variable into the copied pattern lets the filter and the projection refer to
  // the path by name.
  pattern.var = comprehension.var;
  std::vector<GraphPlan> plans;
  for (const auto& q : expand_relationship_type_alternatives(pattern)) {
    Binder child = make_child(depth);
    std::vector<VarId> edges;
    child.bind_path_pattern(q, edges);
    if (comprehension.filter) {
      if (contains_aggregate(**comprehension.filter)) {
        child.error("an aggregate function may not be used in a pattern comprehension filter", s,
                    DiagnosticKind::kSemanticError);
      }
      child.bind_where_predicate(**comprehension.filter, s);
    }
    if (contains_aggregate(*comprehension.projection)) {
      child.error("an aggregate function may not be used in a pattern comprehension projection", s,
                  DiagnosticKind::kSemanticError);
    }
    // The structured form is tried first, so a projected node or relationship enters the list as
    // data. Other values, such as n.name, are bound plainly.
    auto value = child.bind_structured_value(*comprehension.projection, s, true);
    if (!value) value = child.bind_expr(*comprehension.projection);
    child.push_op(GraphOp::Project{
        {ProjectItem{*value, std::string(kComprehensionColumn), std::nullopt}}, false});
    // Updated inside the loop, so that the next child, made from this binder, starts after the ids
    // already used.
    next_variable_id = std::max(next_variable_id, child.next_variable_id);
    absorb_diagnostics(*this, child);
    plans.push_back(std::move(child.plan));
  }
  // With an error recorded, the plans are dropped and a null literal stands in, so the surrounding
  // expression can still be bound.
  if (diagnostics.size() > entry) return null_literal();
  std::vector<ExprId> refs;
  for (size_t i = 0; i < plans.size(); ++i) {
    const VarId output = i == 0 ? first_output : fresh_var();
    // While pending_comprehensions is set, the plans are queued there instead of being pushed as
    // operations at this point. The expression returned refers to the outputs in the same way in
    // both cases.
    if (pending_comprehensions) {
      pending_comprehensions->emplace_back(std::move(plans[i]), output);
    } else {
      push_op(GraphOp::PatternComprehension{Box<GraphPlan>(std::move(plans[i])), output});
    }
    refs.push_back(push(IrExpr::VarRef{output}));
  }
  // With no plan there is no output to refer to, and refs[0] below would not exist; the result is
  // an empty list.
  if (refs.empty()) return push(IrExpr::ListLiteral{});
  ExprId acc = refs[0];
  // Adding lists joins them, from the left: three outputs give (o1 + o2) + o3. A single output is
  // returned as it is.
  for (size_t i = 1; i < refs.size(); ++i) {
    acc = push(IrExpr::BinaryOp{BinaryOperator::kAdd, acc, refs[i]});
  }
  return acc;
}

}  // namespace kw::ir::binder
