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
// Whether `type` is the engine's struct of values of mixed kinds: a `__het_tag` field (one that
// carries no map-key mark, which a user's map with a key of that name would) naming, per row,
// the field that holds the value.
bool is_mixed_value_type(const arrow::DataType& type);
// A column of values of mixed kinds whose rows, nulls aside, all hold an integer, or all a
// float, a text or a boolean, as a plain column of that kind (of the Null type when every row
// is null); any other column as it is. A property that holds texts on some nodes and numbers
// on others is such a column, and the rows a query keeps of it are often of one kind.
RelResult<arrow::Datum> narrow_mixed_values(const arrow::Datum& values, int64_t n);
// The rows of a column of values of mixed kinds by the kind each holds, nulls left out: per
// kind, the rows of that kind as a plain column of the field holding them (null on every other
// row), the mask of those rows, and the type a value of that kind has when written out (a map
// rides as its list of entries). A function of one kind of value runs over each part as over a
// column written out in that kind.
struct MixedValuesOfKind {
  std::shared_ptr<arrow::DataType> written_type;
  arrow::Datum values;
  arrow::Datum rows;
};
RelResult<std::vector<MixedValuesOfKind>> mixed_values_by_kind(const arrow::Datum& values, int64_t n);
// The type the value at `row` has when written out in a query: a value of mixed kinds as the
// kind it holds, a list of items of one kind as a list of that kind (of several, a list of
// values of mixed kinds), a map by the types of its entries. Refusals name a row's value by it.
std::shared_ptr<arrow::DataType> written_value_type(const arrow::Array& values, int64_t row);
std::shared_ptr<arrow::DataType> written_value_type(const arrow::Scalar& value);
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
