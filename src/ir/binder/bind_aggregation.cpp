// Aggregate calls and the projections that group by: WITH and RETURN whose items are aggregate
// calls, and those whose items compute over aggregate results.

#include <algorithm>

#include "ir/binder/ast_analysis.h"
#include "ir/binder/ast_equivalence.h"
#include "ir/binder/function_names.h"
#include "ir/binder/projection_items.h"

namespace kw::ir::binder {

using K = AstExpr::Kind;

namespace {

// Prefixes of generated names. The number appended keeps names with the same prefix apart: a
// position in the aggregate list for the first, a variable's number for the second, which also
// serves the endpoints of relationships.
constexpr std::string_view kAggregatePrefix = "__agg_";
constexpr std::string_view kHiddenPathPrefix = "__path_";

// `position` is the index in the list of aggregates, so the name of entry `i` can be computed
// again as `aggregate_name(i)` instead of being stored. Inserting or reordering entries would
// break that link.
std::string aggregate_name(size_t position) {
  return std::string(kAggregatePrefix) + std::to_string(position);
}

// Node and relationship entries that travel through a grouping step.
struct CarriedEntities {
  // Copies of the binder's entries, taken with `keep` before the scope is cleared and written back
  // with `enter` afterwards. They are listed by variable and not by name, so they fit an entity
  // that keeps its variable under a new alias.
  std::vector<std::pair<VarId, std::optional<std::string>>> labels;
  std::vector<std::pair<VarId, std::vector<std::string>>> more_labels;
  std::vector<std::pair<VarId, std::optional<std::string>>> types;
  std::vector<std::pair<VarId, Binder::RelEnds>> endpoints;

