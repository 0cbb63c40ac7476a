// cypher_temporal_arith, cypher_duration_add and cypher_duration_scale: temporal values moved by
// durations, sums of durations and scaled durations. The arithmetic is exact (128 bits): a
// result beyond the 64-bit fields is an error, never a wrapped or saturated value; so are a
// duration divided by zero and a date-time of a named zone moved past the years its zone covers.

#include "rel/functions/temporal_arith_functions.h"

#include <arrow/api.h>

#include <cmath>
#include <limits>

#include "contract/type_name.h"
#include "rel/functions/cypher_function.h"
#include "rel/functions/function_families.h"
#include "rel/temporal/calendar.h"
#include "rel/temporal/duration_amounts.h"
#include "rel/temporal/duration_scaling.h"
#include "rel/temporal/temporal_argument.h"
#include "rel/temporal/temporal_arith_kernels.h"
#include "rel/temporal/temporal_kernel_args.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/temporal/time_zone.h"
#include "rel/values/het_value.h"
#include "rel/values/value_kind.h"
#include "storage/topology/table_schemas.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;
using Wide = __int128;

constexpr const char* kOperatorText[] = {"+", "-", "*", "/"};
constexpr Wide kWideNanosPerSecond = kNanosPerSecond;
constexpr Wide kWideNanosPerDay = kNanosPerDay;


bool fits_i64(Wide v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

std::optional<Duration> duration_row(const arrow::Array& a, int64_t row) {
  if (a.type_id() != arrow::Type::STRUCT || a.type()->num_fields() < 4 || a.IsNull(row)) {
    return std::nullopt;
  }
  return read_duration_row(static_cast<const arrow::StructArray&>(a), row);
}

std::optional<int64_t> sign_row(const arrow::Array& a, int64_t row) {
  if (a.type_id() != arrow::Type::INT64 || a.IsNull(row)) return std::nullopt;
  return static_cast<const arrow::Int64Array&>(a).Value(row);
}

EngineError overflow() { return duration_overflow_error(); }

// A duration times the sign of the operator, exactly: the negation of the least 64-bit field is
// no 64-bit value.
struct SignedDuration {
  Wide months = 0;
  Wide days = 0;
  Wide nanos = 0;  // seconds and nanos as one count
};

SignedDuration signed_duration(const Duration& d, int64_t sign) {
  const Wide t = sign < 0 ? -1 : 1;
  return {t * d.months, t * d.days,
          t * (static_cast<Wide>(d.seconds) * kWideNanosPerSecond + d.nanos)};
}

// Months first (the day of month clamped to the new month), then days; none when the day
// leaves the 64-bit epoch days.
std::optional<int64_t> moved_date(int64_t epoch_day, Wide months, Wide days) {
  const YearMonthDay ymd = ymd_of_epoch_day(epoch_day);
  const Wide total = static_cast<Wide>(ymd.year) * 12 + (ymd.month - 1) + months;
  const Wide year = floor_div_wide(total, 12);
  if (!fits_i64(year)) return std::nullopt;
  const auto month = static_cast<uint32_t>(total - year * 12 + 1);
  const uint32_t day = std::min(ymd.day, days_in_month(static_cast<int64_t>(year), month));
  const std::optional<int64_t> first = epoch_day_from_ymd(static_cast<int64_t>(year), month, day);
  if (!first) return std::nullopt;
  const Wide out = static_cast<Wide>(*first) + days;
  if (!fits_i64(out)) return std::nullopt;
  return static_cast<int64_t>(out);
}

// Only whole days of the time part move a date: minus 36 hours is one day back.
std::optional<int64_t> date_plus(int64_t epoch_day, const SignedDuration& d) {
  return moved_date(epoch_day, d.months, d.days + d.nanos / kWideNanosPerDay);
}

std::optional<LocalDateTimeValue> local_datetime_plus(const LocalDateTimeValue& v,
                                                      const SignedDuration& d) {
  const Wide t = static_cast<Wide>(v.nanos) + d.nanos;
  const Wide q = floor_div_wide(t, kWideNanosPerDay);
  const std::optional<int64_t> day = moved_date(v.epoch_day, d.months, d.days + q);
  if (!day) return std::nullopt;
  return LocalDateTimeValue{*day, static_cast<int64_t>(t - q * kWideNanosPerDay)};
}

// A time of day wraps within the day; months and days do not move it.
int64_t time_plus(int64_t nanos, const SignedDuration& d) {
  const Wide t = static_cast<Wide>(nanos) + d.nanos;
  return static_cast<int64_t>(t - floor_div_wide(t, kWideNanosPerDay) * kWideNanosPerDay);
}

EngineError outside_zone_years(const std::string& zone) {
  return EngineError::execution("duration arithmetic moved a date-time in zone " + zone +
                                " outside years " + std::to_string(kMinCalendarYear) + " to " +
                                std::to_string(kMaxCalendarYear));
}

// A date-time in a named zone moved by a duration: months and days move the local date, the
// time part moves the instant, and the result takes the offset the zone has at that instant.
RelResult<DateTimeValue> zoned_plus(const DateTimeValue& v, const SignedDuration& d) {
  const std::optional<int64_t> date = moved_date(v.epoch_day, d.months, d.days);
  if (!date) return rel_fail(overflow());
  if (!in_calendar_range(*date)) return rel_fail(outside_zone_years(*v.zone));
  const TimeOfDayParts p = parts_of_nanos(v.nanos);
  std::optional<int32_t> offset =
      zone_offset_at_local(*date, p.hour, p.minute, p.second, p.nanosecond, *v.zone);
  if (!offset) offset = v.offset;  // a local time in a gap keeps the offset it had
  const Wide instant = static_cast<Wide>(*date) * kWideNanosPerDay + v.nanos -
                       static_cast<Wide>(*offset) * kWideNanosPerSecond + d.nanos;
  const Wide seconds = floor_div_wide(instant, kWideNanosPerSecond);
  const auto at = fits_i64(seconds) ? zone_offset_at_utc(static_cast<int64_t>(seconds), *v.zone)
                                    : std::nullopt;
  if (!at) return rel_fail(outside_zone_years(*v.zone));
  const Wide local = instant + static_cast<Wide>(*at) * kWideNanosPerSecond;
  const Wide day = floor_div_wide(local, kWideNanosPerDay);
  DateTimeValue out = v;
  out.epoch_day = static_cast<int64_t>(day);
  out.nanos = static_cast<int64_t>(local - day * kWideNanosPerDay);
  out.offset = *at;
  return out;
}

// The rows of one temporal kind moved by their durations; a null anywhere is a null row.
template <typename T, typename Read, typename Move, typename Column>
RelResult<ArrayPtr> move_rows(const std::vector<ArrayPtr>& a, int64_t n, Read read, Move move,
                              Column column) {
  std::vector<std::optional<T>> rows;
  rows.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const std::optional<Duration> d = duration_row(*a[1], i);
    const std::optional<int64_t> sign = sign_row(*a[2], i);
    std::optional<T> v = a[0]->IsNull(i) ? std::nullopt : read(i);
    if (!v || !d || !sign) {
      rows.emplace_back();
      continue;
    }
    KW_ASSIGN_OR_RETURN(T moved, move(*v, signed_duration(*d, *sign)));
    rows.emplace_back(std::move(moved));
  }
  return column(std::span<const std::optional<T>>(rows));
}

