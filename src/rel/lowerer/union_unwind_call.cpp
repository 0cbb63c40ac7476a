/*
 * Lowers unions, list unwinding and procedure calls. A union lowers its branches separately, makes
 * their column types agree, stacks them and removes duplicates last if asked to. Unwinding settles
 * the element type while planning and then wraps the plan in a node that produces the items. A
 * call turns the procedure's rows into an inline relation and joins the incoming rows to it;
 * procedure_relation and lower_call must agree on its column names, column1 onwards, with inputs
 * numbered before outputs. Unwinding and calls extend the caller's bindings, while a union leaves
 * them alone.
 */
#include <arrow/api.h>

#include <algorithm>
#include <cctype>

#include "plan/unwind_node.h"
#include "rel/expr/lower_expr.h"
#include "rel/expr/operand_probes.h"
#include "rel/expr/value_shapes.h"
#include "rel/functions/loop_list_function.h"
#include "rel/functions/mixed_value_function.h"
#include "rel/lowerer/lowering_steps.h"
#include "rel/values/het_value.h"
#include "rel/values/mixed_values.h"
#include "relational/expr_typing.h"

namespace kw::rel {

using relational::Expr;
using relational::LogicalPlanBuilder;

namespace {

// The comparison ignores case, and a type name not listed here is treated as text.
std::shared_ptr<arrow::DataType> procedure_column_type(const std::string& type_name) {
  std::string upper = type_name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "FLOAT" || upper == "NUMBER") return arrow::float64();
  if (upper == "BOOLEAN") return arrow::boolean();
  if (upper == "INTEGER") return arrow::int64();
  return arrow::utf8();
}

PlanResult procedure_relation(const ir::ProcedureDefinition& proc) {
  std::vector<relational::QualifiedField> fields;
  size_t n = 0;
  // One counter runs over both lists: with two inputs and one output, the output is column3.
  for (const auto* list : {&proc.inputs, &proc.outputs}) {
    for (const auto& f : *list) {
      auto type = procedure_column_type(f.type_name);
      fields.push_back(
          {std::nullopt, arrow::field("column" + std::to_string(++n), type, f.nullable)});
    }
  }
  // Without columns the relation can only say whether there are rows at all.
  if (fields.empty()) return built(LogicalPlanBuilder::empty(!proc.rows.empty()));
  KW_ASSIGN_OR_RETURN(auto schema, engine(relational::PlanSchema::make(std::move(fields))));
  // The schema is kept even without rows, so the columns named by a call still resolve and the
  // call simply matches nothing.
  if (proc.rows.empty()) return built(LogicalPlanBuilder::empty(false, schema));
  std::vector<std::vector<Expr>> rows;
  for (const auto& row : proc.rows) {
    std::vector<Expr> exprs;
    for (const auto& value : row) exprs.push_back(relational::lit(ir_literal_to_arrow(value)));
    rows.push_back(std::move(exprs));
  }
  return built(LogicalPlanBuilder::values_with_schema(schema, std::move(rows)));
}

// The branches' columns brought to one type where their values' kinds differ (an integer beside
// a float, a text beside a number): each becomes a value of mixed kinds, as the items of a list
// of such values do, rather than the integers turning floats or the branches being refused.
// Columns whose types no value of mixed kinds holds are left to the union's own check.
LowerResult<std::monostate> bring_columns_to_one_type(std::vector<LogicalPlan>& branches) {
  // Needs at least one branch. The reference is read only in the loop that chooses converters,
  // before the branches are replaced.
  const auto& first = *branches.front().schema();
  // Indexed by column position; an empty entry means that the column passes through unchanged.
  std::vector<std::shared_ptr<const relational::ScalarFunction>> converts(first.size());
  bool any = false;
  for (size_t i = 0; i < first.size(); ++i) {
    std::vector<std::shared_ptr<arrow::DataType>> types;
    for (const auto& branch : branches) {
      // Branches of unequal width are left as they are for the union to judge.
      if (branch.schema()->size() != first.size()) return std::monostate{};
      types.push_back(branch.schema()->field(i)->type());
    }
    std::shared_ptr<arrow::DataType> common = arrow::null();
    bool integers = false;
    bool floats = false;
    for (const auto& t : types) {
      // Once a pair of types has no common type, common stays empty for the rest of the column.
      if (common) common = relational::common_type(common, t);
      integers = integers || arrow::is_integer(t->id());
      floats = floats || arrow::is_floating(t->id());
    }
    // Integers beside floats are singled out even when a common type exists, since using it would
    // turn the integers into floats. Two integer columns with a common type are skipped here.
    if (common && !(integers && floats)) continue;
    if (!mixed_shape(types).encode) continue;
    // The converter is built from the types of all branches and shared by them, so each branch
    // ends up with the same result type.
    converts[i] = mixed_value_function(types);
    any = true;
  }
  if (!any) return std::monostate{};
  for (auto& branch : branches) {
    const auto& schema = *branch.schema();
    std::vector<Expr> columns;
    for (size_t i = 0; i < schema.size(); ++i) {
      const auto& field = schema.at(i);
      Expr column = relational::col(relational::Column(field.qualifier, field.field->name()));
      if (converts[i]) column = relational::call(converts[i], {std::move(column)});
      // The old qualifier and name are put back, so the conversion changes a column's type and not
      // how it is addressed.
      columns.push_back(std::move(column).alias_qualified(field.qualifier, field.field->name()));
    }
    KW_ASSIGN_OR_RETURN(LogicalPlan projected,
                        engine(LogicalPlanBuilder(std::move(branch)).project(std::move(columns)).build()));
    branch = std::move(projected);
  }
  return std::monostate{};
}

}  // namespace