  void keep(const Binder& b, VarId v) {
    if (const auto it = b.node_labels.find(v); it != b.node_labels.end()) {
      labels.emplace_back(v, it->second);
    }
    if (const auto it = b.node_more_labels.find(v); it != b.node_more_labels.end()) {
      more_labels.emplace_back(v, it->second);
    }
    // Endpoints are looked up just for a variable with a relationship type entry, even if the type
    // in that entry is empty.
    if (const auto it = b.relationship_types.find(v); it != b.relationship_types.end()) {
      types.emplace_back(v, it->second);
      if (const auto e = b.endpoints.find(v); e != b.endpoints.end()) {
        endpoints.emplace_back(v, e->second);
      }
    }
  }
  // Leaves the collected entries in place, so it can run once per scope: the computed form enters
  // them after the grouping and again after the projection. A variable kept twice is simply
  // assigned twice.
  void enter(Binder& b) const {
    for (const auto& [v, l] : labels) b.node_labels[v] = l;
    for (const auto& [v, l] : more_labels) b.node_more_labels[v] = l;
    for (const auto& [v, t] : types) b.relationship_types[v] = t;
    for (const auto& [v, e] : endpoints) b.endpoints[v] = e;
  }
};

// The endpoints of a grouped relationship join the keys, so that startNode and endNode still
// name bound nodes after the aggregation; a directed relationship fixes both, so no group
// splits. Returns the endpoints added.
// Groups by an entity's identity once, however many items name it: a path and one of its
// nodes, or a path twice, would otherwise give the grouping two columns of one name.
void group_by_var(Binder& b, GraphOp::Aggregate& aggregate, VarId v) {
  const bool keyed = std::find(aggregate.group_vars.begin(), aggregate.group_vars.end(),
                               std::optional<VarId>(v)) != aggregate.group_vars.end();
  if (keyed) return;
  // The three vectors run in parallel, where position `i` describes one key, so each must grow by
  // one here. The key goes out under the variable it came in with, which is why no alias is
  // needed.
  aggregate.group_by.push_back(b.push(IrExpr::VarRef{v}));
  aggregate.group_aliases.emplace_back(std::nullopt);
  aggregate.group_vars.emplace_back(v);
}

// Must run after the items have added their keys, since it skips endpoints that are keys already,
// and before the aggregate is moved into its operation, since it still appends to it.
std::vector<VarId> group_by_endpoints(Binder& b, GraphOp::Aggregate& aggregate,
                                      CarriedEntities& carried) {
  std::vector<VarId> added;
  // A copy, because the loop body appends to `carried` and changes its endpoints, which would
  // upset iteration over the original.
  const auto endpoints = carried.endpoints;
  for (const auto& [rel, ends] : endpoints) {
    if (ends.either_way) {
      // Matched either way round, the relationship groups by its stored start and end, not by
      // the pattern's two nodes, which would split its group in two.
      const std::optional<std::string> common = b.common_label(ends);
      // Two new variables stand for the stored start and end, whichever pattern node each of them
      // matched.
      Binder::RelEnds stored{b.fresh_var(), b.fresh_var()};
      for (const bool start : {true, false}) {
        const VarId end = start ? stored.first : stored.second;
        aggregate.group_by.push_back(b.stored_end_expr(rel, ends, start, true));
        // With the end variable numbered 7, the column is called `__path_7`.
        aggregate.group_aliases.emplace_back(std::string(kHiddenPathPrefix) +
                                             std::to_string(end.value));
        aggregate.group_vars.emplace_back(end);
        // Either pattern node may turn out to be the stored start, so both ends get the one label
        // entry that `common_label` gave for the pair.
        carried.labels.emplace_back(end, common);
        added.push_back(end);
      }
      // Points the carried relationship at the new pair, so that `enter` later restores endpoints
      // that exist as keys of the grouping.
      for (auto& [r, e] : carried.endpoints) {
        if (r == rel) e = stored;
      }
      continue;
    }
    for (const VarId e : {ends.first, ends.second}) {
      // For `(a)-[r]->(b)` grouped by `a` and `r`, `a` is found and just `b` is added. The search
      // is repeated for each end, so a loop from `a` to `a` adds its node once.
      const bool keyed = std::find(aggregate.group_vars.begin(), aggregate.group_vars.end(),
                                   std::optional<VarId>(e)) != aggregate.group_vars.end();
      if (keyed) continue;
      aggregate.group_by.push_back(b.push(IrExpr::VarRef{e}));
      aggregate.group_aliases.emplace_back(std::nullopt);
      aggregate.group_vars.emplace_back(e);
      // The added node needs its label entries after the scope is cleared, just like a node that
      // an item names.
      carried.keep(b, e);
      added.push_back(e);
    }
  }
  return added;
}

std::vector<VarId> sorted_components(const PathBinding& path) {
  std::vector<VarId> ids = path.component_ids();
  // `std::unique` removes adjacent repeats, so the sort has to come first. A path that passes a
  // node twice yields it once.
  sort_var_ids(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// Binds one aggregate call in the current scope, so it must run before the scope is cleared for
// the grouping's results. The caller chooses the alias and the output variable, and the result is
// not yet part of any operation.
AggExpr Binder::build_agg_expr(const cypher::FunctionCall& call, AggFunc base, std::string alias,
                               VarId out_var) {
  AggExpr agg;
  agg.func = base;
  agg.alias = std::move(alias);
  agg.out_var = out_var;
  if (base == AggFunc::kPercentileDisc || base == AggFunc::kPercentileCont) {
    if (call.star || call.args.size() != 2) {
      error("percentile aggregate functions require value and percentile arguments", call.span,
            DiagnosticKind::kSemanticError);
    }
    if (call.distinct) {
      error("percentile aggregate functions do not support DISTINCT", call.span,
            DiagnosticKind::kSemanticError);
    }
    // The code goes on after `error`, so these size checks keep a call with too few arguments from
    // being indexed past its end. Whatever arguments there are still get bound.
    if (!call.args.empty()) agg.arg = bind_expr(*call.args[0]);
    if (call.args.size() >= 2) agg.percentile = bind_expr(*call.args[1]);
    return agg;
  }
  if (const auto refusal =
          arity_refusal(full_function_name(call.name), call.args.size(), call.star)) {
    error(*refusal, call.span, DiagnosticKind::kSemanticError);
    return agg;
  }
  // `count(*)` ends here with no argument set. The test for an empty list also protects the
  // `args[0]` below.
  if (call.star || call.args.empty()) return agg;
  // count(x) of a bare variable counts its non-null values, like any other argument.
  if (base == AggFunc::kCollect) {
    // `collect` may gather structured values, so that binding is tried first; an empty result
    // means the argument is an ordinary expression.
    auto arg = bind_structured_value(*call.args[0], call.span, true);
    agg.arg = arg ? *arg : bind_expr(*call.args[0]);
  } else {
    agg.arg = bind_expr(*call.args[0]);
  }
  // DISTINCT is expressed by a different function kind and not by a flag.
  if (call.distinct) {
    switch (base) {
      case AggFunc::kCount:
        agg.func = AggFunc::kCountDistinct;
        break;
      case AggFunc::kSum:
        agg.func = AggFunc::kSumDistinct;
        break;
      case AggFunc::kAvg:
        agg.func = AggFunc::kAvgDistinct;
        break;
      case AggFunc::kCollect:
        agg.func = AggFunc::kCollectDistinct;
        break;
      // `min` and `max` keep their kind, because repeats cannot change them: the minimum of 3, 3,
      // 5 is 3 either way. Percentiles have returned above.
      default:
        break;
    }
  }
  return agg;
}

// Returns the expression with its aggregate calls replaced by generated variables, and appends the
// calls to `aggs`. With `aggs` empty, `count(n) + sum(n.x) * 2` becomes `__agg_0 + __agg_1 * 2`; a
// further call with the same list goes on at `__agg_2`.
AstExpr Binder::extract_aggregates(const AstExpr& expr, std::vector<AggExpr>& aggs) {
  // One copy, rewritten in place, so that deep expressions are not copied once per level.
  AstExpr out = expr;
  extract_aggregates_in_place(out, aggs);
  return out;
}

void Binder::extract_aggregates_in_place(AstExpr& out, std::vector<AggExpr>& aggs) {
  // An aggregate is taken whole, and the walk does not go into its arguments; they are bound by
  // `build_agg_expr`.
  if (const auto func = agg_func_of(out)) {
    const auto* call = out.as<cypher::FunctionCall>();
    // The size is read before the push, so the number in the name equals the index the entry is
    // about to get.
    const std::string name = aggregate_name(aggs.size());
    const VarId id = variable_id(name);
    aggs.push_back(build_agg_expr(*call, *func, name, id));
    // `call` points into `out`, so the binding above and this copy of the span must come before
    // the assignment that replaces the node.
    const Span span = call->span;
    out = AstExpr(cypher::VarRef{name, span});
    return;
  }
  const auto rewrite = [&](cypher::ExprBox& box) { extract_aggregates_in_place(*box, aggs); };
  switch (out.kind()) {
    case K::kProperty:
      rewrite(out.as<cypher::PropertyAccess>()->object);
      break;
    case K::kBinaryOp: {
      auto* b = out.as<cypher::BinaryOp>();
      rewrite(b->left);
      rewrite(b->right);
      break;
    }
    case K::kStringOp: {
      auto* b = out.as<cypher::StringOpExpr>();
      rewrite(b->expr);
      rewrite(b->pattern);
      break;
    }
    case K::kRegexMatch: {
      auto* b = out.as<cypher::RegexMatchExpr>();
      rewrite(b->expr);
      rewrite(b->pattern);
      break;
    }
    case K::kInList: {
      auto* b = out.as<cypher::InListExpr>();
      rewrite(b->expr);
      rewrite(b->list);
      break;
    }
    case K::kUnaryOp:
      rewrite(out.as<cypher::UnaryOp>()->expr);
      break;
    case K::kIsNull:
      rewrite(out.as<cypher::IsNullExpr>()->expr);
      break;
    case K::kParenthesized:
      rewrite(out.as<cypher::ParenthesizedExpr>()->inner);
      break;
    case K::kFunctionCall:
      // The aggregate test above has failed for this call, so it is an ordinary function whose
      // arguments may hold aggregates: `size(collect(x))` becomes `size(__agg_0)`.
      for (auto& a : out.as<cypher::FunctionCall>()->args) rewrite(a);
      break;
    case K::kList:
      for (auto& a : out.as<cypher::ListLiteral>()->elements) rewrite(a);
      break;
    case K::kMap:
      for (auto& [key, value] : out.as<cypher::MapLiteral>()->entries) rewrite(value);
      break;
    case K::kCase: {
      auto* c = out.as<cypher::CaseExpr>();
      if (c->subject) rewrite(*c->subject);
      for (auto& w : c->when_clauses) {
        rewrite(w.condition);
        rewrite(w.result);
      }
      if (c->else_expr) rewrite(*c->else_expr);
      break;
    }
    case K::kListComprehension:
      rewrite(out.as<cypher::ListComprehension>()->list);
      break;
    case K::kQuantifier: {
      auto* q = out.as<cypher::Quantifier>();
      rewrite(q->list);
      rewrite(q->predicate);
      break;
    }
    default:
      break;
  }
}

// Splits the clause into a grouping and a projection over its results. `WITH a.x AS k, count(*) +
// 1 AS c` groups by `k` and computes `__agg_0`, then projects `k` and `__agg_0 + 1 AS c`.
// Expressions over input rows are bound first; the scope is then replaced twice, by the grouping's
// results and by the projection's outputs.
void Binder::bind_computed_aggregation(const cypher::WithClause& clause,
                                       const std::vector<ReturnItem>& items) {
  GraphOp::Aggregate aggregate;
  std::vector<ProjectionBinding> keys;
  struct CarriedNode {
    std::string name;
    VarId var;
  };
  std::vector<CarriedNode> carried_vars;  // entity keys, by output name
  CarriedEntities carried;
  std::vector<std::pair<std::string, PathBinding>> carried_paths;
  std::vector<std::pair<std::string, VarId>> agg_names;
  struct Output {
    std::string name;
    AstExpr expr;
    Span span;
    AstExpr written;  // the item as written, which a later ORDER BY or WHERE may repeat
  };
  std::vector<Output> outputs;

  // The keys are gathered in a pass of their own, because an item may compute with a key written
  // after it, as in `WITH a.x + count(*) AS c, a.x AS x`.
  for (const auto& item : items) {
    if (contains_aggregate(item.expr)) continue;
    const auto name = return_item_output_name(item);
    if (!name) {
      error("a non-variable WITH item must be aliased (`expr AS name`)", item.span,
            DiagnosticKind::kUnsupportedForm);
      continue;
    }
    const std::string* bare = bare_var_name(item.expr);
    if (bare != nullptr && path_variables.contains(*bare)) {
      // A path is grouped by the nodes and relationships it consists of, and its binding is
      // restored once they have come through the grouping.
      const PathBinding path = path_variables.at(*bare);
      for (const VarId v : sorted_components(path)) {
        group_by_var(*this, aggregate, v);
        carried.keep(*this, v);
      }
      carried_paths.emplace_back(*name, path);
      continue;
    }
    // A bare variable with a node or relationship entry, or a call that `endpoint_of_call`
    // resolves to a variable, is grouped by that variable. Other expressions are grouped by value,
    // under a fresh one.
    std::optional<VarId> entity;
    if (bare != nullptr) {
      if (const auto id = name_id(*bare);
          id && (node_labels.contains(*id) || relationship_types.contains(*id))) {
        entity = *id;
      }
    } else if (const auto* call = item.expr.as<cypher::FunctionCall>()) {
      entity = endpoint_of_call(*call);
    }
    if (entity) {
      group_by_var(*this, aggregate, *entity);
      keys.push_back(ProjectionBinding{*name, item.expr, *entity});
      carried_vars.push_back(CarriedNode{*name, *entity});
      carried.keep(*this, *entity);
      continue;
    }
    const VarId g = fresh_var();
    // Bound here because the variables it reads belong to the input scope, which is cleared after
    // the grouping.
    aggregate.group_by.push_back(bind_expr(item.expr));
    aggregate.group_aliases.emplace_back(*name);
    aggregate.group_vars.emplace_back(g);
    keys.push_back(ProjectionBinding{*name, item.expr, g});
  }

  for (const auto& item : items) {
    const auto name = return_item_output_name(item);
    if (!name) {
      error("an aggregate expression in WITH must be aliased (`expr AS name`)", item.span,
            DiagnosticKind::kUnsupportedForm);
      continue;
    }
    if (!contains_aggregate(item.expr)) {
      // The grouping has already computed a key item, so its output is a reference to the item's
      // own name: `a.x AS k` is projected as `k`.
      outputs.push_back(
          Output{*name, AstExpr(cypher::VarRef{*name, item.span}), item.span, item.expr});
      continue;
    }
    std::vector<AstExpr> refs;
    collect_free_references(item.expr, {}, refs);
    for (const auto& ref : refs) {
      // What an item reads outside its aggregates must itself be a grouping key. `a.x + count(*)`
      // passes if `a.x` is an item as well; a key `a.x + 1` does not help, since a key must be a
      // variable or property to count. One error per item is enough, hence the break.
      const bool grouped = std::any_of(keys.begin(), keys.end(), [&](const ProjectionBinding& k) {
        const AstExpr& key = unparen(k.expr);
        return (key.kind() == K::kVar || key.kind() == K::kProperty) &&
               ast_expr_equivalent(ref, k.expr);
      });
      if (!grouped) {
        error(std::string(kAmbiguousAggregation), item.span, DiagnosticKind::kSemanticError);
        break;
      }
    }
    // Marks where this item's aggregates start, as the list is shared by the whole clause.
    const size_t before = aggregate.aggs.size();
    AstExpr rewritten = extract_aggregates(item.expr, aggregate.aggs);
    for (size_t i = before; i < aggregate.aggs.size(); ++i) {
      agg_names.emplace_back(aggregate_name(i), *aggregate.aggs[i].out_var);
    }
    // An item with a single aggregate lends it its output name as alias. The rewritten expression
    // still finds the result through `agg_names`, which holds the generated name.
    if (aggregate.aggs.size() == before + 1) aggregate.aggs[before].alias = *name;
    outputs.push_back(Output{*name, std::move(rewritten), item.span, item.expr});
  }
  // An aggregate the ORDER BY reads beyond the projected ones is computed by the grouping too,
  // under a hidden name that the projection carries to the sort.
  std::vector<SortItem> order_items = sort_items_of(clause.order_by);
  std::vector<std::pair<std::string, VarId>> sort_aggs;
  for (auto& item : order_items) {
    const auto is_output = [&](const Output& out) {
      return ast_expr_equivalent(out.written, item.expr);
    };
    // A sort key that repeats an item is left alone, to be matched with that item's column later.
    // With `count(*) + 1 AS c` projected, `ORDER BY sum(a.y)` is not an output, so the sum becomes
    // `__agg_1` and the sort key a reference to it.
    if (!contains_aggregate(item.expr) || std::any_of(outputs.begin(), outputs.end(), is_output)) {
      continue;
    }
    const size_t before = aggregate.aggs.size();
    item.expr = extract_aggregates(item.expr, aggregate.aggs);
    for (size_t i = before; i < aggregate.aggs.size(); ++i) {
      sort_aggs.emplace_back(aggregate_name(i), *aggregate.aggs[i].out_var);
    }
  }
  const std::vector<VarId> endpoint_keys = group_by_endpoints(*this, aggregate, carried);
  // The aggregate is moved away here, so the variables needed later have been copied into
  // `agg_names` and `sort_aggs` beforehand.
  push_op(std::move(aggregate));

  clear_scope();
  // From here the outputs are bound against the grouping's results: the keys by output name and
  // the aggregates by generated name.
  for (const auto& k : keys) names[k.name] = k.variable;
  for (const auto& [n, v] : agg_names) names[n] = v;
  carried.enter(*this);
  for (const auto& [n, p] : carried_paths) path_variables[n] = p;

  std::vector<ProjectItem> projected;
  std::vector<std::pair<std::string, VarId>> final_names;
  std::vector<std::pair<std::string, PathBinding>> final_paths;
  std::vector<ProjectionBinding> columns;
  for (const auto& out : outputs) {
    // Key expressions inside a computed item turn into key names, since the input variables are
    // out of scope: with `a.x AS k`, `a.x + __agg_0` becomes `k + __agg_0`.
    const AstExpr rewritten = rewrite_ast_expr_against_projection(out.expr, keys, {});
    const ExprId expr = bind_expr(rewritten);
    const auto entity = std::find_if(carried_vars.begin(), carried_vars.end(),
                                     [&](const CarriedNode& c) { return c.name == out.name; });
    // An entity keeps its variable through the projection, so the carried labels, types and
    // endpoints still apply to it. A computed value gets a new one.
    const VarId var = entity != carried_vars.end() ? entity->var : fresh_var();
    projected.push_back(ProjectItem{expr, out.name, var});
    final_names.emplace_back(out.name, var);
    // Pairs the name with the item as written and not with the rewritten form, because ORDER BY
    // and WHERE repeat what the query says.
    columns.push_back(ProjectionBinding{out.name, out.written, var});
    for (const auto& [n, p] : carried_paths) {
      if (n == out.name) final_paths.emplace_back(n, p);
    }
  }
  // Variables that no output carries but that paths and relationship endpoints still refer to. The
  // projection has to pass them on as extra columns, or those bindings would name variables that
  // it does not yield.
  std::vector<VarId> hidden;
  // A component that is an output already travels under its own name.
  for (const auto& [n, p] : carried_paths) {
    for (const VarId v : p.component_ids()) {
      if (std::none_of(carried_vars.begin(), carried_vars.end(),
                       [&](const CarriedNode& c) { return c.var == v; })) {
        hidden.push_back(v);
      }
    }
  }
  for (const VarId v : endpoint_keys) {
    if (std::none_of(carried_vars.begin(), carried_vars.end(),
                     [&](const CarriedNode& c) { return c.var == v; })) {
      hidden.push_back(v);
    }
  }
  sort_var_ids(hidden);
  // Two paths may share a node, and an endpoint may be part of a path; each variable must become
  // one column.
  hidden.erase(std::unique(hidden.begin(), hidden.end()), hidden.end());
  for (const VarId v : hidden) {
    projected.push_back(ProjectItem{push(IrExpr::VarRef{v}),
                                    std::string(kHiddenPathPrefix) + std::to_string(v.value), v});
  }
  // The sort runs after the projection, so its additional aggregates have to pass through it as
  // columns.
  for (const auto& [n, v] : sort_aggs) {
    projected.push_back(ProjectItem{push(IrExpr::VarRef{v}), n, v});
  }
  push_op(GraphOp::With{std::move(projected), clause.distinct, std::nullopt});

  clear_scope();
  // The second change of scope: outputs by their final names, with the sort's aggregates added
  // until the ORDER BY is bound.
  for (const auto& [n, v] : final_names) names[n] = v;
  for (const auto& [n, v] : sort_aggs) names[n] = v;
  carried.enter(*this);
  for (const auto& [n, p] : final_paths) path_variables[n] = p;

  // Uses `order_items` and not the clause's own list, because the aggregates in it have been
  // replaced by references.
  if (clause.order_by) bind_order_by_after_aggregation(order_items, columns);
  // Later clauses see only the outputs.
  for (const auto& [n, v] : sort_aggs) names.erase(n);
  bind_skip_limit(clause.skip, clause.limit);
  // The WHERE of a WITH filters the projected rows, after its ORDER BY, SKIP and LIMIT.
  if (clause.where_clause) {
    // The predicate may repeat an item instead of naming it: with `count(*) + 1 AS c`, `count(*) +
    // 1 > 5` is bound as `c > 5`.
    bind_where_predicate(rewrite_against_projected_columns(clause.where_clause->predicate, columns),
                         clause.where_clause->span);
  }
}

// Handles items that are each a plain aggregate call or a key, such as `WITH a, count(*) AS c`.
// Nothing is computed over the results, so the grouping's own outputs serve as the columns and no
// projection follows.
void Binder::bind_aggregating_with(const cypher::WithClause& clause,
                                   const std::vector<ReturnItem>& items) {
  GraphOp::Aggregate aggregate;
  std::vector<ProjectionBinding> bindings;
  std::vector<std::pair<std::string, VarId>> outputs;
  CarriedEntities carried;
  std::vector<std::pair<std::string, PathBinding>> paths;

  for (const auto& item : items) {
    const auto name = return_item_output_name(item);
    if (const auto func = agg_func_of(item.expr)) {
      if (!name) {
        error("an aggregate in WITH must be aliased (`count(*) AS name`)", item.span,
              DiagnosticKind::kUnsupportedForm);
        continue;
      }
      // The aggregate writes straight to the variable that the output name will stand for.
      const VarId o = fresh_var();
      aggregate.aggs.push_back(
          build_agg_expr(*item.expr.as<cypher::FunctionCall>(), *func, *name, o));
      bindings.push_back(ProjectionBinding{*name, item.expr, o});
      outputs.emplace_back(*name, o);
      continue;
    }
    const std::string* bare = bare_var_name(item.expr);
    if (bare != nullptr && path_variables.contains(*bare)) {
      const PathBinding path = path_variables.at(*bare);
      for (const VarId c : sorted_components(path)) {
        group_by_var(*this, aggregate, c);
        carried.keep(*this, c);
      }
      paths.emplace_back(*name, path);
      continue;
    }
    std::optional<VarId> entity;
    if (bare != nullptr) {
      if (const auto id = name_id(*bare);
          id && (node_labels.contains(*id) || relationship_types.contains(*id))) {
        entity = *id;
      }
    } else if (const auto* call = item.expr.as<cypher::FunctionCall>()) {
      entity = endpoint_of_call(*call);
    }
    if (!name) {
      error("a non-variable WITH item must be aliased (`expr AS name`)", item.span,
            DiagnosticKind::kUnsupportedForm);
      continue;
    }
    if (entity) {
      // `WITH a, a AS b, count(*) AS c` adds one key for the entity, while both names are recorded
      // below and lead to the same variable.
      group_by_var(*this, aggregate, *entity);
      bindings.push_back(ProjectionBinding{*name, item.expr, *entity});
      outputs.emplace_back(*name, *entity);
      carried.keep(*this, *entity);
      continue;
    }
    // Must be bound while the input scope is still in place; the fresh variable then stands for
    // the grouped value.
    const ExprId expr = bind_expr(item.expr);
    const VarId g = fresh_var();
    aggregate.group_by.push_back(expr);
    aggregate.group_aliases.emplace_back(*name);
    aggregate.group_vars.emplace_back(g);
    bindings.push_back(ProjectionBinding{*name, item.expr, g});
    outputs.emplace_back(*name, g);
  }
  // The added endpoints are keys of the grouping and nothing drops them afterwards, so the
  // returned list is not needed here.
  group_by_endpoints(*this, aggregate, carried);
  clear_scope();
  // Replacing the scope before the operation is pushed does no harm, as the expressions in
  // `aggregate` are bound already.
  for (const auto& [n, v] : outputs) names[n] = v;
  carried.enter(*this);
  for (const auto& [n, p] : paths) path_variables[n] = p;
  push_op(std::move(aggregate));
  if (clause.order_by) bind_order_by_after_aggregation(sort_items_of(clause.order_by), bindings);
  bind_skip_limit(clause.skip, clause.limit);
  // The WHERE of a WITH filters the projected rows, after its ORDER BY, SKIP and LIMIT.
  if (clause.where_clause) {
    // Names the columns wherever the predicate repeats an item: with `a.x AS k`, `a.x > 1` is
    // bound as `k > 1`.
    bind_where_predicate(
        rewrite_against_projected_columns(clause.where_clause->predicate, bindings),
        clause.where_clause->span);
  }
}

// The returned bindings follow the written order of the items and pair each column's name and
// variable with its expression.
std::vector<ProjectionBinding> Binder::bind_aggregating_return(
    const std::vector<ReturnItem>& items) {
  GraphOp::Aggregate aggregate;
  std::vector<ProjectionBinding> bindings;
  for (size_t i = 0; i < items.size(); ++i) {
    const ReturnItem& item = items[i];
    if (const auto func = agg_func_of(item.expr)) {
      // The alias comes first, then the display text, then a name made from the item's position: a
      // third item with neither is `agg_2`, or `group_2` if it is a key.
      const std::string name =
          item.alias.value_or(item.display.value_or("agg_" + std::to_string(i)));
      const VarId h = fresh_var();
      aggregate.aggs.push_back(
          build_agg_expr(*item.expr.as<cypher::FunctionCall>(), *func, name, h));
      bindings.push_back(ProjectionBinding{name, item.expr, h});
      continue;
    }
    // Structured values are tried first, and an empty result falls back to ordinary binding. The
    // key gets a fresh variable below in either case.
    auto expr = bind_structured_value(item.expr, item.span, true);
    if (!expr) expr = bind_expr(item.expr);
    aggregate.group_by.push_back(*expr);
    const std::string name =
        item.alias.value_or(item.display.value_or("group_" + std::to_string(i)));
    const VarId t = fresh_var();
    aggregate.group_aliases.emplace_back(name);
    aggregate.group_vars.emplace_back(t);
    bindings.push_back(ProjectionBinding{name, item.expr, t});
  }
  // The aggregation yields its keys before its aggregates; callers read the result's columns
  // by position, so a key written after an aggregate is moved back to where it was written.
  bool keys_first = true;
  bool seen_aggregate = false;
  for (const auto& item : items) {
    const bool is_aggregate = agg_func_of(item.expr).has_value();
    // `a.x, count(*)` keeps the flag; `count(*), a.x` clears it at the second item, because a key
    // follows an aggregate.
    if (!is_aggregate && seen_aggregate) keys_first = false;
    seen_aggregate = seen_aggregate || is_aggregate;
  }
  push_op(std::move(aggregate));
  if (!keys_first) {
    std::vector<ProjectItem> in_order;
    // For `count(*), a.x` the grouping yields `a.x` and then the count, and this projection swaps
    // them back. The variables are passed through unchanged, so `bindings` stays valid with or
    // without this step.
    for (const auto& b : bindings) {
      in_order.push_back(ProjectItem{push(IrExpr::VarRef{b.variable}), b.name, b.variable});
    }
    push_op(GraphOp::Project{std::move(in_order), false});
  }
  clear_scope();
  // Names map to variables, so if two columns share a name the later one is found by lookup; the
  // returned list still holds both.
  for (const auto& b : bindings) names[b.name] = b.variable;
  return bindings;
}

}  // namespace kw::ir::binder
