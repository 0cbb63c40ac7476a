#include "exec/operators/unwind_exec.h"

#include <arrow/api.h>

#include "plan/unwind_node.h"
#include "relational/functions/function_util.h"
#include "relational/physical/physical_expr.h"

namespace kw::exec {

namespace rel = relational;

Result<BatchPtr> unwind_batches(const rel::Expr& list_expr, const rel::PlanSchema& logical,
                                const std::shared_ptr<arrow::Schema>& input_schema,
                                const std::shared_ptr<arrow::Schema>& output_schema,
                                const BatchVector& input) {
  KW_ASSIGN_OR_RETURN(auto batch, concat_or_empty(input_schema, input));
  KW_ASSIGN_OR_RETURN(auto expr, as_execution(rel::create_physical_expr(list_expr, logical)));
  KW_ASSIGN_OR_RETURN(auto value, as_execution(rel::evaluate_to_array(*expr, *batch)));
  const auto empty = [&] { return concat_or_empty(output_schema, {}); };
  if (value->type_id() == arrow::Type::NA) return empty();
  if (value->type_id() != arrow::Type::LIST) {
    return fail(KwError::execution("UNWIND expression must evaluate to a list, got " +
                                   rel::type_display(*value->type())));
  }
  const auto& lists = static_cast<const arrow::ListArray&>(*value);
  std::vector<uint32_t> rows;
  std::vector<ArrayPtr> slices;
  for (int64_t i = 0; i < lists.length(); ++i) {
    if (lists.IsNull(i) || lists.value_length(i) == 0) continue;
    KW_ASSIGN_OR_RETURN(auto row, row_index_u32(static_cast<uint64_t>(i)));
    rows.insert(rows.end(), static_cast<size_t>(lists.value_length(i)), row);
    slices.push_back(lists.value_slice(i));
  }
  if (rows.empty()) return empty();
  KW_ASSIGN_OR_RETURN(auto take, u32_array(rows));
  KW_ASSIGN_OR_RETURN(auto columns, take_columns(*batch, take));
  KW_ASSIGN_OR_RETURN(auto elements, as_execution(rel::concat_arrays(slices, lists.value_type())));
  if (output_schema->num_fields() == batch->num_columns() + 1) {
    columns.push_back(std::move(elements));
  } else {
    if (elements->type_id() != arrow::Type::STRUCT) {
      return fail(KwError::execution("UNWIND entity output requires a struct element, got " +
                                     rel::type_display(*elements->type())));
    }
    const auto& structs = static_cast<const arrow::StructArray&>(*elements);
    for (int c = 0; c < structs.num_fields(); ++c) {
      auto child = structs.field(c);
      columns.push_back(child->Slice(0, structs.length()));
    }
  }
  return make_batch(output_schema, static_cast<int64_t>(rows.size()), std::move(columns));
}

UnwindExec::UnwindExec(rel::ExecPlanPtr input, rel::Expr list_expr,
                       rel::SchemaPtr input_logical_schema, std::shared_ptr<arrow::Schema> schema)
    : input_(std::move(input)), list_expr_(std::move(list_expr)),
      input_schema_(input_->schema()), input_logical_schema_(std::move(input_logical_schema)),
      props_(single_partition_properties(std::move(schema))) {}

std::shared_ptr<const UnwindExec> UnwindExec::from_node(const plan::UnwindNode& node,
                                                        rel::ExecPlanPtr input) {
  return std::make_shared<UnwindExec>(std::move(input), node.list_expr, node.input.schema(),
                                      node.schema()->to_arrow());
}

rel::RelResult<rel::ExecPlanPtr> UnwindExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.empty()) {
    return rel::rel_fail(rel::EngineError::internal("UnwindExec needs one child"));
  }
  auto copy = std::make_shared<UnwindExec>(*this);
  copy->input_ = std::move(children[0]);
  copy->input_schema_ = copy->input_->schema();
  return copy;
}

rel::RelResult<rel::StreamPtr> UnwindExec::execute(size_t partition,
                                                   rel::TaskContextPtr context) const {
  if (auto st = rel::check_single_partition(*this,
      partition); !st) return rel::rel_fail(st.error());
  return make_once_stream(
      schema(), [self = std::make_shared<UnwindExec>(*this),
          context]() -> rel::RelResult<BatchPtr> {
        auto batches = collect_input_batches(self->input_, context);
        if (!batches) return rel::rel_fail(batches.error());
        auto out = unwind_batches(self->list_expr_, *self->input_logical_schema_,
                                  self->input_schema_, self->schema(), *batches);
        if (!out) return rel::rel_fail(engine_error(std::move(out).error()));
        return std::move(*out);
      });
}

std::string UnwindExec::explain_line(rel::DisplayFormat) const {
  return "UnwindExec: list=" + list_expr_.to_string();
}

std::string UnwindExec::debug_text() const {
  return "UnwindExec { list_expr: " + list_expr_.to_string() + " }";
}

}  // namespace kw::exec
