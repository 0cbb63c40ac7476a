// cypher_temporal_arith, cypher_duration_add and cypher_duration_scale: the temporal kernels,
// with the checks Cypher needs around them (a duration divided by zero and sums beyond 64 bits
// are errors, never wrapped values) and zone-aware arithmetic for date-times with a named zone.

#include <arrow/api.h>

#include "rel/functions/cypher_function.h"
#include "rel/functions/function_families.h"
#include "rel/temporal/calendar.h"
#include "rel/temporal/temporal_arith_kernels.h"
#include "rel/temporal/temporal_kernel_args.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/temporal/time_zone.h"
#include "rel/values/het_value.h"
#include "rel/values/scalar_values.h"
#include "storage/topology/table_schemas.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using relational::Signature;

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr __int128 kNanosPerDay = static_cast<__int128>(86400) * kNanosPerSecond;

std::vector<arrow::Datum> datums(const std::vector<ArrayPtr>& a) { return {a.begin(), a.end()}; }

std::optional<Duration> duration_row(const arrow::Array& a, int64_t row) {
  if (a.type_id() != arrow::Type::STRUCT || a.type()->num_fields() < 4 || a.IsNull(row)) return std::nullopt;
  return read_duration_row(static_cast<const arrow::StructArray&>(a), row);
}

std::optional<int64_t> sign_row(const arrow::Array& a, int64_t row) {
  if (a.type_id() != arrow::Type::INT64 || a.IsNull(row)) return std::nullopt;
  return static_cast<const arrow::Int64Array&>(a).Value(row);
}

EngineError overflow() { return EngineError::execution("duration arithmetic overflowed i64"); }

// left + sign × right, or an overflow error.
RelResult<Duration> checked_add(const Duration& l, const Duration& r, int64_t sign) {
  const __int128 t = sign < 0 ? -1 : 1;
  const __int128 nanos = static_cast<__int128>(l.nanos) + t * r.nanos;
  __int128 carry = nanos / kNanosPerSecond;
  if (nanos % kNanosPerSecond < 0) --carry;
  const __int128 months = static_cast<__int128>(l.months) + t * r.months;
  const __int128 days = static_cast<__int128>(l.days) + t * r.days;
  const __int128 seconds = static_cast<__int128>(l.seconds) + t * r.seconds + carry;
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  for (const __int128 v : {months, days, seconds}) {
    if (v < kMin || v > kMax) return rel_fail(overflow());
  }
  return Duration{static_cast<int64_t>(months), static_cast<int64_t>(days), static_cast<int64_t>(seconds),
                  static_cast<int64_t>(nanos - carry * kNanosPerSecond)};
}

RelResult<ArrayPtr> duration_add_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_duration_add", a, 3));
  for (int64_t i = 0; i < n; ++i) {
    const auto l = duration_row(*a[0], i);
    const auto r = duration_row(*a[1], i);
    if (!l || !r) continue;
    KW_TRY(checked_add(*l, *r, sign_row(*a[2], i).value_or(1)));
  }
  return evaluate_duration_add(datums(a), n);
}

// A factor that is not a number is refused as the operator written (* or /): the kernel would
// otherwise try to read a text as a float and report that in its own terms.
RelResult<ArrayPtr> duration_scale_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_duration_scale", a, 3));
  if (a[2]->type_id() == arrow::Type::BOOL) {
    const auto& divide = static_cast<const arrow::BooleanArray&>(*a[2]);
    for (int64_t i = 0; i < n; ++i) {
      if (divide.IsNull(i) || a[1]->IsNull(i) || !duration_row(*a[0], i)) continue;
      KW_ASSIGN_OR_RETURN(auto raw, read_scalar(*a[1], i));
      const ScalarPtr factor = normalize_het_scalar(raw);
      if (scalar_is_null(*factor)) continue;
      if (!is_numeric_type_id(factor->type->id())) {
        return rel_fail(EngineError::execution(
            std::string(divide.Value(i) ? "/" : "*") +
            " requires a numeric operand beside a duration, got " + scalar_debug_text(*factor)));
      }
      const auto f = scalar_to_f64(*factor);
      if (divide.Value(i) && f && *f == 0.0) {
        return rel_fail(EngineError::execution("duration division by zero"));
      }
    }
  }
  return evaluate_duration_scale(datums(a), n);
}

