#pragma once

#include <arrow/compute/type_fwd.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relational/error.h"

namespace kw::relational {

// Registers Arrow's compute kernels once.
void ensure_compute();

RelResult<arrow::Datum> call_arrow(const std::string& name, const std::vector<arrow::Datum>& args,
                                   const arrow::compute::FunctionOptions* options = nullptr);
// A checked arithmetic kernel for the operator written `op`: overflow and a zero divisor fail
// in plain words (`arithmetic_error`).
RelResult<arrow::Datum> call_arithmetic(const std::string& kernel,
                                        const std::vector<arrow::Datum>& args, std::string_view op);
// An array of `n` rows; a scalar is repeated.
RelResult<std::shared_ptr<arrow::Array>> to_array(const arrow::Datum& d, int64_t n);
RelResult<arrow::Datum> expand_scalar(const std::shared_ptr<arrow::Scalar>& s, int64_t n);
// A null scalar when `n` < 0, else an all-null array of `n` rows.
RelResult<arrow::Datum> null_datum(const std::shared_ptr<arrow::DataType>& type, int64_t n);
RelResult<std::shared_ptr<arrow::Array>> take(const std::shared_ptr<arrow::Array>& values,
                                              const std::shared_ptr<arrow::Array>& indices);
RelResult<std::shared_ptr<arrow::RecordBatch>> take_batch(const arrow::RecordBatch& batch,
                                                          const std::shared_ptr<arrow::Array>& indices);
RelResult<std::shared_ptr<arrow::RecordBatch>> filter_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch, const arrow::Datum& mask);
RelResult<std::shared_ptr<arrow::Array>> concat_arrays(
    const std::vector<std::shared_ptr<arrow::Array>>& arrays, const std::shared_ptr<arrow::DataType>& type);
// All batches as one (an empty batch of the schema when there are none).
RelResult<std::shared_ptr<arrow::RecordBatch>> concat_batches(
    const std::shared_ptr<arrow::Schema>& schema,
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

}  // namespace kw::relational
