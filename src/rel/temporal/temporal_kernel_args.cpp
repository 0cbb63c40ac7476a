/*
 * Prepares the arguments of temporal functions for row kernels and packs the results into columns.
 * run_row_kernel checks the arity, calls prepare_kernel_args, runs the kernel on each row and
 * hands the optional results to one of the column functions. The column functions share two
 * helpers: struct_column for values stored as structs and primitive_column for plain 64-bit ones.
 * Failures of a cast or a builder come back as engine errors, while an absent row becomes a null.
 */
#include "rel/temporal/temporal_kernel_args.h"

#include <algorithm>
#include <charconv>
#include <string>

#include <arrow/api.h>

#include "relational/expr_typing.h"
#include "relational/functions/function_util.h"
#include "rel/temporal/temporal_struct_arrays.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;

RelResult<std::shared_ptr<arrow::Array>> cast_array(std::shared_ptr<arrow::Array> array,
                                                    const std::shared_ptr<arrow::DataType>& type) {
  KW_ASSIGN_OR_RETURN(const arrow::Datum cast,
                      relational::cast_datum(arrow::Datum(std::move(array)), type, false));
  return cast.make_array();
}

// Adapts a struct builder's outcome to the engine: its error message is wrapped as an execution
// error, and the StructArray pointer is widened to the general Array type that the column
// functions return.
template <typename T>
RelResult<std::shared_ptr<arrow::Array>> struct_column(
    Result<std::shared_ptr<arrow::StructArray>> built) {
  if (!built) return relational::rel_fail(EngineError::execution(built.error().message()));
  return std::shared_ptr<arrow::Array>(std::move(*built));
}

// The type is passed in because a Time64 builder needs its unit, which the Builder class alone
// does not fix.
template <typename Builder>
RelResult<std::shared_ptr<arrow::Array>> primitive_column(
    std::shared_ptr<arrow::DataType> type, std::span<const std::optional<int64_t>> rows) {
  Builder builder(std::move(type), arrow::default_memory_pool());
  // The unchecked appends below write without testing the capacity, so room for every row, nulls
  // included, must be reserved first.
  REL_ARROW_TRY(builder.Reserve(static_cast<int64_t>(rows.size())));
  for (const std::optional<int64_t>& v : rows) {
    if (v) {
      builder.UnsafeAppend(*v);
    } else {
      builder.UnsafeAppendNull();
    }
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(builder.Finish(&out));
  return out;
}

bool is_text_type(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING ||
         id == arrow::Type::STRING_VIEW;
}

// A text component reads as the integer it spells; any other text is an absent component.
std::optional<int64_t> integer_of_text(std::string_view text) {
  // std::from_chars accepts a minus sign but no plus sign, so one leading plus is removed: "+12"
  // reads as 12.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must consume the whole text, so "12a" and "1.5" are absent rather than 12 and 1. A
  // number outside the int64_t range sets the error code and is absent too.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

RelResult<std::shared_ptr<arrow::Array>> integers_of_texts(const arrow::Array& texts) {
  // The column may be any of the three string layouts; casting to Utf8 first makes the StringArray
  // downcast below valid. MakeArray gives an owning pointer over the same data, since only a
  // reference is at hand.
  KW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> utf8, cast_array(arrow::MakeArray(texts.data()),
                                                                     arrow::utf8()));
  const auto& column = static_cast<const arrow::StringArray&>(*utf8);
  std::vector<std::optional<int64_t>> rows;
  rows.reserve(static_cast<size_t>(column.length()));
  for (int64_t i = 0; i < column.length(); ++i) {
    // A null text and an unreadable text both end as a null component.
    rows.push_back(column.IsNull(i) ? std::nullopt : integer_of_text(column.GetView(i)));
  }
  return primitive_column<arrow::Int64Builder>(arrow::int64(), rows);
}

}  // namespace