template <typename T>
RelResult<T> or_overflow(std::optional<T> v) {
  if (!v) return rel_fail(overflow());
  return std::move(*v);
}

RelResult<ArrayPtr> temporal_arith_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_temporal_arith", a, 3));
  const arrow::Array& value = *a[0];
  switch (temporal_shape(*value.type())) {
    case TemporalShape::kLocalTime: {
      const auto& times = static_cast<const arrow::Time64Array&>(value);
      return move_rows<int64_t>(
          a, n, [&](int64_t i) { return std::optional<int64_t>(times.Value(i)); },
          [](int64_t t, const SignedDuration& d) -> RelResult<int64_t> { return time_plus(t, d); },
          local_time_column);
    }
    case TemporalShape::kTime:
      return move_rows<TimeValue>(
          a, n, [&](int64_t i) { return read_time_row(as_struct(value), i); },
          [](TimeValue t, const SignedDuration& d) -> RelResult<TimeValue> {
            t.nanos = time_plus(t.nanos, d);  // a Time keeps its offset
            return t;
          },
          time_column);
    case TemporalShape::kDate:
      return move_rows<int64_t>(
          a, n, [&](int64_t i) { return read_date_row(as_struct(value), i); },
          [](int64_t day, const SignedDuration& d) { return or_overflow(date_plus(day, d)); },
          date_column);
    case TemporalShape::kLocalDateTime:
      return move_rows<LocalDateTimeValue>(
          a, n, [&](int64_t i) { return read_local_datetime_row(as_struct(value), i); },
          [](const LocalDateTimeValue& v, const SignedDuration& d) {
            return or_overflow(local_datetime_plus(v, d));
          },
          local_datetime_column);
    case TemporalShape::kDateTime:
      return move_rows<DateTimeValue>(
          a, n, [&](int64_t i) { return read_datetime_row(as_struct(value), i); },
          [](DateTimeValue v, const SignedDuration& d) -> RelResult<DateTimeValue> {
            if (v.zone) return zoned_plus(v, d);
            // An offset alone stays as it is: the arithmetic is on the local date and time.
            KW_ASSIGN_OR_RETURN(const LocalDateTimeValue moved,
                                or_overflow(local_datetime_plus({v.epoch_day, v.nanos}, d)));
            v.epoch_day = moved.epoch_day;
            v.nanos = moved.nanos;
            return v;
          },
          datetime_column);
    default:
      // The lowering sends only temporal values here; anything else is a fault of ours.
      return rel_fail(EngineError::internal(
          "cypher_temporal_arith: left operand is not a temporal value (" +
          type_name(*value.type()) + ")"));
  }
}

