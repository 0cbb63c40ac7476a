#include "exec/operator_common.h"

#include <arrow/api.h>

#include "relational/functions/function_util.h"
#include "relational/physical/operators.h"

namespace kw::exec {

namespace rl = relational;

std::shared_ptr<const rl::PlanProperties> single_partition_properties(
    std::shared_ptr<arrow::Schema> schema) {
  auto props = std::make_shared<rl::PlanProperties>();
  props->schema = std::move(schema);
  props->partitioning = rl::Partitioning::unknown(1);
  props->emission = rl::EmissionType::kIncremental;
  props->boundedness = rl::Boundedness::kBounded;
  return props;
}

rl::EngineError engine_error(KwError error) { return rl::EngineError::external(std::move(error)); }

KwError execution_error(const rl::EngineError& error) {
  if (const KwError* wrapped = error.external_error()) return *wrapped;
  if (auto oom = rl::out_of_memory_error(error)) return *oom;
  return KwError::execution(rl::statement_message(error));
}

KwError execution_error(const arrow::Status& status) {
  return execution_error(rl::from_arrow_status(status));
}

rl::StreamPtr make_once_stream(std::shared_ptr<arrow::Schema> schema,
                               std::function<rl::RelResult<BatchPtr>()> produce) {
  auto done = std::make_shared<bool>(false);
  auto next = [done, produce = std::move(produce)]() -> rl::RelResult<BatchPtr> {
    if (*done) return BatchPtr();
    *done = true;
    return produce();
  };
  return std::make_unique<rl::FnStream>(std::move(schema), std::move(next));
}

rl::RelResult<BatchVector> collect_input_batches(const rl::ExecPlanPtr& plan,
                                                 const rl::TaskContextPtr& context) {
  // Counted while gathered, so a statement cannot gather past its memory limit.
  rl::MemoryReservation held = context->reserve_memory();
  return collect_input_batches(plan, context, held);
}

rl::RelResult<BatchVector> collect_input_batches(const rl::ExecPlanPtr& plan,
                                                 const rl::TaskContextPtr& context,
                                                 rl::MemoryReservation& held) {
  auto stream = rl::execute_stream(plan, context);
  if (!stream) return rl::rel_fail(stream.error());
  return rl::drain(**stream, held);
}

Result<uint32_t> row_index_u32(uint64_t row) {
  if (row > 0xFFFFFFFFull) {
    return fail(KwError::execution("row index " + std::to_string(row) + " exceeds u32"));
  }
  return static_cast<uint32_t>(row);
}

Result<ArrayPtr> u32_array(const std::vector<uint32_t>& values) {
  arrow::UInt32Builder builder;
  if (auto st = builder.AppendValues(values); !st.ok()) return fail(execution_error(st));
  ArrayPtr out;
  if (auto st = builder.Finish(&out); !st.ok()) return fail(execution_error(st));
  return out;
}

Result<storage::EntityUuid> read_uuid_cell(const arrow::RecordBatch& batch, size_t column,
                                           int64_t row) {
  const auto& array = batch.column(static_cast<int>(column));
  if (array->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*array->type()).byte_width() != 16) {
    return fail(KwError::execution("expected FixedSizeBinary(16) at column " +
                                   std::to_string(column)));
  }
  if (array->IsNull(row)) {
    return fail(KwError::execution("matched node_uuid is null at column " +
                                   std::to_string(column)));
  }
  storage::EntityUuid out{};
  const auto* bytes = static_cast<const arrow::FixedSizeBinaryArray&>(*array).GetValue(row);
  std::copy_n(bytes, 16, out.begin());
  return out;
}

Result<std::vector<ArrayPtr>> take_columns(const arrow::RecordBatch& batch,
                                           const ArrayPtr& indices) {
  std::vector<ArrayPtr> out;
  out.reserve(batch.num_columns());
  for (const auto& column : batch.columns()) {
    KW_ASSIGN_OR_RETURN(auto taken, as_execution(rl::take(column, indices)));
    out.push_back(std::move(taken));
  }
  return out;
}

Result<BatchPtr> concat_or_empty(const std::shared_ptr<arrow::Schema>& schema,
                                 const BatchVector& batches) {
  return as_execution(rl::concat_batches(schema, batches));
}

Result<BatchPtr> make_batch(const std::shared_ptr<arrow::Schema>& schema, int64_t rows,
                            std::vector<ArrayPtr> columns) {
  auto batch = arrow::RecordBatch::Make(schema, rows, std::move(columns));
  if (auto st = batch->ValidateFull(); !st.ok()) return fail(execution_error(st));
  return batch;
}

}  // namespace kw::exec
