#pragma once

// Operations on the projection items of WITH and RETURN.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ir/binder/binder.h"

namespace kw::ir::binder {

// The items with every `*` replaced by one item per name in scope, in byte order.
std::vector<ReturnItem> expand_projection_wildcard(const std::vector<ReturnItem>& items,
                                                   const Binder& binder);
// One diagnostic per repeated alias.
void check_duplicate_result_aliases(const std::vector<ReturnItem>& items, Binder& binder);
std::set<std::string, std::less<>> projection_name_set(
    const std::vector<ProjectionBinding>& bindings);
// True when an aggregate of the ORDER BY has no equivalent among the items' aggregates.
bool order_by_aggregates_missing_from_projection(const std::vector<ReturnItem>& items,
                                                 const std::vector<SortItem>& sort_items);

// The alias, else the name of a bare variable, else nothing.
std::optional<std::string> return_item_output_name(const ReturnItem& item);
// Every unaliased item with a display text gets it as its alias.
std::vector<ReturnItem> alias_return_items(const std::vector<ReturnItem>& items);
// One item per aliased input: a reference to the alias under the same name.
std::vector<ReturnItem> pass_through_return_items(const std::vector<ReturnItem>& items);
void sort_var_ids(std::vector<VarId>& ids);
// The ORDER BY items, none without one.
std::vector<SortItem> sort_items_of(const std::optional<cypher::OrderByClause>& order_by);

}  // namespace kw::ir::binder
