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
using Wide = __int128;

// Two's-complement arithmetic that wraps instead of overflowing.
int64_t wadd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wneg(int64_t a) { return static_cast<int64_t>(0 - static_cast<uint64_t>(a)); }

Duration negated(const Duration& d) {
  return {wneg(d.months), wneg(d.days), wneg(d.seconds), wneg(d.nanos)};
}

bool is_struct(const arrow::Array& a) { return a.type_id() == arrow::Type::STRUCT; }

// A duration row; none for a null row or an argument that is not a Duration struct.
std::optional<Duration> duration_at(const arrow::Array& array, int64_t row) {
  if (!is_struct(array) || array.type()->num_fields() < 4) return std::nullopt;
  return read_duration_row(static_cast<const arrow::StructArray&>(array), row);
}

std::optional<ArithKind> arith_kind(const arrow::DataType& type) {
  switch (temporal_shape(type)) {
    case TemporalShape::kLocalTime:
      return ArithKind::kLocalTime;
    case TemporalShape::kDate:
      return ArithKind::kDate;
    case TemporalShape::kTime:
      return ArithKind::kTime;
    case TemporalShape::kDateTime:
      return ArithKind::kDateTime;
    case TemporalShape::kLocalDateTime:
      return ArithKind::kLocalDateTime;
    default:
      return std::nullopt;
  }
}

// The duration of a row, negated for a negative sign; none when a part is missing.
std::optional<Duration> signed_duration(const KernelArgs& args, int64_t row) {
  const std::optional<int64_t> sign = int64_at(*args[2], row);
  const std::optional<Duration> d = duration_at(*args[1], row);
  if (!sign || !d) return std::nullopt;
  return *sign < 0 ? negated(*d) : *d;
}

template <typename T, typename Kernel, typename Column>
RelResult<std::shared_ptr<arrow::Array>> arith(const KernelArgs& args, int64_t num_rows,
                                               Kernel kernel, Column column) {
  std::vector<std::optional<T>> rows;
  rows.reserve(static_cast<size_t>(num_rows));
  for (int64_t row = 0; row < num_rows; ++row) {
    std::optional<T> out;
    if (!args[0]->IsNull(row)) {
      if (const std::optional<Duration> d = signed_duration(args, row)) out = kernel(row, *d);
    }
    rows.push_back(std::move(out));
  }
  return column(std::span<const std::optional<T>>(rows));
}

std::optional<DurationBetweenMode> between_mode(std::string_view name) {
  if (name == "duration.between") return DurationBetweenMode::kBetween;
  if (name == "duration.inmonths") return DurationBetweenMode::kInMonths;
  if (name == "duration.indays") return DurationBetweenMode::kInDays;
  if (name == "duration.inseconds") return DurationBetweenMode::kInSeconds;
  return std::nullopt;
}

}  // namespace



int64_t date_plus_duration(int64_t epoch_day, const Duration& d) {
  const Wide part = (static_cast<Wide>(d.seconds) * kNanosPerSecond + d.nanos) / kNanosPerDay;
  return wadd(wadd(add_months_to_epoch_day(epoch_day, d.months), d.days),
              static_cast<int64_t>(part));
}

LocalDateTimeValue local_datetime_plus_duration(const LocalDateTimeValue& v, const Duration& d) {
  const int64_t date = add_months_to_epoch_day(v.epoch_day, d.months);
  const Wide t = static_cast<Wide>(v.nanos) + static_cast<Wide>(d.seconds) * kNanosPerSecond +
                 d.nanos;
  const Wide q = floor_div_wide(t, kNanosPerDay);
  return {wadd(wadd(date, d.days), static_cast<int64_t>(q)),
          static_cast<int64_t>(t - q * kNanosPerDay)};
}

int64_t time_plus_duration(int64_t nanos, const Duration& d) {
  const Wide t = static_cast<Wide>(floor_mod(d.seconds, kSecondsPerDay)) * kNanosPerSecond +
                 d.nanos + nanos;
  Wide r = t % kNanosPerDay;
  if (r < 0) r += kNanosPerDay;
  return static_cast<int64_t>(r);
}