// left + sign × right, or an overflow error.
RelResult<Duration> checked_add(const Duration& l, const Duration& r, int64_t sign) {
  const SignedDuration s = signed_duration(r, sign);
  const Wide nanos = static_cast<Wide>(l.nanos) + s.nanos;
  const Wide carry = floor_div_wide(nanos, kWideNanosPerSecond);
  const Wide months = static_cast<Wide>(l.months) + s.months;
  const Wide days = static_cast<Wide>(l.days) + s.days;
  const Wide seconds = static_cast<Wide>(l.seconds) + carry;
  for (const Wide v : {months, days, seconds}) {
    if (!fits_i64(v)) return rel_fail(overflow());
  }
  return Duration{static_cast<int64_t>(months), static_cast<int64_t>(days),
                  static_cast<int64_t>(seconds),
                  static_cast<int64_t>(nanos - carry * kWideNanosPerSecond)};
}

RelResult<ArrayPtr> duration_add_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_duration_add", a, 3));
  std::vector<std::optional<Duration>> rows;
  rows.reserve(static_cast<size_t>(n));
  // Without a sign of its kind nothing is added: every row is null.
  if (a[2]->type_id() != arrow::Type::INT64) {
    rows.resize(static_cast<size_t>(n));
    return duration_column(std::span<const std::optional<Duration>>(rows));
  }
  for (int64_t i = 0; i < n; ++i) {
    const auto l = duration_row(*a[0], i);
    const auto r = duration_row(*a[1], i);
    if (!l || !r) {
      rows.emplace_back();
      continue;
    }
    // A null sign adds.
    KW_ASSIGN_OR_RETURN(Duration sum, checked_add(*l, *r, sign_row(*a[2], i).value_or(1)));
    rows.emplace_back(sum);
  }
  return duration_column(std::span<const std::optional<Duration>>(rows));
}

// The factor must be a finite number (a divisor also not zero), refused as the operator written
// (* or /): the kernel would otherwise read a text as a float and report that in its own terms.
RelResult<ArrayPtr> duration_scale_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_duration_scale", a, 3));
  std::vector<std::optional<Duration>> rows;
  rows.reserve(static_cast<size_t>(n));
  // Without a divide flag of its kind nothing is scaled: every row is null.
  if (a[2]->type_id() != arrow::Type::BOOL) {
    rows.resize(static_cast<size_t>(n));
    return duration_column(std::span<const std::optional<Duration>>(rows));
  }
  const auto& divide = static_cast<const arrow::BooleanArray&>(*a[2]);
  for (int64_t i = 0; i < n; ++i) {
    rows.emplace_back();
    const std::optional<Duration> d = duration_row(*a[0], i);
    if (!d || a[1]->IsNull(i)) continue;
    // A null divide flag multiplies.
    const bool divides = divide.IsValid(i) && divide.Value(i);
    const char* op = divides ? "/" : "*";
    KW_ASSIGN_OR_RETURN(auto raw, read_scalar(*a[1], i));
    const ScalarPtr factor = normalize_het_scalar(raw);
    if (scalar_is_null(*factor)) continue;
    if (!is_numeric_type_id(factor->type->id())) {
      return rel_fail(EngineError::execution(std::string(op) +
                                             " requires a numeric operand beside a duration, got " +
                                             value_kind_text(*factor->type)));
    }
    const double f = *scalar_to_f64(*factor);
    if (divides && f == 0.0) return rel_fail(EngineError::execution("duration division by zero"));
    if (!std::isfinite(f)) {
      const char* given = std::isnan(f) ? "NaN" : f > 0 ? "Infinity" : "-Infinity";
      return rel_fail(EngineError::execution(
          std::string(op) + " requires a finite number beside a duration, got " + given));
    }
    const auto k = scalar_integer_value(*factor);
    rows.back() = scale_duration(*d, k ? DurationFactor(*k) : DurationFactor(f), divides);
    if (!rows.back()) return rel_fail(overflow());
  }
  return duration_column(std::span<const std::optional<Duration>>(rows));
}

