/*
 * Converts evaluated Arrow cells into the literal values stored as graph properties.
 * `arrow_cell_to_set_value` settles nulls first, unpacks cells of mixed kinds, then switches on
 * the type and leaves timestamps, durations and structs to helpers. Lists go through
 * `list_cells_to_set_values`, which calls back for each item, so nested lists follow the same
 * rules. The first value that cannot be stored ends the conversion with an error, and no partial
 * list comes back.
 */
#include "rel/expr/set_value.h"

#include <arrow/api.h>

#include <limits>

#include "contract/type_name.h"
#include "rel/temporal/calendar.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"

namespace kw::rel {

namespace {

using L = ir::LiteralValue;

// Brings a timestamp of any unit to microseconds. Scaling up can overflow: 10^13 seconds would be
// 10^19 microseconds, above the int64 limit of about 9.22 * 10^18, and is refused.
LowerResult<L> timestamp_value(const arrow::TimestampScalar& s) {
  const auto& type = static_cast<const arrow::TimestampType&>(*s.type);
  int64_t micros = 0;
  bool fits = true;
  switch (type.unit()) {
    case arrow::TimeUnit::SECOND:
      // The builtin reports the overflow, where a plain signed multiplication would be undefined
      // behaviour.
      fits = !__builtin_mul_overflow(s.value, int64_t{1'000'000}, &micros);
      break;
    case arrow::TimeUnit::MILLI:
      fits = !__builtin_mul_overflow(s.value, int64_t{1'000}, &micros);
      break;
    case arrow::TimeUnit::MICRO:
      micros = s.value;
      break;
    case arrow::TimeUnit::NANO:
      // Scaling down cannot overflow, but it drops digits: 1'999 ns is stored as 1 microsecond.
      micros = s.value / 1'000;
      break;
  }
  if (!fits) {
    return lower_fail(LowerError::unsupported("SET value " + std::to_string(s.value) +
                                              " exceeds the i64 range in microseconds"));
  }
  return L::DateTime{micros};
}

L duration_value(const arrow::DurationScalar& s) {
  const auto& type = static_cast<const arrow::DurationType&>(*s.type);
  int64_t per_second = 1;
  switch (type.unit()) {
    case arrow::TimeUnit::SECOND:
      return L::Duration{0, 0, s.value, 0};
    case arrow::TimeUnit::MILLI:
      per_second = 1'000;
      break;
    case arrow::TimeUnit::MICRO:
      per_second = 1'000'000;
      break;
    case arrow::TimeUnit::NANO:
      per_second = 1'000'000'000;
      break;
  }
  // Flooring keeps the part below a second non-negative. For -1'500 ms it gives -2 seconds and a
  // rest of 500, which times 1'000'000 is 500'000'000 ns.
  const int64_t seconds = floor_div(s.value, per_second);
  const int64_t rest = floor_mod(s.value, per_second);
  return L::Duration{0, 0, seconds, rest * (1'000'000'000 / per_second)};
}

// The row readers work on arrays, so the scalar is widened to an array of one row and row 0 is
// read. A row without a value is stored as null, while a struct of no temporal type is refused at
// the end.
LowerResult<L> struct_value(const arrow::StructScalar& s) {
  const auto& type = *s.type;
  auto array_result = arrow::MakeArrayFromScalar(s, 1);
  if (!array_result.ok()) return lower_fail(invalid_set_value_type(type));
  const auto& array = static_cast<const arrow::StructArray&>(**array_result);
  if (is_date_struct_type(type)) {
    if (auto d = read_date_row(array, 0)) return L::Date{*d};
    return L::Null{};
  }
  if (is_duration_struct_type(type)) {
    if (auto d = read_duration_row(array, 0)) {
      return L::Duration{d->months, d->days, d->seconds, d->nanos};
    }
    return L::Null{};
  }
  if (is_local_datetime_struct_type(type)) {
    if (auto v = read_local_datetime_row(array, 0)) return L::LocalDateTime{v->epoch_day, v->nanos};
    return L::Null{};
  }
  if (is_time_struct_type(type)) {
    if (auto v = read_time_row(array, 0)) return L::ZonedTime{v->nanos, v->offset};
    return L::Null{};
  }
  if (is_datetime_struct_type(type)) {
    if (auto v = read_datetime_row(array, 0)) {
      return L::ZonedDateTime{v->epoch_day, v->nanos, v->offset, v->zone};
    }
    return L::Null{};
  }
  return lower_fail(invalid_set_value_type(type));
}

}  // namespace

// A map, an entity or a path is named by its kind, any other type by the engine's spelling.
LowerError invalid_set_value_type(const arrow::DataType& type) {
  return LowerError::invalid_argument_type(
      "invalid property type for SET value: " +
      (type.id() == arrow::Type::STRUCT ? value_kind_text(type) : type_name(type)));
}

LowerResult<L> arrow_cell_to_set_value(const arrow::Scalar& cell) {
  // Must come first, because the cases below read the scalar's `value` without testing validity.
  if (!cell.is_valid) return L::Null{};
  const auto& type = *cell.type;
  // A value of a column that holds values of mixed kinds (a list of mixed values unwound, a
  // property that holds several kinds) is stored as the plain value it carries.
  if (is_het_value_type(&type)) {
    // The decoded cell runs through the whole conversion again, so a list or temporal struct
    // inside it is treated as in a column of its own type. A cell that cannot be decoded is
    // refused under the mixed type.
    const auto plain = decode_het_scalar(cell);
    if (!plain) return lower_fail(invalid_set_value_type(type));
    return arrow_cell_to_set_value(**plain);
  }
  switch (type.id()) {
    case arrow::Type::BOOL:
      return L::Bool{static_cast<const arrow::BooleanScalar&>(cell).value};
    case arrow::Type::FLOAT:
      // Widening is exact and therefore keeps the rounding of the narrower type: 0.1 held as a
      // float is stored as about 0.100000001490116.
      return L::Float{static_cast<double>(static_cast<const arrow::FloatScalar&>(cell).value)};
    case arrow::Type::DOUBLE:
      return L::Float{static_cast<const arrow::DoubleScalar&>(cell).value};
    case arrow::Type::INT8:
      return L::Int{static_cast<const arrow::Int8Scalar&>(cell).value};
    case arrow::Type::INT16:
      return L::Int{static_cast<const arrow::Int16Scalar&>(cell).value};
    case arrow::Type::INT32:
      return L::Int{static_cast<const arrow::Int32Scalar&>(cell).value};
    case arrow::Type::INT64:
      return L::Int{static_cast<const arrow::Int64Scalar&>(cell).value};
    case arrow::Type::UINT8:
      return L::Int{static_cast<const arrow::UInt8Scalar&>(cell).value};
    case arrow::Type::UINT16:
      return L::Int{static_cast<const arrow::UInt16Scalar&>(cell).value};
    case arrow::Type::UINT32:
      return L::Int{static_cast<const arrow::UInt32Scalar&>(cell).value};
    case arrow::Type::UINT64: {
      const uint64_t v = static_cast<const arrow::UInt64Scalar&>(cell).value;
      // Stored integers are signed, so 9'223'372'036'854'775'807 passes and the next higher value
      // is refused.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return lower_fail(
            LowerError::unsupported("SET value " + std::to_string(v) + " exceeds the i64 range"));
      }
      return L::Int{static_cast<int64_t>(v)};
    }
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
      // The view borrows the scalar's buffer; copying it into a string lets the stored value
      // outlive the cell.
      return L::Str{std::string(static_cast<const arrow::BaseBinaryScalar&>(cell).view())};
    case arrow::Type::FIXED_SIZE_BINARY:
      // A width of 16 bytes is taken for an identity and gets its own message; other widths are
      // refused by type name.
      if (static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width() == 16) {
        return lower_fail(
            LowerError::invalid_argument_type("UUID values cannot be stored as graph properties"));
      }
      return lower_fail(invalid_set_value_type(type));
    case arrow::Type::TIME64:
      // The stored time counts nanoseconds. A microsecond column is refused, not scaled.
      if (static_cast<const arrow::Time64Type&>(type).unit() != arrow::TimeUnit::NANO) {
        return lower_fail(invalid_set_value_type(type));
      }
      return L::Time{static_cast<const arrow::Time64Scalar&>(cell).value};
    case arrow::Type::TIMESTAMP:
      return timestamp_value(static_cast<const arrow::TimestampScalar&>(cell));
    case arrow::Type::DURATION:
      return duration_value(static_cast<const arrow::DurationScalar&>(cell));
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST: {
      const auto& values = *static_cast<const arrow::BaseListScalar&>(cell).value;
      KW_ASSIGN_OR_RETURN(auto items, list_cells_to_set_values(values));
      return L::List{std::move(items)};
    }
    case arrow::Type::STRUCT:
      return struct_value(static_cast<const arrow::StructScalar&>(cell));
    default:
      return lower_fail(invalid_set_value_type(type));
  }
}

// A null item becomes `Null` in its place instead of being dropped, so a successful result has as
// many entries as the input.
LowerResult<std::vector<L>> list_cells_to_set_values(const arrow::Array& items) {
  std::vector<L> out;
  out.reserve(static_cast<size_t>(items.length()));
  for (int64_t i = 0; i < items.length(); ++i) {
    auto scalar = items.GetScalar(i);
    if (!scalar.ok()) {
      return lower_fail(
          LowerError::unsupported("list element is not a scalar value: " +
                                  scalar.status().ToString()));
    }
    KW_ASSIGN_OR_RETURN(L value, arrow_cell_to_set_value(**scalar));
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace kw::rel
