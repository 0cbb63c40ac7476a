#include "rel/expr/value_shapes.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>

#include "plan/edge_property_names.h"
#include "plan/read_node_schemas.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "relational/functions/function.h"
#include "storage/topology/table_schemas.h"

namespace kw::rel {

using relational::Expr;

namespace {

LowerResult<Expr> named_struct(std::vector<Expr> args) {
  return call_builtin_fn("named_struct", std::move(args));
}

bool is_time_names(std::string_view n) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "hour", "minute", "second", "millisecond", "microsecond", "nanosecond"};
  return std::ranges::find(kNames, n) != kNames.end();
}

bool is_date_names(std::string_view n) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "year", "quarter", "month", "week", "weekYear", "day", "ordinalDay", "weekDay",
      "dayOfQuarter"};
  return std::ranges::find(kNames, n) != kNames.end();
}

bool is_offset_names(std::string_view n) {
  return n == "offset" || n == "timezone" || n == "offsetMinutes" || n == "offsetSeconds";
}

}  // namespace

LowerResult<Expr> build_node_value_struct(const std::string& var, Expr labels,
                                          const std::vector<std::string>& props) {
  std::vector<std::pair<std::string, Expr>> values;
  for (const auto& p : props) values.emplace_back(p, qualified_column(var, p));
  return build_node_value_struct(var, std::move(labels), std::move(values));
}

LowerResult<Expr> build_node_value_struct(const std::string& var, Expr labels,
                                          std::vector<std::pair<std::string, Expr>> values) {
  std::vector<Expr> args{relational::lit_str("node_uuid"), qualified_column(var, "node_uuid"),
                         relational::lit_str("labels"), std::move(labels)};
  for (auto& [p, value] : values) {
    args.push_back(relational::lit_str(p));
    args.push_back(std::move(value));
  }
  KW_ASSIGN_OR_RETURN(Expr value, named_struct(std::move(args)));
  return case_when_else(relational::is_not_null(qualified_column(var, "node_uuid")),
                        std::move(value));
}

LowerResult<Expr> build_relationship_value_struct(const std::string& var, Expr rel_type,
                                                  const std::vector<std::string>& props) {
  std::vector<Expr> args{relational::lit_str("edge_uuid"), qualified_column(var, "edge_uuid"),
                         relational::lit_str("src_uuid"),  qualified_column(var, "src_uuid"),
                         relational::lit_str("dst_uuid"),  qualified_column(var, "dst_uuid"),
                         relational::lit_str("rel_type"),
                         relational::cast(std::move(rel_type), arrow::utf8())};
  for (const auto& p : props) {
    const auto property = plan::edge_property_name(p);
    if (property == "src_uuid" || property == "dst_uuid" || property == "rel_type") continue;
    args.push_back(relational::lit_str(property));
    args.push_back(qualified_column(var, p));
  }
  return named_struct(std::move(args));
}

LowerResult<Expr> relationship_disjoint_call(Expr a, Expr b) {
  return call_registered("cypher_relationship_disjoint", {std::move(a), std::move(b)});
}

bool is_entity_or_path_struct(const arrow::DataType& type) {
  return plan::is_entity_value_struct(type);
}

bool is_temporal_component_access(const arrow::DataType& type, std::string_view name) {
  if (type.id() == arrow::Type::TIME64) return is_time_names(name);
  if (is_time_struct_type(type)) return is_time_names(name) || is_offset_names(name);
  if (is_local_datetime_struct_type(type)) return is_date_names(name) || is_time_names(name);
  if (is_datetime_struct_type(type)) {
    return is_date_names(name) || is_time_names(name) || is_offset_names(name) ||
           name == "epochMillis" || name == "epochSeconds";
  }
  return false;
}

bool is_internal_path_function(std::string_view name) {
  return name == "_path_nodes" || name == "_path_struct" || name == "_path_fixed_length";
}

bool is_topology_node_field(std::string_view name) {
  return storage::topology_node_schema()->GetFieldIndex(std::string(name)) >= 0;
}

}  // namespace kw::rel