RelResult<TypePtr> first_argument_type(const relational::DataTypes& types) {
  if (types.empty()) return arrow::null();
  return types[0];
}

// One row through one of the bodies above: the values become one-row arrays beside the flag.
RelResult<ScalarPtr> one_row(const CypherBody& body, const ScalarPtr& value,
                             const ScalarPtr& other, const ScalarPtr& flag) {
  std::vector<ArrayPtr> args;
  for (const ScalarPtr& s : {value, other, flag}) {
    REL_ARROW_ASSIGN_OR_RETURN(auto array, arrow::MakeArrayFromScalar(*s, 1));
    args.push_back(std::move(array));
  }
  KW_ASSIGN_OR_RETURN(ArrayPtr out, body(args, 1));
  return read_scalar(*out, 0);
}

// A temporal value, a duration included (a LocalTime is a Time64 in nanoseconds).
bool is_temporal_value_type(const arrow::DataType& type) {
  return is_temporal_shape(temporal_shape(type)) || is_duration_struct_type(type);
}

}  // namespace

std::optional<RelResult<ScalarPtr>> temporal_operator_row(uint8_t op, const ScalarPtr& l,
                                                          const ScalarPtr& r) {
  const bool l_temporal = is_temporal_value_type(*l->type);
  const bool r_temporal = is_temporal_value_type(*r->type);
  if (op > 3 || (!l_temporal && !r_temporal)) return std::nullopt;
  const bool l_duration = is_duration_struct_type(*l->type);
  const bool r_duration = is_duration_struct_type(*r->type);
  const auto sign = [](int64_t s) { return std::make_shared<arrow::Int64Scalar>(s); };
  const auto divides = [](bool d) { return std::make_shared<arrow::BooleanScalar>(d); };
  // The routes of the typed operators, in their order.
  switch (op) {
    case 0:
      if (l_temporal && !l_duration && r_duration) {
        return one_row(temporal_arith_body, l, r, sign(1));
      }
      if (l_duration && r_temporal && !r_duration) {
        return one_row(temporal_arith_body, r, l, sign(1));
      }
      if (l_duration && r_duration) return one_row(duration_add_body, l, r, sign(1));
      break;
    case 1:
      if (l_temporal && !l_duration && r_duration) {
        return one_row(temporal_arith_body, l, r, sign(-1));
      }
      if (l_duration && r_duration) return one_row(duration_add_body, l, r, sign(-1));
      break;
    case 2:
      if (l_duration) return one_row(duration_scale_body, l, r, divides(false));
      if (r_duration) return one_row(duration_scale_body, r, l, divides(false));
      break;
    default:
      if (l_duration) return one_row(duration_scale_body, l, r, divides(true));
      break;
  }
  return RelResult<ScalarPtr>(rel_fail(EngineError::execution(
      std::string(kOperatorText[op]) + " cannot be applied to " + value_kind_text(*l->type) +
      " and " + value_kind_text(*r->type))));
}

ScalarFunctions temporal_arith_functions() {
  const auto duration = fixed_type(arrow::struct_(storage::duration_fields()));
  return {
      std::make_shared<CypherFunction>("cypher_temporal_arith", Signature::exact(3),
                                       first_argument_type, temporal_arith_body),
      std::make_shared<CypherFunction>("cypher_duration_add", Signature::exact(3), duration,
                                       duration_add_body),
      std::make_shared<CypherFunction>("cypher_duration_scale", Signature::exact(3), duration,
                                       duration_scale_body),
  };
}

}  // namespace kw::rel
