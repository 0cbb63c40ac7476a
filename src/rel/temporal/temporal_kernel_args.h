#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <arrow/datum.h>
#include <arrow/type_fwd.h>

#include "rel/temporal/temporal_argument.h"
#include "rel/temporal/temporal_model.h"
#include "relational/error.h"

// What the evaluation bodies of the temporal functions do before their kernels run: every
// argument becomes an array of the batch's row count and is cast to the type its kernel reads;
// afterwards the per-row results become one column.
namespace kw::rel {

struct ArgConversion {
  // kComponent: an integer component of a temporal value; a text reads as the integer it
  // spells and any other text as an absent component, never as a failed cast.
  enum class Kind : uint8_t { kAsIs, kTemporalOrText, kText, kInt64, kFloat64, kComponent };
  Kind kind = Kind::kAsIs;
  // For kTemporalOrText: the shapes kept as they are; any other argument is cast to Utf8.
  std::vector<TemporalShape> kept;

  static ArgConversion as_is() { return {Kind::kAsIs, {}}; }
  static ArgConversion text() { return {Kind::kText, {}}; }
  static ArgConversion int64() { return {Kind::kInt64, {}}; }
  static ArgConversion float64() { return {Kind::kFloat64, {}}; }
  static ArgConversion component() { return {Kind::kComponent, {}}; }
  static ArgConversion temporal_or_text(std::initializer_list<TemporalShape> kept) {
    return {Kind::kTemporalOrText, kept};
  }
};

// `conversions` has one entry per argument. A failed conversion fails the call.
relational::RelResult<KernelArgs> prepare_kernel_args(const std::vector<arrow::Datum>& args,
                                                      int64_t num_rows,
                                                      std::span<const ArgConversion> conversions);

// The arity check of a body; an internal error names the function.
relational::RelStatus expect_arity(const char* function, const std::vector<arrow::Datum>& args,
                                   size_t arity);

// Prepares the arguments, runs `kernel(args, row)` over rows 0 … n−1 and builds the column.
template <typename T, typename Kernel, typename Column>
relational::RelResult<std::shared_ptr<arrow::Array>> run_row_kernel(
    const char* function, const std::vector<arrow::Datum>& args, int64_t num_rows,
    const std::vector<ArgConversion>& conversions, Kernel kernel, Column column) {
  KW_TRY(expect_arity(function, args, conversions.size()));
  KW_ASSIGN_OR_RETURN(const KernelArgs arrays, prepare_kernel_args(args, num_rows, conversions));
  std::vector<std::optional<T>> rows;
  rows.reserve(static_cast<size_t>(num_rows));
  for (int64_t row = 0; row < num_rows; ++row) rows.push_back(kernel(arrays, row));
  return column(std::span<const std::optional<T>>(rows));
}

// Result columns of the kernels: absent rows are null rows.
relational::RelResult<std::shared_ptr<arrow::Array>> date_column(
    std::span<const std::optional<int64_t>> rows);
relational::RelResult<std::shared_ptr<arrow::Array>> time_column(
    std::span<const std::optional<TimeValue>> rows);
relational::RelResult<std::shared_ptr<arrow::Array>> local_time_column(
    std::span<const std::optional<int64_t>> rows);
relational::RelResult<std::shared_ptr<arrow::Array>> local_datetime_column(
    std::span<const std::optional<LocalDateTimeValue>> rows);
relational::RelResult<std::shared_ptr<arrow::Array>> datetime_column(
    std::span<const std::optional<DateTimeValue>> rows);
relational::RelResult<std::shared_ptr<arrow::Array>> duration_column(
    std::span<const std::optional<Duration>> rows);
relational::RelResult<std::shared_ptr<arrow::Array>> int64_column(
    std::span<const std::optional<int64_t>> rows);

}  // namespace kw::rel
