/*
 * Reshapes the item lists of WITH and RETURN and answers questions about their names and
 * aggregates. The functions that build lists leave their input untouched and return a new vector,
 * so they can be chained: the star is expanded into unaliased items, display texts then become
 * aliases, and aliased items can be turned into plain references for a later projection. Order
 * matters in that chain, because the duplicate check and the pass-through step look at aliases
 * alone. Diagnostics go to the Binder that is passed in, and the id sort works in place.
 */
#include "ir/binder/projection_items.h"

#include <algorithm>

#include "ir/binder/ast_analysis.h"
#include "ir/binder/ast_equivalence.h"

namespace kw::ir::binder {
namespace {

bool is_star(const ReturnItem& item) {
  const auto* name = bare_var_name(item.expr);
  return name != nullptr && *name == "*";
}

}  // namespace

std::vector<SortItem> sort_items_of(const std::optional<cypher::OrderByClause>& order_by) {
  return order_by ? order_by->items : std::vector<SortItem>{};
}

std::vector<ReturnItem> expand_projection_wildcard(const std::vector<ReturnItem>& items,
                                                   const Binder& binder) {
  // Without a star the items come back as a plain copy and the scope is not gathered.
  if (std::none_of(items.begin(), items.end(), is_star)) return items;
  // The set merges variable and path names, so a name found in both maps yields one column. With
  // `b` and `a` in scope, `*, 1 AS x` becomes `a`, `b`, `x`.
  std::set<std::string, std::less<>> scope;
  for (const auto& [name, id] : binder.names) scope.insert(name);
  for (const auto& [name, path] : binder.path_variables) scope.insert(name);
  std::vector<ReturnItem> out;
  for (const auto& item : items) {
    if (!is_star(item)) {
      out.push_back(item);
      continue;
    }
    for (const auto& name : scope) {
      // The new item has no alias, just the name as its display text; alias_return_items later
      // turns that into the alias. The span is the star's own, so a diagnostic points there.
      out.push_back(ReturnItem{AstExpr(cypher::VarRef{name, item.span}), std::nullopt, name,
                               item.span});
    }
  }
  return out;
}

void check_duplicate_result_aliases(const std::vector<ReturnItem>& items, Binder& binder) {
  std::set<std::string, std::less<>> seen;
  for (const auto& item : items) {
    // Unaliased items are not compared, so `a, a` is reported only if the aliases have been filled
    // in before.
    if (!item.alias) continue;
    // The first use of an alias is accepted and the later ones are reported: three columns named
    // `x` give two diagnostics.
    if (!seen.insert(*item.alias).second) {
      binder.error("multiple result columns with the same name `" + *item.alias + "`", item.span,
                   DiagnosticKind::kSemanticError);
    }
  }
}

std::set<std::string, std::less<>> projection_name_set(
    const std::vector<ProjectionBinding>& bindings) {
  std::set<std::string, std::less<>> out;
  for (const auto& b : bindings) out.insert(b.name);
  return out;
}

bool order_by_aggregates_missing_from_projection(const std::vector<ReturnItem>& items,
                                                 const std::vector<SortItem>& sort_items) {
  std::vector<AstExpr> projected;
  for (const auto& item : items) collect_aggregate_calls(item.expr, projected);
  std::vector<AstExpr> sorted;
  for (const auto& s : sort_items) collect_aggregate_calls(s.expr, sorted);
  // One unmatched call decides the answer. An ORDER BY without aggregates leaves this loop empty
  // and gives false.
  for (const auto& call : sorted) {
    const bool found = std::any_of(projected.begin(), projected.end(), [&](const AstExpr& p) {
      return ast_subexpr_equivalent(p, call);
    });
    if (!found) return true;
  }
  return false;
}

std::optional<std::string> return_item_output_name(const ReturnItem& item) {
  if (item.alias) return item.alias;
  if (const auto* name = bare_var_name(item.expr)) return *name;
  return std::nullopt;
}

std::vector<ReturnItem> alias_return_items(const std::vector<ReturnItem>& items) {
  std::vector<ReturnItem> out;
  for (const auto& item : items) {
    ReturnItem copy = item;
    // An explicit alias wins over the display text; an item with neither stays unaliased.
    if (!copy.alias && copy.display) copy.alias = copy.display;
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<ReturnItem> pass_through_return_items(const std::vector<ReturnItem>& items) {
  std::vector<ReturnItem> out;
  for (const auto& item : items) {
    // Items without an alias are dropped, since there is no name to refer to them by; run
    // alias_return_items first to keep those that have a display text.
    if (!item.alias) continue;
    out.push_back(ReturnItem{AstExpr(cypher::VarRef{*item.alias, item.span}), item.alias,
                             item.alias, item.span});
  }
  return out;
}

void sort_var_ids(std::vector<VarId>& ids) {
  std::stable_sort(ids.begin(), ids.end(),
                   [](VarId a, VarId b) { return a.value < b.value; });
}

}  // namespace kw::ir::binder
