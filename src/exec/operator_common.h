#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contract/error.h"
#include "relational/error.h"
#include "relational/physical/execution_plan.h"
#include "relational/plan_schema.h"
#include "storage/properties/property_value.h"

namespace kw::exec {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using BatchVector = std::vector<BatchPtr>;
using ArrayPtr = std::shared_ptr<arrow::Array>;

// One output partition of unknown partitioning, incremental, bounded.
std::shared_ptr<const relational::PlanProperties> single_partition_properties(
    std::shared_ptr<arrow::Schema> schema);

// A graph operator's error as the engine carries it.
relational::EngineError engine_error(KwError error);
// An engine or Arrow failure met inside an operator: Execution with its display text.
KwError execution_error(const relational::EngineError& error);
KwError execution_error(const arrow::Status& status);

template <typename T>
Result<T> as_execution(relational::RelResult<T> result) {
  if (!result) return fail(execution_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// A stream that computes its one item on the first pull, then ends. Errors of the function are
// passed through as they are.
relational::StreamPtr make_once_stream(
    std::shared_ptr<arrow::Schema> schema,
    std::function<relational::RelResult<BatchPtr>()> produce);

// Every batch of every partition of the plan, in order.
relational::RelResult<BatchVector> collect_input_batches(const relational::ExecPlanPtr& plan,
                                                         const relational::TaskContextPtr& context);
// As above, the batches counted in `held`, which the caller keeps while it keeps them.
relational::RelResult<BatchVector> collect_input_batches(const relational::ExecPlanPtr& plan,
                                                         const relational::TaskContextPtr& context,
                                                         relational::MemoryReservation& held);

// Row positions are gathered as UInt32: "row index {} exceeds u32".
Result<uint32_t> row_index_u32(uint64_t row);
Result<ArrayPtr> u32_array(const std::vector<uint32_t>& values);

// The 16-byte UUID of a matched entity; the column must be FixedSizeBinary(16) and the cell set.
Result<storage::EntityUuid> read_uuid_cell(const arrow::RecordBatch& batch, size_t column,
                                           int64_t row);

// Every column of the batch taken at the indices.
Result<std::vector<ArrayPtr>> take_columns(const arrow::RecordBatch& batch,
    const ArrayPtr& indices);
Result<BatchPtr> concat_or_empty(const std::shared_ptr<arrow::Schema>& schema,
                                 const BatchVector& batches);
Result<BatchPtr> make_batch(const std::shared_ptr<arrow::Schema>& schema, int64_t rows,
                            std::vector<ArrayPtr> columns);

}  // namespace kw::exec