RelResult<std::shared_ptr<arrow::Array>> evaluate_temporal_arith(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  KW_TRY(expect_arity("cypher_temporal_arith", args, 3));
  const std::vector<ArgConversion> conversions(3, ArgConversion::as_is());
  KW_ASSIGN_OR_RETURN(const KernelArgs a, prepare_kernel_args(args, num_rows, conversions));
  const std::optional<ArithKind> kind = arith_kind(*a[0]->type());
  if (!kind) {
    return relational::rel_fail(EngineError::internal(
        "cypher_temporal_arith: left operand is not a temporal value (" +
        type_name(*a[0]->type()) + ")"));
  }
  const arrow::Array& value = *a[0];
  switch (*kind) {
    case ArithKind::kLocalTime:
      return arith<int64_t>(a, num_rows, [&](int64_t row, const Duration& d) {
        return std::optional<int64_t>(
            time_plus_duration(static_cast<const arrow::Time64Array&>(value).Value(row), d));
      }, local_time_column);
    case ArithKind::kDate:
      return arith<int64_t>(a, num_rows, [&](int64_t row, const Duration& d) {
        const std::optional<int64_t> day = read_date_row(as_struct(value), row);
        return day ? std::optional<int64_t>(date_plus_duration(*day, d)) : std::nullopt;
      }, date_column);
    case ArithKind::kTime:
      return arith<TimeValue>(a, num_rows, [&](int64_t row, const Duration& d) {
        std::optional<TimeValue> t = read_time_row(as_struct(value), row);
        if (t) t->nanos = time_plus_duration(t->nanos, d);
        return t;
      }, time_column);
    case ArithKind::kLocalDateTime:
      return arith<LocalDateTimeValue>(a, num_rows, [&](int64_t row, const Duration& d) {
        const std::optional<LocalDateTimeValue> v = read_local_datetime_row(as_struct(value), row);
        return v ? std::optional<LocalDateTimeValue>(local_datetime_plus_duration(*v, d))
                 : std::nullopt;
      }, local_datetime_column);
    case ArithKind::kDateTime:
      return arith<DateTimeValue>(a, num_rows, [&](int64_t row, const Duration& d) {
        std::optional<DateTimeValue> v = read_datetime_row(as_struct(value), row);
        if (v) {
          const LocalDateTimeValue moved =
              local_datetime_plus_duration({v->epoch_day, v->nanos}, d);
          v->epoch_day = moved.epoch_day;
          v->nanos = moved.nanos;
        }
        return v;
      }, datetime_column);
  }
  return relational::rel_fail(EngineError::internal("cypher_temporal_arith: unknown kind"));
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_duration_between(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  KW_TRY(expect_arity("cypher_duration_between", args, 3));
  const std::vector<ArgConversion> conversions = {ArgConversion::as_is(), ArgConversion::as_is(),
                                                  ArgConversion::text()};
  KW_ASSIGN_OR_RETURN(const KernelArgs a, prepare_kernel_args(args, num_rows, conversions));
  std::vector<std::optional<Duration>> rows;
  rows.reserve(static_cast<size_t>(num_rows));
  for (int64_t row = 0; row < num_rows; ++row) {
    const std::optional<std::string_view> name = text_at(*a[2], row);
    const std::optional<DurationBetweenMode> mode =
        name ? between_mode(*name) : std::optional<DurationBetweenMode>();
    const std::optional<TemporalOperand> from = read_temporal_operand(*a[0], row);
    const std::optional<TemporalOperand> to = read_temporal_operand(*a[1], row);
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
    const arrow::Type::type id = arg.type()->id();
    const bool text = id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING ||
                      id == arrow::Type::STRING_VIEW;
    conversions.push_back(text                                                 ? ArgConversion::as_is()
                          : arrow::is_integer(id) && id != arrow::Type::UINT64 ? ArgConversion::int64()
                                                                               : ArgConversion::float64());
  }
  KW_ASSIGN_OR_RETURN(const KernelArgs a, prepare_kernel_args(args, num_rows, conversions));
  std::vector<std::optional<Duration>> rows;
  rows.reserve(static_cast<size_t>(num_rows));
  for (int64_t row = 0; row < num_rows; ++row) {
    std::array<std::optional<DurationAmount>, 10> amounts;
    for (size_t i = 0; i < amounts.size(); ++i) {
      const arrow::Array& column = *a[i];
      if (column.IsNull(row)) continue;
      if (column.type_id() == arrow::Type::INT64) {
        amounts[i] = static_cast<const arrow::Int64Array&>(column).Value(row);
      } else if (column.type_id() == arrow::Type::DOUBLE) {
        amounts[i] = static_cast<const arrow::DoubleArray&>(column).Value(row);
      }
    }
    KW_ASSIGN_OR_RETURN(const Duration d, duration_from_amounts(amounts));
    rows.push_back(d);
  }
  return duration_column(std::span<const std::optional<Duration>>(rows));
}

}  // namespace kw::rel
