/*
 * Turns columns of other values into a column of durations: the span between two temporal values,
 * a parsed text, or one number per duration unit. Each evaluator checks the argument count, then
 * prepares the arguments as arrays, and only then walks the rows, because the loops index the
 * prepared arrays without checking again. When two values or a text are the input, a row without a
 * usable input becomes a null duration, whereas an error from the duration helpers ends the whole
 * call. Each row appends exactly one entry, which keeps the result aligned with the input.
 */
#include "rel/temporal/temporal_arith_kernels.h"

#include "rel/temporal/component_map_construct.h"

#include <cmath>

#include <arrow/api.h>

#include "contract/type_name.h"
#include "rel/temporal/calendar.h"
#include "rel/temporal/duration_amounts.h"
#include "rel/temporal/duration_between.h"
#include "rel/temporal/temporal_argument.h"
#include "rel/temporal/temporal_kernel_args.h"
#include "rel/temporal/temporal_operand_reader.h"
#include "rel/temporal/temporal_parse.h"
#include "rel/temporal/temporal_struct_arrays.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;

// Only these exact lower-case names match; "duration.inMonths" gives none, and its row becomes
// null.
std::optional<DurationBetweenMode> between_mode(std::string_view name) {
  if (name == "duration.between") return DurationBetweenMode::kBetween;
  if (name == "duration.inmonths") return DurationBetweenMode::kInMonths;
  if (name == "duration.indays") return DurationBetweenMode::kInDays;
  if (name == "duration.inseconds") return DurationBetweenMode::kInSeconds;
  return std::nullopt;
}

}  // namespace

RelResult<std::shared_ptr<arrow::Array>> evaluate_duration_between(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  KW_TRY(expect_arity("cypher_duration_between", args, 3));
  const std::vector<ArgConversion> conversions = {ArgConversion::as_is(), ArgConversion::as_is(),
                                                  ArgConversion::text()};
  KW_ASSIGN_OR_RETURN(const KernelArgs a, prepare_kernel_args(args, num_rows, conversions));
  std::vector<std::optional<Duration>> rows;
  rows.reserve(static_cast<size_t>(num_rows));
  for (int64_t row = 0; row < num_rows; ++row) {
    // The name is an ordinary column read per row, so one call can mix modes.
    const std::optional<std::string_view> name = text_at(*a[2], row);
    const std::optional<DurationBetweenMode> mode =
        name ? between_mode(*name) : std::optional<DurationBetweenMode>();
    const std::optional<TemporalOperand> from = read_temporal_operand(*a[0], row);
    const std::optional<TemporalOperand> to = read_temporal_operand(*a[1], row);
    // A null or unknown name and an unreadable operand all end here as a null row, so
    // duration_between runs only with a mode and both operands present.
    if (!mode || !from || !to) {
      rows.emplace_back();
      continue;
    }
    KW_ASSIGN_OR_RETURN(std::optional<Duration> d, duration_between(*from, *to, *mode));
    rows.push_back(d);
  }
  return duration_column(std::span<const std::optional<Duration>>(rows));
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_duration_parse(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  KW_TRY(expect_arity("cypher_duration_parse", args, 1));
  const std::vector<ArgConversion> conversions = {ArgConversion::text()};
  KW_ASSIGN_OR_RETURN(const KernelArgs a, prepare_kernel_args(args, num_rows, conversions));
  std::vector<std::optional<Duration>> rows;
  rows.reserve(static_cast<size_t>(num_rows));
  for (int64_t row = 0; row < num_rows; ++row) {
    const std::optional<std::string_view> text = text_at(*a[0], row);
    if (!text) {
      rows.emplace_back();
      continue;
    }
    // There are three outcomes: a duration, an empty optional that becomes a null row, and an
    // error that fails the call for all rows.
    KW_ASSIGN_OR_RETURN(std::optional<Duration> d, parse_duration_text(trim_white_space(*text)));
    rows.push_back(d);
  }
  return duration_column(std::span<const std::optional<Duration>>(rows));
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_duration_project(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  KW_TRY(expect_arity("cypher_duration_project", args, kDurationUnitKeys.size()));
  // Integers stay integers, so that no amount is rounded on its way in; a text is ignored, as
  // in a map of constants; any other amount is read as a float.
  std::vector<ArgConversion> conversions;
  for (const arrow::Datum& arg : args) {
    // The conversion follows the column's type, so it holds for all its rows. UINT64 is kept out
    // of the integer case because its upper half does not fit int64; such a column is read as
    // float64.
    const arrow::Type::type id = arg.type()->id();
    const bool text = id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING ||
                      id == arrow::Type::STRING_VIEW;
    if (text) {
      conversions.push_back(ArgConversion::as_is());
    } else if (arrow::is_integer(id) && id != arrow::Type::UINT64) {
      conversions.push_back(ArgConversion::int64());
    } else {
      conversions.push_back(ArgConversion::float64());
    }
  }
  KW_ASSIGN_OR_RETURN(const KernelArgs a, prepare_kernel_args(args, num_rows, conversions));
  std::vector<std::optional<Duration>> rows;
  rows.reserve(static_cast<size_t>(num_rows));
  for (int64_t row = 0; row < num_rows; ++row) {
    // Built anew for each row, so a null amount stays absent. The size has to agree with
    // kDurationUnitKeys, whose length fixes how many columns a[i] can reach.
    std::array<std::optional<DurationAmount>, 10> amounts;
    for (size_t i = 0; i < amounts.size(); ++i) {
      const arrow::Array& column = *a[i];
      if (column.IsNull(row)) continue;
      // A text column was left unconverted, so it matches neither branch and its amount stays
      // absent.
      if (column.type_id() == arrow::Type::INT64) {
        amounts[i] = static_cast<const arrow::Int64Array&>(column).Value(row);
      } else if (column.type_id() == arrow::Type::DOUBLE) {
        amounts[i] = static_cast<const arrow::DoubleArray&>(column).Value(row);
      }
    }
    // This gives a plain Duration, so a row whose amounts are all null is still handed over and
    // does not become null here.
    KW_ASSIGN_OR_RETURN(const Duration d, duration_from_amounts(amounts));
    rows.push_back(d);
  }
  return duration_column(std::span<const std::optional<Duration>>(rows));
}

}  // namespace kw::rel