// Reads conversions[i] without a bounds check, so there must be an entry for each argument;
// run_row_kernel ensures this through expect_arity. The first argument that fails ends the call
// with its error.
RelResult<KernelArgs> prepare_kernel_args(const std::vector<arrow::Datum>& args, int64_t num_rows,
                                          std::span<const ArgConversion> conversions) {
  KernelArgs out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    KW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> array,
                        relational::to_array(args[i], num_rows));
    const ArgConversion& conversion = conversions[i];
    // Stays null when no cast is needed, which the step after the switch tests.
    std::shared_ptr<arrow::DataType> target;
    switch (conversion.kind) {
      case ArgConversion::Kind::kAsIs:
        break;
      case ArgConversion::Kind::kTemporalOrText:
        // An array whose shape the kernel can read is left alone; anything else goes to the kernel
        // as text.
        if (std::find(conversion.kept.begin(), conversion.kept.end(),
                      temporal_shape(*array->type())) == conversion.kept.end()) {
          target = arrow::utf8();
        }
        break;
      case ArgConversion::Kind::kText:
        target = arrow::utf8();
        break;
      case ArgConversion::Kind::kInt64:
        target = arrow::int64();
        break;
      case ArgConversion::Kind::kComponent:
        if (is_text_type(array->type_id())) {
          // The texts are already integers after this step, so the target stays null. A plain cast
          // to int64 would instead fail the call on a text that spells no number.
          KW_ASSIGN_OR_RETURN(array, integers_of_texts(*array));
        } else {
          target = arrow::int64();
        }
        break;
      case ArgConversion::Kind::kFloat64:
        target = arrow::float64();
        break;
    }
    if (target) {
      KW_ASSIGN_OR_RETURN(array, cast_array(std::move(array), target));
    }
    out.push_back(std::move(array));
  }
  return out;
}

// Must run before the arguments are prepared, because a count mismatch would make the conversions
// and arguments index past each other.
relational::RelStatus expect_arity(const char* function, const std::vector<arrow::Datum>& args,
                                   size_t arity) {
  if (args.size() == arity) return {};
  return relational::rel_fail(EngineError::internal(
      std::string(function) + " expects " + std::to_string(arity) + " arguments, got " +
      std::to_string(args.size())));
}

RelResult<std::shared_ptr<arrow::Array>> date_column(std::span<const std::optional<int64_t>> rows) {
  return struct_column<int64_t>(build_date_struct_array(rows));
}

RelResult<std::shared_ptr<arrow::Array>> time_column(
    std::span<const std::optional<TimeValue>> rows) {
  return struct_column<TimeValue>(build_time_struct_array(rows));
}

// A local time has no offset to store, so it is a plain time64 column in nanoseconds, not a
// struct; read_temporal_operand accepts exactly this unit.
RelResult<std::shared_ptr<arrow::Array>> local_time_column(
    std::span<const std::optional<int64_t>> rows) {
  return primitive_column<arrow::Time64Builder>(arrow::time64(arrow::TimeUnit::NANO), rows);
}

RelResult<std::shared_ptr<arrow::Array>> local_datetime_column(
    std::span<const std::optional<LocalDateTimeValue>> rows) {
  return struct_column<LocalDateTimeValue>(build_local_datetime_struct_array(rows));
}

RelResult<std::shared_ptr<arrow::Array>> datetime_column(
    std::span<const std::optional<DateTimeValue>> rows) {
  return struct_column<DateTimeValue>(build_datetime_struct_array(rows));
}

RelResult<std::shared_ptr<arrow::Array>> duration_column(
    std::span<const std::optional<Duration>> rows) {
  return struct_column<Duration>(build_duration_struct_array(rows));
}

RelResult<std::shared_ptr<arrow::Array>> int64_column(
    std::span<const std::optional<int64_t>> rows) {
  return primitive_column<arrow::Int64Builder>(arrow::int64(), rows);
}

}  // namespace kw::rel