PlanResult lower_union(const Lowerer& lowerer, const ir::GraphOp::Union& op) {
  if (op.inputs.size() < 2) {
    return lower_fail(LowerError::unsupported("UNION requires at least two branch plans"));
  }
  std::vector<LogicalPlan> branches;
  for (const auto& input : op.inputs) {
    // The names bound inside a branch end with it; only the columns reach the union.
    VarNames branch_bindings;
    KW_ASSIGN_OR_RETURN(LogicalPlan p, lower_ops(lowerer, input.ops, input.exprs, branch_bindings));
    branches.push_back(std::move(p));
  }
  // Has to come before stacking and removing duplicates, because both work on columns that already
  // agree in type.
  KW_TRY(bring_columns_to_one_type(branches));
  LogicalPlanBuilder builder(std::move(branches.front()));
  for (size_t i = 1; i < branches.size(); ++i) {
    builder = std::move(builder).union_all(std::move(branches[i]));
  }
  // Applied once to the whole stack, so a row that occurs in the first and the third branch is
  // reduced to one.
  if (!op.all) builder = std::move(builder).distinct();
  return built(std::move(builder));
}

// Produces one row per list item and binds the alias to the item.
PlanResult lower_unwind(const Lowerer& lowerer, const ir::GraphOp::Unwind& op, LogicalPlan plan,
                        const LowerContext& ctx, VarNames& bindings) {
  KW_ASSIGN_OR_RETURN(Expr list, lower_expr(ctx, op.list_expr));
  // Determined from the list as written, before it may be wrapped in a conversion below.
  const bool nulls_only = is_list_of_nulls(ctx, op.list_expr, list);
  std::shared_ptr<arrow::DataType> element;
  // A failure to type the expression is not returned as an error; the element then falls back to
  // the default type further down.
  auto type = list.get_type(*plan.schema());
  // A value of mixed kinds holds a list on some rows only: those rows unwind their items, under
  // one item type for all of them.
  if (type.has_value() && (is_het_value_type(type->get()) || has_het_value_fields(**type))) {
    list = relational::call(unwind_list_function(), {std::move(list)});
    // The wrapped call has a type of its own, and the element type must be read from that one.
    type = list.get_type(*plan.schema());
  }
  if (type.has_value()) {
    switch ((*type)->id()) {
      case arrow::Type::LIST:
      case arrow::Type::LARGE_LIST:
      case arrow::Type::FIXED_SIZE_LIST:
        element = (*type)->field(0)->type();
        break;
      default:
        break;
    }
  }
  // A value that is no list is typed from itself alone, never from the property names earlier
  // statements made known: the same statement plans alike on any engine. Null unwinds no row,
  // and its element reads as null under any key.
  if (!element) {
    element = type.has_value() && (*type)->id() == arrow::Type::NA ? arrow::null() : arrow::int64();
  }
  const std::string alias = var_alias(op.alias);
  KW_ASSIGN_OR_RETURN(auto node,
                      engine(plan::UnwindNode::make(std::move(plan), std::move(list), alias,
                                                    arrow::field("elem", element, true))));
  KW_ASSIGN_OR_RETURN(LogicalPlan out, built(LogicalPlanBuilder::extension(std::move(node))));
  // The lowerer is told what kind of value the alias holds, because the binding itself stores only
  // a name.
  if (is_entity_or_path_struct(*element)) lowerer.add_entity_value(op.alias);
  if (nulls_only) lowerer.add_null_value(op.alias);
  bindings[op.alias] = alias;
  return out;
}

// Keeps the procedure rows whose inputs equal the arguments and appends the yielded outputs to the
// incoming columns. An incoming row is repeated for each matching procedure row and dropped if
// there is none.
PlanResult lower_call(const ir::GraphOp::Call& op, LogicalPlan plan, const LowerContext& ctx,
                      VarNames& bindings) {
  KW_ASSIGN_OR_RETURN(LogicalPlan relation, procedure_relation(op.procedure));
  std::vector<std::pair<Expr, Expr>> on;
  std::optional<Expr> condition;
  for (size_t i = 0; i < op.args.size(); ++i) {
    KW_ASSIGN_OR_RETURN(Expr arg, lower_expr(ctx, op.args[i]));
    Expr column = bare_col("column" + std::to_string(i + 1));
    // A null argument has to match a null input. Plain equality with null is never true and would
    // lose those rows.
    Expr test = relational::binary(std::move(arg), relational::Operator::kIsNotDistinctFrom,
                                   std::move(column));
    condition =
        condition ? relational::and_(std::move(*condition), std::move(test)) : std::move(test);
  }
  // Taken before the plan is moved into the builder; it lists the columns that survive the call.
  const auto before = plan.schema();
  auto builder =
      condition
          ? LogicalPlanBuilder(std::move(plan))
                .join(std::move(relation), relational::JoinType::kInner, {}, condition)
          : LogicalPlanBuilder(std::move(plan)).cross_join(std::move(relation));
  std::vector<Expr> exprs;
  for (size_t i = 0; i < before->size(); ++i) exprs.push_back(relational::col(before->column(i)));
  for (const auto& y : op.yields) {
    const auto& outs = op.procedure.outputs;
    auto it = std::find_if(outs.begin(), outs.end(),
                           [&](const auto& f) { return f.name == y.field; });
    // Outputs follow the inputs and numbering starts at 1: with two inputs, the second output has
    // offset 1 and is read from 2 + 1 + 1, column4.
    const size_t k = op.procedure.inputs.size() + static_cast<size_t>(it - outs.begin()) + 1;
    exprs.push_back(bare_col("column" + std::to_string(k))
                        .alias(y.alias));
    bindings[y.var] = y.alias;
  }
  // The projection removes the procedure's input columns and the outputs that were not yielded.
  return built(std::move(builder).project(std::move(exprs)));
}

}  // namespace kw::rel
