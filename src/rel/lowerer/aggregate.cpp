/*
 * Turns a graph aggregate step into a relational aggregate plan and rewrites the variable bindings
 * to match its output. Group keys are lowered first, then each aggregate item is lowered against
 * the same input schema, with its function chosen by argument type: the engine's own builtin, or a
 * registered cypher_ aggregate for values the builtin does not cover. The input plan is moved into
 * the builder only after both lists are built, since they read its schema and sort keys. Up to two
 * projections may follow, one dropping helper marker columns and one turning null sums into zero.
 * Bindings are replaced last, from the aliases the output columns carry.
 */
#include <arrow/api.h>

#include <array>

#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "rel/lowerer/lowering_steps.h"
#include "rel/values/het_value.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"
#include "relational/functions/function.h"

namespace kw::rel {

using relational::Expr;
using relational::LogicalPlanBuilder;

namespace {

// Column names looked for when a null group key needs a column to hand to the row marker. Their
// order here does not matter: the scan goes by schema order, and column 0 serves when none of them
// is present.
constexpr std::array<std::string_view, 6> kGroupMarkerColumns = {
    "src_id", "dst_id", "node_id", "edge_id", "node_uuid", "edge_uuid"};

// A null type answers false, so an argument whose type could not be worked out takes the engine's
// path.
bool is_het_value(const std::shared_ptr<arrow::DataType>& type) {
  return type && is_het_value_type(type.get());
}

// Lists and maps have no engine minimum or maximum; they take Cypher's value order, as
// heterogeneous values do.
bool needs_cypher_extreme(const std::shared_ptr<arrow::DataType>& type) {
  if (!type) return false;
  switch (type->id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
      return true;
    case arrow::Type::STRUCT:
      // A struct that is neither a mixed-kind value nor a plain map answers false and goes to the
      // engine's min and max.
      return is_het_value(type) || is_plain_map_struct(*type);
    default:
      return false;
  }
}

// Temporal values and maps have no sum or mean here; the engine's aggregate would refuse them
// naming their columns.
std::optional<LowerError> non_numeric_refusal(const char* function,
                                              const std::shared_ptr<arrow::DataType>& type) {
  // An unknown type is not refused here; the type check on the finished call in
  // lower_aggregate_item still runs on it.
  if (!type || !is_layout_value_type(*type)) return std::nullopt;
  return LowerError::unsupported(std::string(function) + "() requires numbers, got " +
                                 value_kind_text(*type));
}

// Must list the same functions whose cases in aggregate_call consult non_numeric_refusal. An
// entity is caught separately because its lowered argument is only its identity, whose type alone
// would not show that it is a node or relationship.
bool is_numeric_aggregate(ir::AggFunc func) {
  return func == ir::AggFunc::kSum || func == ir::AggFunc::kSumDistinct ||
         func == ir::AggFunc::kAvg || func == ir::AggFunc::kAvgDistinct;
}

LowerResult<Expr> engine_aggregate(std::string_view name, std::vector<Expr> args,
                                   bool distinct = false) {
  return engine(relational::aggregate_builtin(name, std::move(args), distinct));
}

// Looks the function up by name at lowering time, so a library that has not registered its cypher_
// aggregates gets an unknown-function error here and not a failure while rows are read.
LowerResult<Expr> cypher_aggregate(std::string_view name, std::vector<Expr> args,
                                   bool distinct = false) {
  auto func = relational::FunctionRegistry::default_registry()->aggregate(name);
  if (!func) return lower_fail(LowerError::unknown_function(std::string(name)));
  return relational::aggregate(std::move(func), std::move(args), distinct);
}

// Picks the function from the aggregate kind and the argument's type. A null arg_type means the
// type is unknown: no refusal, cast or cypher_ variant is then chosen on its account. Errors leave
// here without a position; the caller places them.
LowerResult<Expr> aggregate_call(ir::AggFunc func, std::optional<Expr> arg,
                                 std::optional<Expr> percentile,
                                 const std::shared_ptr<arrow::DataType>& arg_type) {
  // Hands back a copy of the argument, or the given message as an error when there is none. Plain
  // count is the one kind that does not go through it, as count(*) has no argument.
  auto need = [&](const char* message) -> LowerResult<Expr> {
    if (!arg) return lower_fail(LowerError::unsupported(message));
    return *arg;
  };
  // A bare null has the Null type, which is not numeric, so it is cast to float64 before the
  // engine's avg receives it. Other types pass through unchanged.
  auto avg_arg = [&](Expr a) {
    if (arg_type && arg_type->id() == arrow::Type::NA) {
      return relational::cast(std::move(a), arrow::float64());
    }
    return a;
  };
  switch (func) {
    case ir::AggFunc::kCount:
      // Reached only when lower_aggregate_item supplied no row marker, because the input has no
      // columns or the marker function is not registered.
      if (!arg) return engine_aggregate("count", {relational::wildcard()});
      return engine_aggregate("count", {*arg});
    case ir::AggFunc::kCountDistinct: {
      KW_ASSIGN_OR_RETURN(Expr a, need("COUNT DISTINCT requires an argument"));
      return engine_aggregate("count", {a}, true);
    }
    case ir::AggFunc::kSum: {
      KW_ASSIGN_OR_RETURN(Expr a, need("SUM requires an argument"));
      // The refusal comes before the mixed-kind test, so a column known to hold only temporal
      // values or maps fails while the plan is built. A mixed-kind column that passes goes to
      // cypher_sum.
      if (auto refusal = non_numeric_refusal("sum", arg_type)) {
        return lower_fail(std::move(*refusal));
      }
      if (is_het_value(arg_type)) return cypher_aggregate("cypher_sum", {a});
      return engine_aggregate("sum", {a});
    }
    case ir::AggFunc::kSumDistinct: {
      KW_ASSIGN_OR_RETURN(Expr a, need("SUM DISTINCT requires an argument"));
      if (auto refusal = non_numeric_refusal("sum", arg_type)) {
        return lower_fail(std::move(*refusal));
      }
      if (is_het_value(arg_type)) return cypher_aggregate("cypher_sum", {a}, true);
      return engine_aggregate("sum", {a}, true);
    }
    case ir::AggFunc::kAvg: {
      KW_ASSIGN_OR_RETURN(Expr a, need("AVG requires an argument"));
      if (auto refusal = non_numeric_refusal("avg", arg_type)) {
        return lower_fail(std::move(*refusal));
      }
      if (is_het_value(arg_type)) return cypher_aggregate("cypher_avg", {a});
      return engine_aggregate("avg", {avg_arg(a)});
    }
    case ir::AggFunc::kAvgDistinct: {
      KW_ASSIGN_OR_RETURN(Expr a, need("AVG DISTINCT requires an argument"));
      if (auto refusal = non_numeric_refusal("avg", arg_type)) {
        return lower_fail(std::move(*refusal));
      }
      if (is_het_value(arg_type)) return cypher_aggregate("cypher_avg", {a}, true);
      return engine_aggregate("avg", {avg_arg(a)}, true);
    }
    case ir::AggFunc::kMin: {
      KW_ASSIGN_OR_RETURN(Expr a, need("MIN requires an argument"));
      if (needs_cypher_extreme(arg_type)) return cypher_aggregate("cypher_min", {a});
      return engine_aggregate("min", {a});
    }
    case ir::AggFunc::kMax: {
      KW_ASSIGN_OR_RETURN(Expr a, need("MAX requires an argument"));
      if (needs_cypher_extreme(arg_type)) return cypher_aggregate("cypher_max", {a});
      return engine_aggregate("max", {a});
    }
    case ir::AggFunc::kCollect: {
      KW_ASSIGN_OR_RETURN(Expr a, need("COLLECT requires an argument"));
      return cypher_aggregate("cypher_collect", {a});
    }
    case ir::AggFunc::kCollectDistinct: {
      KW_ASSIGN_OR_RETURN(Expr a, need("COLLECT requires an argument"));
      // Distinctness is part of the function here, not a flag on the call. The input's sort keys
      // are attached only to plain collect, so this form never receives them.
      return cypher_aggregate("cypher_collect_distinct", {a});
    }
    case ir::AggFunc::kPercentileDisc:
    case ir::AggFunc::kPercentileCont: {
      const bool disc = func == ir::AggFunc::kPercentileDisc;
      KW_ASSIGN_OR_RETURN(Expr a, need(disc ? "percentileDisc requires a value argument"
                                            : "percentileCont requires a value argument"));
      // Both percentile forms need a second expression, and the value argument is checked first,
      // so a call lacking both reports the missing value.
      if (!percentile) {
        return lower_fail(
            LowerError::unsupported(disc ? "percentileDisc requires a percentile argument"
                                         : "percentileCont requires a percentile argument"));
      }
      return cypher_aggregate(disc ? "cypher_percentile_disc" : "cypher_percentile_cont",
                              {a, *percentile});
    }
  }
  return lower_fail(LowerError::unsupported("unknown aggregate"));
}

// Lowers one aggregate in a fixed order: argument, percentile, entity refusal, function choice,
// type check, then ordering and alias. The type check makes a type error surface here, placed at
// the argument, instead of later when the whole plan is built.
LowerResult<Expr> lower_aggregate_item(const ir::AggExpr& item, const LowerContext& ctx,
                                       const LogicalPlan& input,
                                       const std::vector<relational::SortExpr>& order) {
  const auto& schema = *input.schema();
  std::optional<Expr> arg;
  if (item.arg) {
    KW_ASSIGN_OR_RETURN(arg, lower_expr(ctx, *item.arg));
  }
  const bool has_marker =
      relational::FunctionRegistry::default_registry()->scalar("cypher_row_marker") != nullptr;
  if (!item.arg && item.func == ir::AggFunc::kCount && schema.size() > 0 && has_marker) {
    // A marker that is true on every row counts rows whose columns are all null too.
    KW_ASSIGN_OR_RETURN(arg, call_registered("cypher_row_marker",
                                             {relational::col(schema.column(schema.size() - 1))}));
  }
  std::optional<Expr> percentile;
  if (item.percentile) {
    KW_ASSIGN_OR_RETURN(percentile, lower_expr(ctx, *item.percentile));
  }
  std::shared_ptr<arrow::DataType> arg_type;
  // A failure to find the type is not reported at this point; arg_type just stays null.
  if (arg) {
    if (auto t = arg->get_type(schema)) arg_type = *t;
  }
  // A fault of the aggregate itself (sum of text) is shown under its argument.
  const Span span = item.arg ? ctx.arena.span_of(*item.arg) : Span{};
  // A node or relationship, carried as its identity, is refused as what it is.
  if (const auto kind = item.arg && arg ? identity_entity_kind(ctx, *item.arg, *arg)
                                         : std::nullopt;
      kind && is_numeric_aggregate(item.func)) {
    const bool sum = item.func == ir::AggFunc::kSum || item.func == ir::AggFunc::kSumDistinct;
    return lower_fail(LowerError::unsupported(std::string(sum ? "sum" : "avg") +
                                              "() requires numbers, got " +
                                              (*kind == EntityKind::kNode ? "Node" : "Relationship"))
                          .placed_at(span));
  }
  auto made = aggregate_call(item.func, arg, percentile, arg_type);
  if (!made) return lower_fail(made.error().placed_at(span));
  Expr call = std::move(*made);
  if (auto type = call.get_type(schema); !type) {
    return lower_fail(engine_error(type.error()).placed_at(span));
  }
  // The order of a collected list is visible to the query, so the sort keys found on the input are
  // attached to the call itself. The call is rebuilt with its function, arguments, distinct flag
  // and filter carried over, as aggregate_call knows nothing of ordering.
  if (item.func == ir::AggFunc::kCollect && !order.empty()) {
    if (const auto* agg = call.as<relational::AggregateFunctionExpr>()) {
      call = relational::aggregate(agg->func, agg->args, agg->distinct, order, agg->filter);
    }
  }
  // The alias is what later steps go by: sums_of_nothing_are_zero finds sum columns by it, and the
  // new bindings point to it.
  return call.alias(item.alias);
}

// True on every row; a constant stands in while the library has no row marker registered.
LowerResult<Expr> row_marker(Expr column) {
  if (!relational::FunctionRegistry::default_registry()->scalar("cypher_row_marker")) {
    return relational::lit_bool(true);
  }
  return call_registered("cypher_row_marker", {std::move(column)});
}

// The engine's sum follows SQL and gives null over no values; Cypher's sum of no values (no rows,
// or only nulls) is zero of the argument's type.
PlanResult sums_of_nothing_are_zero(const ir::GraphOp::Aggregate& op, LogicalPlan out) {
  std::vector<std::string_view> sums;
  for (const auto& item : op.aggs) {
    if (item.func == ir::AggFunc::kSum || item.func == ir::AggFunc::kSumDistinct) {
      sums.push_back(item.alias);
    }
  }
  if (sums.empty()) return out;
  const auto& s = *out.schema();
  std::vector<Expr> items;
  bool changed = false;
  // Sum columns are recognised by output name and type. A sum of another type, such as a
  // mixed-kind struct, is passed through as it is.
  for (size_t c = 0; c < s.size(); ++c) {
    Expr column = relational::col(s.column(c));
    const auto& type = s.field(c)->type();
    const bool is_sum =
        std::find(sums.begin(), sums.end(), s.field_name(c)) != sums.end() &&
        (arrow::is_integer(type->id()) || arrow::is_floating(type->id()) ||
         type->id() == arrow::Type::NA);
    if (!is_sum) {
      items.push_back(std::move(column));
      continue;
    }
    // Zero starts as an int64 and is cast to the column's type, so a null float64 sum becomes 0.0
    // and a null int64 sum becomes 0. A Null-typed sum keeps the int64 zero.
    std::shared_ptr<arrow::Scalar> zero = std::make_shared<arrow::Int64Scalar>(0);
    if (type->id() != arrow::Type::NA) {
      auto cast = zero->CastTo(type);
      if (!cast.ok()) return lower_fail(LowerError::from_arrow(cast.status()));
      zero = *cast;
    }
    KW_ASSIGN_OR_RETURN(Expr filled,
                        engine(relational::call_builtin("coalesce", {column, relational::lit(zero)})));
    // The coalesce expression would not keep the column's name by itself, and bindings refer to
    // that name.
    items.push_back(filled.alias(std::string(s.field_name(c))));
    changed = true;
  }
  // Without a column to fill, the plan is returned without an extra projection.
  if (!changed) return out;
  return built(LogicalPlanBuilder(std::move(out)).project(std::move(items)));
}

}  // namespace

PlanResult lower_aggregate(const ir::GraphOp::Aggregate& op, LogicalPlan input,
                           const ir::ExprArena& arena, const LowerContext& ctx,
                           VarNames& bindings) {
  // Read before the input is moved into the builder below; the schema reference on the next line
  // is likewise used only up to that move.
  const auto order = input_sort_keys(input);
  const auto& schema = *input.schema();
  std::vector<Expr> groups;
  std::vector<std::string> markers;
  for (size_t i = 0; i < op.group_by.size(); ++i) {
    const ir::ExprId e = op.group_by[i];
    const std::optional<ir::VarId> group_var =
        i < op.group_vars.size() ? op.group_vars[i] : std::nullopt;
    const ir::VarId* ref = var_ref(arena, e);
    // A variable grouped by itself is grouped by all the columns under its qualifier, so they all
    // survive the aggregate. For example, a variable bound to a, with columns a.x and a.y, adds
    // two keys. If no column carries the qualifier, nothing was added and the expression is
    // lowered like any other key.
    if (group_var && ref && *ref == *group_var) {
      if (auto it = bindings.find(*group_var); it != bindings.end()) {
        size_t before = groups.size();
        for (size_t c = 0; c < schema.size(); ++c) {
          const auto& q = schema.at(c).qualifier;
          if (q && *q == it->second) groups.push_back(relational::col(schema.column(c)));
        }
        if (groups.size() > before) continue;
      }
    }
    KW_ASSIGN_OR_RETURN(Expr key, lower_expr(ctx, e));
    const auto* lit = key.as<relational::Literal>();
    // A literal null key gets a companion key that is true on every row. Having one value, it does
    // not split groups, and it is projected away after the aggregate.
    if (lit && lit->value->type->id() == arrow::Type::NA && schema.size() > 0) {
      size_t marker_col = 0;
      bool found = false;
      // The first schema column bearing one of the names wins. With columns x, node_uuid, src_id
      // the scan stops at index 1, though src_id stands earlier in the name list.
      for (size_t c = 0; c < schema.size() && !found; ++c) {
        for (auto name : kGroupMarkerColumns) {
          if (schema.field_name(c) == name) {
            marker_col = c;
            found = true;
            break;
          }
        }
      }
      // The key's position makes the name distinct when several keys are null literals.
      const std::string name = "__kw_row_marker_" + std::to_string(i);
      KW_ASSIGN_OR_RETURN(Expr marker, row_marker(relational::col(schema.column(marker_col))));
      groups.push_back(marker.alias(name));
      markers.push_back(name);
    }
    if (i < op.group_aliases.size() && op.group_aliases[i]) key = key.alias(*op.group_aliases[i]);
    groups.push_back(std::move(key));
  }
  std::vector<Expr> aggs;
  for (const auto& item : op.aggs) {
    KW_ASSIGN_OR_RETURN(Expr a, lower_aggregate_item(item, ctx, input, order));
    aggs.push_back(std::move(a));
  }
  KW_ASSIGN_OR_RETURN(LogicalPlan out,
                      built(LogicalPlanBuilder(std::move(input))
                                .aggregate(std::move(groups), std::move(aggs))));
  // Markers are removed by name, leaving the other columns in their order.
  if (!markers.empty()) {
    const auto& s = *out.schema();
    std::vector<Expr> keep;
    for (size_t c = 0; c < s.size(); ++c) {
      if (std::find(markers.begin(), markers.end(), s.field_name(c)) != markers.end()) continue;
      keep.push_back(relational::col(s.column(c)));
    }
    KW_ASSIGN_OR_RETURN(out, built(LogicalPlanBuilder(std::move(out)).project(std::move(keep))));
  }
  // Done before the early return below, so both ways out give zero for empty sums.
  KW_ASSIGN_OR_RETURN(out, sums_of_nothing_are_zero(op, std::move(out)));
  bool any_out = false;
  for (const auto& item : op.aggs) any_out = any_out || item.out_var.has_value();
  // With no variables to carry over or introduce, the caller's bindings are left untouched.
  if (op.group_vars.empty() && !any_out) return out;
  // Collected before the clear, which would otherwise lose the qualifiers. Variables that are not
  // grouped by themselves drop out of scope here, unless the loops below bind them again.
  std::vector<std::pair<ir::VarId, std::string>> kept;
  for (size_t i = 0; i < op.group_by.size() && i < op.group_vars.size(); ++i) {
    const auto& v = op.group_vars[i];
    const ir::VarId* ref = var_ref(arena, op.group_by[i]);
    if (!v || !ref || *ref != *v) continue;
    if (auto it = bindings.find(*v); it != bindings.end()) kept.emplace_back(*v, it->second);
  }
  bindings.clear();
  for (auto& [v, alias] : kept) bindings[v] = alias;
  // Runs after the kept entries are restored, so an output alias takes precedence over a
  // variable's earlier qualifier.
  for (size_t i = 0; i < op.group_vars.size(); ++i) {
    if (op.group_vars[i] && i < op.group_aliases.size() && op.group_aliases[i]) {
      bindings[*op.group_vars[i]] = *op.group_aliases[i];
    }
  }
  for (const auto& item : op.aggs) {
    if (item.out_var) bindings[*item.out_var] = item.alias;
  }
  return out;
}

}  // namespace kw::rel
