// MATCH, OPTIONAL MATCH and WHERE predicates.

#include <algorithm>

#include "ir/binder/ast_analysis.h"
#include "ir/binder/binder.h"
#include "ir/binder/function_names.h"

namespace kw::ir::binder {
namespace {

// try_emplace leaves an existing key alone, so the outer binding wins: {a: 1} merged with {a: 2,
// b: 3} gives {a: 1, b: 3}.
template <typename K, typename V>
void merge_missing(std::map<K, V, std::less<>>& into, const std::map<K, V, std::less<>>& from) {
  for (const auto& [key, value] : from) into.try_emplace(key, value);
}

template <typename K, typename V>
void merge_missing(std::map<K, V>& into, const std::map<K, V>& from) {
  for (const auto& [key, value] : from) into.try_emplace(key, value);
}

// `exists((a)-->())` asks what the bare pattern `(a)-->()` asks.
const cypher::PatternPredicate* exists_call_pattern(const AstExpr& e) {
  const auto* call = e.as<cypher::FunctionCall>();
  // Calls of any other shape return null, and so does exists(n.x), whose argument is no pattern;
  // they go on to be treated as ordinary expressions.
  if (call == nullptr || call->name.size() != 1 || call->distinct || call->star ||
      call->args.size() != 1 || ascii_lower(call->name.front()) != "exists") {
    return nullptr;
  }
  return unparen(*call->args.front()).as<cypher::PatternPredicate>();
}

}  // namespace

// A required MATCH adds its operations straight to this plan. An optional one is bound in a child,
// whose names and types are merged back and whose whole plan becomes a single Optional operation.
void Binder::bind_match(const cypher::MatchClause& clause, bool optional) {
  if (!optional) {
    std::vector<VarId> clause_edges;
    for (const auto& pattern : clause.patterns) bind_path_pattern(pattern, clause_edges);
    if (clause.where_clause) bind_where(*clause.where_clause);
    return;
  }
  Binder child = make_child(depth);
  std::vector<VarId> clause_edges;
  for (const auto& pattern : clause.patterns) child.bind_path_pattern(pattern, clause_edges);
  if (clause.where_clause) child.bind_where(*clause.where_clause);

  // Moves past the ids the child handed out; otherwise a later variable could share an id with one
  // merged below.
  next_variable_id = child.next_variable_id;
  merge_missing(names, child.names);
  // Only paths new in this clause are marked optional. The loop must run before path_variables is
  // merged, after which every child path would look like an outer one.
  for (auto& [name, path] : child.path_variables) {
    if (!path_variables.contains(name)) path.optional = true;
  }
  merge_missing(path_variables, child.path_variables);
  // An end the outer row already bound keeps its node when the optional part finds nothing, so
  // startNode(r) and endNode(r) of such a relationship are read from r itself, null when r is.
  const auto outer = [this](VarId v) { return node_labels.contains(v) || kinds.contains(v); };
  // Must run before node_labels and kinds are merged: outer() reads those maps, and afterwards it
  // would take the child's own nodes for outer ones.
  for (const auto& [rel, ends] : child.endpoints) {
    if (!endpoints.contains(rel) && !outer(ends.first) && !outer(ends.second)) {
      endpoints.emplace(rel, ends);
    }
  }
  merge_missing(node_labels, child.node_labels);
  merge_missing(node_more_labels, child.node_more_labels);
  merge_missing(relationship_types, child.relationship_types);
  merge_missing(kinds, child.kinds);
  diagnostics.insert(diagnostics.end(), child.diagnostics.begin(), child.diagnostics.end());
  advisories.insert(advisories.end(), child.advisories.begin(), child.advisories.end());
  if (child.internal) internal_failure(*child.internal);

  // The optional part starts by naming the outer variables it uses, so that its rows are
  // tied to the outer row.
  std::set<VarId> referenced;
  for (const auto& node : child.plan.exprs.nodes()) {
    if (const auto* v = node.get_if<IrExpr::VarRef>()) referenced.insert(v->var);
  }
  std::set<VarId> introduced;
  // Variables that some child operation introduces need no extra scan. If ids 1, 2 and 3 are
  // referenced and 2 and 3 introduced, only 1 can get a leading one.
  for (const auto& op : child.plan.ops) {
    for (const VarId v : op_introduced_variables(op)) introduced.insert(v);
  }
  std::vector<GraphOp> leading;
  std::vector<VarId> node_ids;
  for (const VarId v : referenced) {
    if (introduced.contains(v)) continue;
    // An outer variable with no entry in either map gets no scan. Edge scans are placed first and
    // node scans after them, each group in ascending id order because the set is sorted.
    if (relationship_types.contains(v)) leading.push_back(GraphOp::EdgeScan{v, std::nullopt});
    if (node_labels.contains(v)) node_ids.push_back(v);
  }
  for (const VarId v : node_ids) leading.push_back(GraphOp::NodeScan{v, std::nullopt});
  child.plan.ops.insert(child.plan.ops.begin(), std::make_move_iterator(leading.begin()),
                        std::make_move_iterator(leading.end()));
  // The child's plan is moved out here, so everything read from it, such as the referenced and
  // introduced variables, has to be collected earlier.
  push_op(GraphOp::Optional{Box<GraphPlan>(std::move(child.plan))});
}

// The aggregate error does not stop the binding, so other mistakes in the same predicate are
// reported too.
void Binder::bind_where(const cypher::WhereClause& where) {
  if (contains_aggregate(where.predicate)) {
    error("an aggregate function may not be used in WHERE", where.span,
          DiagnosticKind::kSemanticError);
  }
  bind_where_predicate(where.predicate, where.span);
}

// Catches WHERE n and WHERE (n), where the predicate is nothing but a graph variable. A property
// such as n.active is not a bare variable and passes.
void Binder::check_predicate_not_graph_variable(const AstExpr& predicate, Span span) {
  const auto* var = unparen(predicate).as<cypher::VarRef>();
  if (var == nullptr) return;
  if (path_variables.contains(var->name) || is_node_var(var->name) ||
      is_single_rel_var(var->name)) {
    error("WHERE predicate `" + var->name + "` must be a boolean expression", span,
          DiagnosticKind::kSemanticError);
  }
}

void Binder::bind_where_predicate(const AstExpr& predicate, Span span) {
  const AstExpr* e = &unparen(predicate);
  // Splits a conjunction into separate operations in written order, the left side by recursion and
  // the right by the loop: x AND y AND z gives three.
  while (const auto* b = e->as<cypher::BinaryOp>()) {
    if (b->op != cypher::BinaryOperator::kAnd) break;
    bind_where_predicate(*b->left, span);
    e = &unparen(*b->right);
  }
  if (const auto* b = e->as<cypher::BinaryOp>(); b && b->op == cypher::BinaryOperator::kOr) {
    std::vector<const cypher::PatternPredicate*> alternatives;
    // An OR made up of patterns alone becomes one Exists over all of them. An OR with no pattern
    // at all passes both tests and ends as a Filter.
    if (split_pattern_predicate_disjunction(*e, alternatives)) {
      bind_pattern_predicates(alternatives, false);
      return;
    }
    if (contains_pattern_predicate(*e)) {
      // For n.x = 1 AND (n)-->() OR (n)-->(m), the first branch keeps n.x = 1 beside its pattern,
      // so the condition limits that branch and not the second.
      std::vector<PredicateBranch> split;
      if (!split_pattern_predicate_branches(*e, split)) {
        error("each OR branch containing a pattern predicate must contain exactly one pattern "
              "alternative",
              e->span(), DiagnosticKind::kSemanticError);
        return;
      }
      std::vector<PatternBranch> branches;
      for (auto& s : split) branches.push_back(PatternBranch{std::move(s.others), s.predicate});
      bind_pattern_predicate_branches(branches);
      return;
    }
  }
  // Only a NOT directly over a pattern, parentheses aside, becomes a negated Exists. Any other NOT
  // continues to the checks below.
  if (const auto* u = e->as<cypher::UnaryOp>(); u && u->op == cypher::UnaryOperator::kNot) {
    const AstExpr& negated = unparen(*u->expr);
    const auto* p = negated.as<cypher::PatternPredicate>();
    if (p == nullptr) p = exists_call_pattern(negated);
    if (p != nullptr) {
      bind_pattern_predicates({p}, true);
      return;
    }
  }
  if (const auto* p = e->as<cypher::PatternPredicate>()) {
    bind_pattern_predicates({p}, false);
    return;
  }
  if (const auto* p = exists_call_pattern(*e)) {
    bind_pattern_predicates({p}, false);
    return;
  }
  if (const auto* s = e->as<cypher::ExistentialSubquery>()) {
    bind_existential_subquery(*s);
    return;
  }
  // Patterns that are buried in a larger expression stop here, before bind_expr would be asked to
  // treat them as values.
  if (contains_pattern_predicate(*e)) {
    error("pattern predicates are currently supported only as single-relationship WHERE "
          "predicates, with optional NOT and AND",
          e->span(), DiagnosticKind::kSemanticError);
    return;
  }
  check_predicate_not_graph_variable(*e, span);
  push_op(GraphOp::Filter{bind_expr(*e)});
}

}  // namespace kw::ir::binder
