/*
 * Reads one named component, such as an hour or an epoch second, out of temporal columns. Row
 * functions check the array's type, decode the row into a plain value and leave the arithmetic to
 * the component functions; the evaluators run them over whole columns. For values of mixed kinds,
 * temporal_value_component first settles the result type from the value's type and the key, then
 * slices out the one row and calls the same row functions, so both routes agree on numbers.
 */
#include "rel/temporal/temporal_component_kernels.h"

#include <arrow/api.h>

#include "rel/temporal/temporal_argument.h"
#include "rel/temporal/temporal_components.h"
#include "rel/temporal/temporal_format.h"
#include "rel/temporal/temporal_kernel_args.h"
#include "rel/temporal/temporal_struct_arrays.h"

namespace kw::rel {

namespace {

using relational::RelResult;
using Shape = TemporalShape;

bool is_offset_name(std::string_view name) {
  return name == "offsetSeconds" || name == "offsetMinutes";
}

// These names have to stay in step with those time_component knows: a DateTime key missing here
// would fall through to the epoch components and give null.
bool is_time_field_name(std::string_view name) {
  return name == "hour" || name == "minute" || name == "second" || name == "millisecond" ||
         name == "microsecond" || name == "nanosecond";
}

using RowKernel = std::optional<int64_t> (*)(const arrow::Array&, const arrow::Array&, int64_t);

// Shared body of the three evaluators. Both arguments are taken as they are, so a row kernel sees
// the caller's own array types and has to check them before any cast.
RelResult<std::shared_ptr<arrow::Array>> run(const char* function,
                                             const std::vector<arrow::Datum>& args,
                                             int64_t num_rows, RowKernel kernel) {
  const std::vector<ArgConversion> conversions = {ArgConversion::as_is(), ArgConversion::as_is()};
  return run_row_kernel<int64_t>(
      function, args, num_rows, conversions,
      [kernel](const KernelArgs& a, int64_t row) { return kernel(*a[0], *a[1], row); },
      int64_column);
}

}  // namespace

// The division drops the rest toward zero, so an offset of -5430 seconds gives -90 minutes, not
// -91.
std::optional<int64_t> offset_component(int32_t offset, std::string_view name) {
  if (name == "offsetSeconds") return offset;
  if (name == "offsetMinutes") return offset / 60;
  return std::nullopt;
}

// The type and child count are checked before as_struct, because the array arrives unconverted.
// One child is enough, which lets structs with further fields after the day pass too.
std::optional<int64_t> date_component_row(const arrow::Array& value, const arrow::Array& name,
                                          int64_t row) {
  const std::optional<std::string_view> key = text_at(name, row);
  if (!key || value.type_id() != arrow::Type::STRUCT || value.type()->num_fields() < 1) {
    return std::nullopt;
  }
  const std::optional<int64_t> day = read_date_row(as_struct(value), row);
  if (!day) return std::nullopt;
  return date_component(*day, *key);
}

std::optional<int64_t> temporal_component_row(const arrow::Array& value,
                                              const arrow::Array& name, int64_t row) {
  const std::optional<std::string_view> key = text_at(name, row);
  // The null check has to come before the switch: the LocalTime case reads the raw slot with
  // Value, which does not look at validity.
  if (!key || value.IsNull(row)) return std::nullopt;
  // The shape decides which cast below is valid. A Date falls to the default and gives none; its
  // components come from date_component_row.
  switch (temporal_shape(*value.type())) {
    case Shape::kTime: {
      const std::optional<TimeValue> v = read_time_row(as_struct(value), row);
      if (!v) return std::nullopt;
      return is_offset_name(*key) ? offset_component(v->offset, *key)
                                  : time_component(v->nanos, *key);
    }
    case Shape::kLocalDateTime: {
      const std::optional<LocalDateTimeValue> v = read_local_datetime_row(as_struct(value), row);
      if (!v) return std::nullopt;
      return is_date_field_name(*key) ? date_component(v->epoch_day, *key)
                                      : time_component(v->nanos, *key);
    }
    // The name groups are tried in turn and whatever is left goes to epoch_component, which gives
    // none for a name it does not know.
    case Shape::kDateTime: {
      const std::optional<DateTimeValue> v = read_datetime_row(as_struct(value), row);
      if (!v) return std::nullopt;
      if (is_date_field_name(*key)) return date_component(v->epoch_day, *key);
      if (is_time_field_name(*key)) return time_component(v->nanos, *key);
      if (is_offset_name(*key)) return offset_component(v->offset, *key);
      return epoch_component(v->epoch_day, v->nanos, v->offset, *key);
    }
    case Shape::kLocalTime:
      // The stored number is passed on unscaled, so the column has to count nanoseconds.
      return time_component(static_cast<const arrow::Time64Array&>(value).Value(row), *key);
    default:
      return std::nullopt;
  }
}

// The test is only for a struct of at least four children, so a caller with values of mixed kinds
// has to tell durations apart beforehand.
std::optional<int64_t> duration_component_row(const arrow::Array& value,
                                              const arrow::Array& name, int64_t row) {
  const std::optional<std::string_view> key = text_at(name, row);
  if (!key || value.type_id() != arrow::Type::STRUCT || value.type()->num_fields() < 4) {
    return std::nullopt;
  }
  const std::optional<Duration> d = read_duration_row(as_struct(value), row);
  if (!d) return std::nullopt;
  return duration_component(*d, *key);
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_date_component(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  return run("cypher_date_component", args, num_rows, date_component_row);
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_temporal_component(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  return run("cypher_temporal_component", args, num_rows, temporal_component_row);
}

RelResult<std::shared_ptr<arrow::Array>> evaluate_duration_component(
    const std::vector<arrow::Datum>& args, int64_t num_rows) {
  return run("cypher_duration_component", args, num_rows, duration_component_row);
}

}  // namespace kw::rel

namespace kw::rel {

namespace {

// These two keys give text, while the other components are integers; the result type and the way
// of reading both hang on this test.
bool is_zone_text_name(std::string_view key) { return key == "timezone" || key == "offset"; }

// Whether `key` names a component of values of `shape` (durations apart).
bool names_component(Shape shape, std::string_view key) {
  const bool date = is_date_field_name(key);
  const bool time = is_time_field_name(key);
  const bool offset = is_offset_name(key) || is_zone_text_name(key);
  switch (shape) {
    case Shape::kDate:
      return date;
    case Shape::kLocalTime:
      return time;
    case Shape::kTime:
      return time || offset;
    case Shape::kLocalDateTime:
      return date || time;
    case Shape::kDateTime:
      return date || time || offset || key == "epochMillis" || key == "epochSeconds";
    default:
      return false;
  }
}

}  // namespace

// Returns a null pointer when the type has no such component. Durations are tested first because
// TemporalShape has no member for them.
std::shared_ptr<arrow::DataType> temporal_value_component_type(const arrow::DataType& type,
                                                               std::string_view key) {
  if (is_duration_struct_type(type)) {
    // A zero duration serves as a probe: every known name yields 0 for it and no 64-bit limit can
    // be hit, so an empty result means the name is unknown.
    return duration_component(Duration{}, key) ? arrow::int64() : nullptr;
  }
  if (!names_component(temporal_shape(type), key)) return nullptr;
  return is_zone_text_name(key) ? arrow::utf8() : arrow::int64();
}

std::optional<std::shared_ptr<arrow::Scalar>> temporal_value_component(const arrow::Array& value,
                                                                       std::string_view key,
                                                                       int64_t row) {
  const auto type = temporal_value_component_type(*value.type(), key);
  // An empty optional, unlike a null scalar, says that there is nothing to read: the key does not
  // fit the type, or the row is null.
  if (!type || value.IsNull(row)) return std::nullopt;
  // The row alone, read by the kernels of a typed read.
  const auto one = value.Slice(row, 1);
  // The pointer refers into the slice, so `one` has to outlive it. From here on the row index is
  // 0.
  const auto* s = one->type_id() == arrow::Type::STRUCT ? &as_struct(*one) : nullptr;
  if (is_zone_text_name(key)) {
    // As `cypher_temporal_zone_str` gives it.
    std::optional<std::string> text;
    // Only Time and DateTime accept a zone text key, so `s` is set here and whatever is not a Time
    // is read as a DateTime. A Time gives its offset for both keys.
    if (is_time_struct_type(*one->type())) {
      if (const auto t = read_time_row(*s, 0)) text = format_offset(t->offset, true);
    } else if (const auto v = read_datetime_row(*s, 0)) {
      text = (key == "timezone" && v->zone) ? *v->zone : format_offset(v->offset, true);
    }
    if (!text) return arrow::MakeNullScalar(type);
    return std::make_shared<arrow::StringScalar>(std::move(*text));
  }
  // The row functions take the name as an array, so the key is wrapped in a column of one row.
  const auto names = arrow::MakeArrayFromScalar(arrow::StringScalar(std::string(key)), 1);
  if (!names.ok()) return std::nullopt;
  std::optional<int64_t> number;
  // A Date needs its own branch, since temporal_component_row would give none for it.
  if (is_duration_struct_type(*one->type())) {
    number = duration_component_row(*one, **names, 0);
  } else if (is_date_struct_type(*one->type())) {
    number = date_component_row(*one, **names, 0);
  } else {
    number = temporal_component_row(*one, **names, 0);
  }
  // The component exists for this type but has no value here, for example epoch milliseconds
  // beyond 64 bits, so the null keeps the expected type.
  if (!number) return arrow::MakeNullScalar(type);
  return std::make_shared<arrow::Int64Scalar>(*number);
}

}  // namespace kw::rel
