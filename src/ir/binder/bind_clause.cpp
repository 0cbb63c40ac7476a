// Clause dispatch and the reading clauses that project: WITH, RETURN and UNWIND.

#include <algorithm>

#include "ir/binder/ast_analysis.h"
#include "ir/binder/ast_equivalence.h"
#include "ir/binder/function_names.h"
#include "ir/binder/projection_items.h"

namespace kw::ir::binder {
namespace {

constexpr std::string_view kPathComponentPrefix = "__kw_path_component_";

bool is_embedding(const ReturnItem& item) {
  return !agg_func_of(item.expr) && contains_aggregate(item.expr);
}

bool aggregate_with_aggregate_argument(const ReturnItem& item) {
  const auto* call = item.expr.as<cypher::FunctionCall>();
  if (call == nullptr || !agg_func_of_call(*call)) return false;
  return std::any_of(call->args.begin(), call->args.end(),
                     [](const cypher::ExprBox& a) { return contains_aggregate(*a); });
}

bool is_null_literal(const AstExpr& expr) {
  const auto* lit = expr.as<cypher::AstLiteral>();
  return lit != nullptr && lit->kind() == cypher::AstLiteral::Kind::kNull;
}

// The WHERE of a plain WITH can filter before the projection, with the aliases replaced by
// what they name, unless that would change what it filters: rows cut by SKIP or LIMIT come
// first, a random value would be drawn again, and the forms the alias replacement leaves
// alone (patterns, label tests, loop variables) would still name an alias.
bool where_filters_before_projection(const cypher::WithClause& clause,
                                     const std::vector<ReturnItem>& items,
                                     const AstExpr& inlined) {
  if (clause.skip || clause.limit) return false;
  // A pattern predicate or an EXISTS is bound as a WHERE predicate, never as an expression.
  if (contains_pattern_predicate(inlined) || contains_existential_subquery(inlined)) return false;
  std::vector<std::string> mentioned;
  collect_mentioned_names(inlined, mentioned);
  for (const auto& item : items) {
    if (!item.alias) continue;
    const std::string* bare = bare_var_name(item.expr);
    const bool renames = bare == nullptr || *bare != *item.alias;
    const bool named =
        std::find(mentioned.begin(), mentioned.end(), *item.alias) != mentioned.end();
    if (named && renames) return false;
  }
  std::vector<std::string> original;
  collect_mentioned_names(clause.where_clause->predicate, original);
  for (const auto& item : items) {
    if (item.alias && contains_rand_call(item.expr) &&
        std::find(original.begin(), original.end(), *item.alias) != original.end()) {
      return false;
    }
  }
  return true;
}

}  // namespace

void Binder::bind_clause(const Clause& clause) {
  // Whatever a clause refers to is in scope before it: its messages can name it as written.
  for (const auto& [name, id] : names) plan.variable_names.insert_or_assign(id, name);
  switch (clause.kind) {
    case Clause::Kind::kMatch:
      bind_match(*clause.as<cypher::MatchClause>(), false);
      return;
    case Clause::Kind::kOptionalMatch:
      bind_match(*clause.as<cypher::MatchClause>(), true);
      return;
    case Clause::Kind::kWith:
      bind_with(*clause.as<cypher::WithClause>());
      return;
    case Clause::Kind::kReturn:
      bind_return(*clause.as<cypher::ReturnClause>());
      return;
    case Clause::Kind::kCreate:
      bind_create(*clause.as<cypher::CreateClause>());
      return;
    case Clause::Kind::kMerge:
      bind_merge(*clause.as<cypher::MergeClause>());
      return;
    case Clause::Kind::kSet:
      bind_set(*clause.as<cypher::SetClause>());
      return;
    case Clause::Kind::kRemove:
      bind_remove(*clause.as<cypher::RemoveClause>());
      return;
    case Clause::Kind::kDelete:
      bind_delete(*clause.as<cypher::DeleteClause>());
      return;
    case Clause::Kind::kUnwind:
      bind_unwind(*clause.as<cypher::UnwindClause>());
      return;
    case Clause::Kind::kCall:
      bind_call(*clause.as<cypher::CallClause>());
      return;
    case Clause::Kind::kUnion:
      // Statement binding cuts the branches at UNION before any clause is bound.
      return;
  }
}

void Binder::bind_unwind(const cypher::UnwindClause& clause) {
  const ExprId list = bind_expr(clause.expr);
  const VarId alias = variable_id(clause.alias);
  kinds[alias] = BindingKind::kValue;
  if (const auto* items = clause.expr.as<cypher::ListLiteral>()) {
    const bool constants = std::all_of(items->elements.begin(), items->elements.end(),
                                       [](const auto& e) {
                                         const auto* lit = e->template as<cypher::AstLiteral>();
                                         return lit != nullptr &&
                                                lit->kind() != cypher::AstLiteral::Kind::kNull;
                                       });
    if (constants && !items->elements.empty()) constant_values.insert(alias);
  }
  push_op(GraphOp::Unwind{list, alias});
}

void Binder::bind_return(const cypher::ReturnClause& clause) {
  for (const auto& item : clause.items) {
    const auto* name = bare_var_name(item.expr);
    if (name == nullptr || *name != "*") continue;
    if (names.empty() && path_variables.empty()) {
      error("projection wildcard requires at least one variable in scope", item.span,
            DiagnosticKind::kSemanticError);
      return;
    }
    break;
  }
  check_duplicate_result_aliases(clause.items, *this);
  const std::vector<ReturnItem> items = expand_projection_wildcard(clause.items, *this);
  const std::vector<SortItem> sort_items = sort_items_of(clause.order_by);
  if (clause.order_by && order_by_aggregates_missing_from_projection(items, sort_items)) {
    error("an aggregate function in ORDER BY must also appear in the RETURN projection",
          clause.order_by->span, DiagnosticKind::kSemanticError);
    return;
  }
  if (std::any_of(items.begin(), items.end(),
                  [](const ReturnItem& i) { return contains_nested_aggregate(i.expr); })) {
    error("an aggregate function may not contain another aggregate function", clause.span,
          DiagnosticKind::kSemanticError);
    return;
  }
  std::vector<AstExpr> calls;
  for (const auto& item : items) collect_aggregate_calls(item.expr, calls);
  for (const auto& call : calls) {
    const auto& args = call.as<cypher::FunctionCall>()->args;
    if (std::any_of(args.begin(), args.end(),
                    [](const cypher::ExprBox& a) { return contains_rand_call(*a); })) {
      error("non-deterministic functions are not allowed inside aggregate arguments", clause.span,
            DiagnosticKind::kSemanticError);
      return;
    }
  }
  if (std::any_of(items.begin(), items.end(), is_embedding)) {
    const std::vector<ReturnItem> aliased = alias_return_items(items);
    cypher::WithClause shaped;
    shaped.distinct = clause.distinct;
    shaped.items = aliased;
    shaped.order_by = clause.order_by;
    shaped.skip = clause.skip;
    shaped.limit = clause.limit;
    shaped.span = clause.span;
    bind_computed_aggregation(shaped, aliased);
    // The re-projection of the computed names: the items were checked above already.
    cypher::ReturnClause pass;
    pass.items = pass_through_return_items(aliased);
    pass.span = clause.span;
    bind_plain_return(pass, pass.items);
    return;
  }
  if (std::any_of(items.begin(), items.end(),
                  [](const ReturnItem& i) { return agg_func_of(i.expr).has_value(); })) {
    const auto bindings = bind_aggregating_return(items);
    if (clause.order_by) bind_order_by_after_aggregation(sort_items, bindings);
    bind_skip_limit(clause.skip, clause.limit);
    return;
  }
  bind_plain_return(clause, items);
}

void Binder::bind_plain_return(const cypher::ReturnClause& clause,
                               const std::vector<ReturnItem>& items) {
  std::vector<ProjectItem> projected;
  std::vector<std::pair<std::string, VarId>> outputs;
  // Every column, under its alias or display text, so that an ORDER BY after DISTINCT reads
  // `r.w` from the column `r.w` once `r` itself is gone.
  std::vector<ProjectionBinding> columns;
  for (const auto& item : items) {
    auto expr = bind_structured_value(item.expr, item.span, true);
    if (!expr) expr = bind_expr(item.expr);
    std::optional<std::string> column = item.alias;
    if (!column) {
      if (const auto* name = bare_var_name(item.expr);
          name != nullptr && (path_variables.contains(*name) || is_node_var(*name) ||
                              is_single_rel_var(*name))) {
        column = *name;
      } else {
        column = item.display.value_or("");
      }
    }
    std::optional<VarId> out_var;
    if (clause.order_by) {
      out_var = fresh_var();
      outputs.emplace_back(*column, *out_var);
      columns.push_back(ProjectionBinding{*column, item.expr, *out_var});
    }
    projected.push_back(ProjectItem{*expr, column, out_var});
  }
  const std::vector<SortItem> sort_items = sort_items_of(clause.order_by);
  if (clause.order_by && !clause.distinct) bind_order_by_before_projection(sort_items, items);
  push_op(GraphOp::Project{std::move(projected), clause.distinct});
  if (clause.distinct) clear_scope();
  for (const auto& [name, id] : outputs) names[name] = id;
  if (clause.order_by && clause.distinct) bind_order_by(sort_items, columns);
  bind_skip_limit(clause.skip, clause.limit);
}

void Binder::bind_with(const cypher::WithClause& clause) {
  const std::vector<ReturnItem> items = expand_projection_wildcard(clause.items, *this);
  check_duplicate_result_aliases(items, *this);
  const std::vector<SortItem> sort_items = sort_items_of(clause.order_by);
  if (clause.order_by && order_by_aggregates_missing_from_projection(items, sort_items)) {
    error("an aggregate function in ORDER BY must also appear in the WITH projection",
          clause.order_by->span, DiagnosticKind::kSemanticError);
    return;
  }
  const bool rewriting = std::any_of(items.begin(), items.end(), [](const ReturnItem& i) {
    return is_embedding(i) || aggregate_with_aggregate_argument(i);
  });
  if (std::any_of(items.begin(), items.end(),
                  [](const ReturnItem& i) { return contains_nested_aggregate(i.expr); })) {
    error("an aggregate function may not contain another aggregate function", clause.span,
          DiagnosticKind::kSemanticError);
    return;
  }
  if (rewriting) {
    bind_computed_aggregation(clause, items);
    return;
  }
  if (std::any_of(items.begin(), items.end(),
                  [](const ReturnItem& i) { return agg_func_of(i.expr).has_value(); })) {
    bind_aggregating_with(clause, items);
    return;
  }
  bind_plain_with(clause, items);
}

void Binder::bind_plain_with(const cypher::WithClause& clause,
                             const std::vector<ReturnItem>& items) {
  std::vector<ProjectItem> projected;
  std::vector<std::pair<std::string, VarId>> new_names;
  std::vector<std::pair<VarId, std::optional<std::string>>> new_labels;
  std::vector<std::pair<VarId, std::vector<std::string>>> new_more_labels;
  std::vector<std::pair<VarId, std::optional<std::string>>> new_types;
  std::vector<std::pair<VarId, RelEnds>> new_endpoints;
  std::vector<std::pair<std::string, PathBinding>> new_paths;
  std::set<VarId> carried;
  std::vector<ProjectionBinding> bindings;
  // Names of entities built by a CASE or coalesce: a WHERE that reads one filters after the
  // projection, where the name is the entity, not the expression written in its place.
  std::vector<std::string> built_entities;

  // An element read from a list or map (x[0], head(x), m.k), or a choice among such elements and
  // nodes (coalesce(x[0], a)), may hold a node: after WITH a later pattern may start from it,
  // as from an unwound element. What the query writes out ([1, a][0], {k: 'a'}.k) or passes as
  // a parameter is known to be no node, and stays refused here.
  // `inner` asks whether a node may sit among the expression's elements or entries rather than
  // be the expression itself.
  const auto may_hold_node = [&](const auto& self, const AstExpr& expr, bool inner) -> bool {
    const AstExpr& e = unparen(expr);
    if (const auto* var = e.as<cypher::VarRef>()) {
      if (is_node_var(var->name)) return !inner;
      if (is_single_rel_var(var->name)) return false;
      if (inner) return true;
      const auto id = name_id(var->name);
      const auto kind = id ? kinds.find(*id) : kinds.end();
      return kind != kinds.end() && kind->second == BindingKind::kValue;
    }
    if (e.as<cypher::ParamRef>() != nullptr || e.as<cypher::AstLiteral>() != nullptr) return false;
    if (const auto* list = e.as<cypher::ListLiteral>()) {
      if (!inner) return false;
      return std::ranges::any_of(list->elements, [&](const auto& x) {
        return self(self, *x, false) || self(self, *x, true);
      });
    }
    if (const auto* map = e.as<cypher::MapLiteral>()) {
      if (!inner) return false;
      return std::ranges::any_of(map->entries, [&](const auto& x) {
        return self(self, *x.second, false) || self(self, *x.second, true);
      });
    }
    // A map's entry may be a node; a graph element's property never is.
    if (const auto* access = e.as<cypher::PropertyAccess>()) {
      if (const auto* map = unparen(*access->object).as<cypher::MapLiteral>()) {
        const auto entry = map->entries.find(access->key);
        return entry != map->entries.end() && self(self, *entry->second, inner);
      }
      return self(self, *access->object, true);
    }
    std::vector<const AstExpr*> choices;
    if (const auto* c = e.as<cypher::CaseExpr>()) {
      for (const auto& w : c->when_clauses) choices.push_back(&*w.result);
      if (c->else_expr) choices.push_back(&**c->else_expr);
    } else if (const auto* call = e.as<cypher::FunctionCall>(); call && call->name.size() == 1) {
      const std::string name = ascii_lower(call->name[0]);
      if ((name == "_subscript" || name == "head" || name == "last") && !call->args.empty()) {
        const AstExpr& container = unparen(*call->args[0]);
        const auto* list = container.as<cypher::ListLiteral>();
        const auto* index = name == "_subscript" && call->args.size() == 2
                                ? unparen(*call->args[1]).as<cypher::AstLiteral>()
                                : nullptr;
        const bool at_literal = index != nullptr && index->kind() == cypher::AstLiteral::Kind::kInt;
        if (list != nullptr && at_literal) {
          const int64_t n = static_cast<int64_t>(list->elements.size());
          int64_t at = std::get<int64_t>(index->value);
          if (at < 0) at += n;
          return at >= 0 && at < n && self(self, *list->elements[static_cast<size_t>(at)], inner);
        }
        if (list != nullptr) {
          return std::ranges::any_of(
              list->elements, [&](const auto& x) { return self(self, *x, inner); });
        }
        return self(self, container, true);
      }
      if (name != "coalesce") return inner;
      for (const auto& a : call->args) choices.push_back(&*a);
    } else {
      // Another expression is no node, though a list it builds may hold one.
      return inner;
    }
    bool any = false;
    for (const AstExpr* choice : choices) {
      if (is_null_argument(*choice)) continue;
      if (!self(self, *choice, inner)) return false;
      any = true;
    }
    return any;
  };

  for (const auto& item : items) {
    const std::string* bare = bare_var_name(item.expr);
    std::optional<VarId> node_forward;
    std::optional<VarId> rel_forward;
    const PathBinding* path_forward = nullptr;
    bool rel_list = false;
    // A CASE or coalesce whose results are all nodes, or all relationships, is that entity
    // after WITH.
    std::optional<ChosenEntity> chosen_forward;
    // A value that may hold a node (an unwound list element) stays usable as one in a later
    // pattern after WITH passes it on.
    bool value_forward = false;
    if (bare != nullptr) {
      if (const auto id = name_id(*bare)) {
        if (node_labels.contains(*id)) {
          node_forward = *id;
        } else if (relationship_types.contains(*id)) {
          rel_forward = *id;
        } else if (const auto kind = kinds.find(*id);
                   kind != kinds.end() && kind->second == BindingKind::kValue) {
          value_forward = true;
        }
      }
      if (const auto it = path_variables.find(*bare); it != path_variables.end()) {
        path_forward = &it->second;
      }
    } else if (const auto chosen = built_entity(item.expr)) {
      chosen_forward = chosen;
    } else if (const auto* list = item.expr.as<cypher::ListLiteral>();
               list != nullptr && !list->elements.empty() &&
               std::all_of(list->elements.begin(), list->elements.end(),
                           [&](const cypher::ExprBox& e) {
                             const auto* n = bare_var_name(*e);
                             return n != nullptr && is_single_rel_var(*n);
                           })) {
      rel_list = true;
    } else if (may_hold_node(may_hold_node, item.expr, false)) {
      value_forward = true;
    }

    std::optional<ExprId> expr;
    if (path_forward != nullptr || chosen_forward) {
      expr = bind_structured_value(item.expr, item.span, true);
    }
    // A forwarded relationship passes on as itself, whatever list it stands for.
    if (!expr && rel_forward) expr = push(IrExpr::VarRef{*rel_forward});
    if (!expr) expr = bind_expr(item.expr);

    std::optional<std::string> column = item.alias;
    if (!column && bare != nullptr) column = *bare;
    if (!column) {
      error("a non-variable WITH item must be aliased (`expr AS name`)", item.span,
            DiagnosticKind::kUnsupportedForm);
      continue;
    }
    const VarId id = fresh_var();
    if (node_forward) {
      new_labels.emplace_back(id, node_labels.at(*node_forward));
      if (const auto more = node_more_labels.find(*node_forward); more != node_more_labels.end()) {
        new_more_labels.emplace_back(id, more->second);
      }
    } else if (rel_forward) {
      new_types.emplace_back(id, relationship_types.at(*rel_forward));
      // A one-hop relationship written with explicit bounds still holds a one-element list.
      if (list_rels.contains(*rel_forward)) list_rels.insert(id);
      if (held_relationship_lists.contains(*rel_forward)) held_relationship_lists.insert(id);
      if (const auto it = endpoints.find(*rel_forward);
          it != endpoints.end() && it->second.either_way) {
        // Matched either way round: the stored start and end travel instead of the pattern's
        // two nodes, so that the two matches of one relationship meet in a DISTINCT row.
        const std::optional<std::string> common = common_label(it->second);
        RelEnds stored{fresh_var(), fresh_var()};
        for (const bool start : {true, false}) {
          const VarId end = start ? stored.first : stored.second;
          const ExprId value = stored_end_expr(*rel_forward, it->second, start, true);
          const std::string hidden = std::string(kPathComponentPrefix) + std::to_string(end.value);
          projected.push_back(ProjectItem{value, hidden, end});
          new_labels.emplace_back(end, common);
        }
        new_endpoints.emplace_back(id, stored);
      } else if (it != endpoints.end()) {
        new_endpoints.emplace_back(id, it->second);
        // The endpoints travel with the relationship, so startNode and endNode still name
        // bound nodes after the projection; a directed relationship fixes both, so they never
        // split a DISTINCT row.
        carried.insert(it->second.first);
        carried.insert(it->second.second);
      }
    } else if (rel_list) {
      new_types.emplace_back(id, std::nullopt);
      held_relationship_lists.insert(id);
    } else if (chosen_forward) {
      auto& entities = chosen_forward->kind == BindingKind::kNode ? new_labels : new_types;
      entities.emplace_back(id, chosen_forward->name);
    }
    if (path_forward != nullptr) {
      new_paths.emplace_back(*column, *path_forward);
      for (const VarId c : path_forward->component_ids()) carried.insert(c);
    }
    if (chosen_forward) built_entities.push_back(*column);
    if (is_null_literal(item.expr) || value_forward) kinds[id] = BindingKind::kValue;
    new_names.emplace_back(*column, id);
    projected.push_back(ProjectItem{*expr, column, id});
    bindings.push_back(ProjectionBinding{*column, item.expr, id});
  }
  // The WHERE: before the projection when its meaning allows, else after ORDER BY, SKIP and
  // LIMIT, where the earlier variables it names are still visible through hidden columns.
  std::optional<AstExpr> where_before;
  std::vector<std::pair<std::string, VarId>> where_names;
  std::vector<std::pair<std::string, PathBinding>> where_paths;
  const std::set<VarId> carried_by_items = carried;
  // Without SKIP or LIMIT the WHERE of a DISTINCT filters before the rows are made distinct,
  // whether it can run before the projection or needs one (a pattern, an EXISTS): both read
  // the earlier variables. After SKIP or LIMIT only the distinct rows remain to filter.
  const bool where_reads_earlier = !clause.distinct || !(clause.skip || clause.limit);
  if (clause.where_clause) {
    AstExpr inlined = inline_projection_aliases(clause.where_clause->predicate, items, {});
    std::vector<std::string> read;
    collect_mentioned_names(clause.where_clause->predicate, read);
    const bool reads_built_entity = std::any_of(read.begin(), read.end(), [&](const auto& n) {
      return std::find(built_entities.begin(), built_entities.end(), n) != built_entities.end();
    });
    if (!reads_built_entity && where_filters_before_projection(clause, items, inlined)) {
      where_before = std::move(inlined);
    } else if (where_reads_earlier) {
      std::vector<std::string> mentioned;
      collect_mentioned_names(clause.where_clause->predicate, mentioned);
      // The clauses of a full subquery may read any earlier variable, as the simple form does.
      if (contains_full_subquery(clause.where_clause->predicate)) {
        for (const auto& [name, id] : names) mentioned.push_back(name);
        for (const auto& [name, path] : path_variables) mentioned.push_back(name);
      }
      std::sort(mentioned.begin(), mentioned.end());
      mentioned.erase(std::unique(mentioned.begin(), mentioned.end()), mentioned.end());
      for (const auto& name : mentioned) {
        if (std::any_of(new_names.begin(), new_names.end(),
                        [&](const auto& n) { return n.first == name; }) ||
            std::any_of(new_paths.begin(), new_paths.end(),
                        [&](const auto& p) { return p.first == name; })) {
          continue;
        }
        if (const auto it = path_variables.find(name); it != path_variables.end()) {
          where_paths.emplace_back(name, it->second);
          for (const VarId c : it->second.component_ids()) carried.insert(c);
        } else if (const auto id = name_id(name)) {
          where_names.emplace_back(name, *id);
          carried.insert(*id);
        }
      }
    }
  }
  // Path components, relationship endpoints and the variables a later WHERE reads travel as
  // hidden columns under their own ids.
  for (const VarId c : carried) {
    const ExprId ref = push(IrExpr::VarRef{c});
    projected.push_back(
        ProjectItem{ref, std::string(kPathComponentPrefix) + std::to_string(c.value), c});
    if (const auto it = node_labels.find(c); it != node_labels.end()) {
      new_labels.emplace_back(c, it->second);
    }
    if (const auto it = node_more_labels.find(c); it != node_more_labels.end()) {
      new_more_labels.emplace_back(c, it->second);
    }
    if (const auto it = relationship_types.find(c); it != relationship_types.end()) {
      new_types.emplace_back(c, it->second);
    }
    if (const auto it = endpoints.find(c); it != endpoints.end()) {
      new_endpoints.emplace_back(c, it->second);
    }
  }

  if (where_before) {
    const ExprId predicate = bind_expr(*where_before);
    push_op(GraphOp::Filter{predicate});
  }
  const std::vector<SortItem> sort_items = sort_items_of(clause.order_by);
  const bool sort_before =
      clause.order_by && !clause.distinct &&
      !sort_keys_within_projection(bindings, projection_name_set(bindings), sort_items);
  if (sort_before) bind_order_by_before_projection(sort_items, items);

  clear_scope();
  for (auto& [name, id] : new_names) names[name] = id;
  for (auto& [id, label] : new_labels) node_labels[id] = label;
  for (auto& [id, more] : new_more_labels) node_more_labels[id] = std::move(more);
  for (auto& [id, type] : new_types) relationship_types[id] = type;
  for (auto& [id, ends] : new_endpoints) endpoints[id] = ends;
  for (auto& [name, path] : new_paths) path_variables[name] = path;

  // The rows are made distinct once the WHERE has filtered them, over the columns the items
  // project; the earlier variables the WHERE read travel no further.
  const bool distinct_after_where = clause.distinct && clause.where_clause && !where_before &&
                                    where_reads_earlier;
  std::vector<ProjectItem> kept;
  if (distinct_after_where) {
    for (const auto& item : projected) {
      if (item.out_var && carried.contains(*item.out_var) &&
          !carried_by_items.contains(*item.out_var)) {
        continue;
      }
      kept.push_back(item);
    }
  }
  push_op(GraphOp::With{std::move(projected), clause.distinct && !distinct_after_where,
                        std::nullopt});
  if (!distinct_after_where) {
    if (clause.order_by && !sort_before) bind_order_by(sort_items, bindings);
    bind_skip_limit(clause.skip, clause.limit);
  }
  if (clause.where_clause && !where_before) {
    for (const auto& [name, id] : where_names) names[name] = id;
    for (const auto& [name, path] : where_paths) path_variables[name] = path;
    // After DISTINCT only the projected columns remain; a projected expression names its own.
    const AstExpr predicate =
        clause.distinct && !distinct_after_where
            ? rewrite_against_projected_columns(clause.where_clause->predicate, bindings)
            : clause.where_clause->predicate;
    bind_where_predicate(predicate, clause.where_clause->span);
    for (const auto& [name, id] : where_names) names.erase(name);
    for (const auto& [name, path] : where_paths) path_variables.erase(name);
  }
  if (distinct_after_where) {
    for (auto& item : kept) item.expr = push(IrExpr::VarRef{*item.out_var});
    push_op(GraphOp::With{std::move(kept), true, std::nullopt});
    if (clause.order_by) bind_order_by(sort_items, bindings);
  }
}

}  // namespace kw::ir::binder
