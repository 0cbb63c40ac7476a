#pragma once

#include <optional>
#include <string>
#include <vector>

#include "relational/logical_plan.h"

namespace kw::relational {

// The schemas of leaf and unnest nodes, shared by the node constructors and the builder.
RelResult<SchemaPtr> derive_values_schema(const std::vector<std::vector<Expr>>& rows,
                                          const SchemaPtr& names);
RelResult<SchemaPtr> derive_scan_schema(const std::string& table, const TableProvider& source,
                                        const std::optional<std::vector<size_t>>& projection);
RelResult<SchemaPtr> derive_unnest_schema(const LogicalPlan& input, const Column& column);

}  // namespace kw::relational