// A date-time in a named zone moved by a duration: months and days move the local date, the
// seconds move the instant, and the result takes the offset the zone has at that instant.
std::optional<DateTimeValue> zoned_plus(const DateTimeValue& v, const Duration& d) {
  const int64_t date = add_months_to_epoch_day(v.epoch_day, d.months) + d.days;
  const TimeOfDayParts p = parts_of_nanos(v.nanos);
  std::optional<int32_t> offset = zone_offset_at_local(date, p.hour, p.minute, p.second, p.nanosecond, *v.zone);
  if (!offset) offset = v.offset;  // a local time in a gap keeps the offset it had
  const __int128 instant = static_cast<__int128>(date) * kNanosPerDay + v.nanos -
                           static_cast<__int128>(*offset) * kNanosPerSecond +
                           static_cast<__int128>(d.seconds) * kNanosPerSecond + d.nanos;
  __int128 seconds = instant / kNanosPerSecond;
  if (instant % kNanosPerSecond < 0) --seconds;
  if (seconds < std::numeric_limits<int64_t>::min() || seconds > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  const auto at = zone_offset_at_utc(static_cast<int64_t>(seconds), *v.zone);
  if (!at) return std::nullopt;
  const __int128 local = instant + static_cast<__int128>(*at) * kNanosPerSecond;
  __int128 day = local / kNanosPerDay;
  if (local % kNanosPerDay < 0) --day;
  DateTimeValue out = v;
  out.epoch_day = static_cast<int64_t>(day);
  out.nanos = static_cast<int64_t>(local - day * kNanosPerDay);
  out.offset = *at;
  return out;
}

RelResult<ArrayPtr> temporal_arith_body(const std::vector<ArrayPtr>& a, int64_t n) {
  KW_TRY(expect_args("cypher_temporal_arith", a, 3));
  if (!is_datetime_struct_type(*a[0]->type())) return evaluate_temporal_arith(datums(a), n);
  KW_ASSIGN_OR_RETURN(ArrayPtr plain, evaluate_temporal_arith(datums(a), n));
  const auto& values = static_cast<const arrow::StructArray&>(*a[0]);
  const auto& computed = static_cast<const arrow::StructArray&>(*plain);
  bool any_zone = false;
  std::vector<std::optional<DateTimeValue>> rows;
  rows.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const auto v = values.IsNull(i) ? std::nullopt : read_datetime_row(values, i);
    const auto d = duration_row(*a[1], i);
    const auto sign = sign_row(*a[2], i);
    if (v && v->zone && d && sign) {
      any_zone = true;
      const Duration signed_d =
          *sign < 0 ? Duration{-d->months, -d->days, -d->seconds, -d->nanos} : *d;
      rows.push_back(zoned_plus(*v, signed_d));
    } else {
      rows.push_back(computed.IsNull(i) ? std::nullopt : read_datetime_row(computed, i));
    }
  }
  if (!any_zone) return plain;
  return datetime_column(std::span<const std::optional<DateTimeValue>>(rows));
}

RelResult<TypePtr> first_argument_type(const relational::DataTypes& types) {
  if (types.empty()) return arrow::null();
  return types[0];
}

}  // namespace

ScalarFunctions temporal_arith_functions() {
  const auto duration = fixed_type(arrow::struct_(storage::duration_fields()));
  return {
      std::make_shared<CypherFunction>("cypher_temporal_arith", Signature::exact(3), first_argument_type,
                                       temporal_arith_body),
      std::make_shared<CypherFunction>("cypher_duration_add", Signature::exact(3), duration, duration_add_body),
      std::make_shared<CypherFunction>("cypher_duration_scale", Signature::exact(3), duration, duration_scale_body),
  };
}

}  // namespace kw::rel
