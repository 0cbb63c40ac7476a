/*
 * Reads one row of a temporal column into the common operand form, choosing the reader by the
 * array's Arrow type. Which optional fields are set tells the kinds apart: no date means a time,
 * and no offset means a local value.
 */
#include "rel/temporal/temporal_operand_reader.h"

#include <arrow/api.h>

#include "rel/temporal/temporal_struct_arrays.h"

namespace kw::rel {

std::optional<TemporalOperand> read_temporal_operand(const arrow::Array& array, int64_t row) {
  if (row < 0 || row >= array.length() || array.IsNull(row)) return std::nullopt;
  if (array.type_id() == arrow::Type::TIME64) {
    // Value returns a bare count, so a microsecond column would be read 1,000 times too small.
    if (static_cast<const arrow::Time64Type&>(*array.type()).unit() != arrow::TimeUnit::NANO) {
      return std::nullopt;
    }
    return TemporalOperand{std::nullopt, static_cast<const arrow::Time64Array&>(array).Value(row),
                           std::nullopt, std::nullopt};
  }
  if (array.type_id() != arrow::Type::STRUCT) return std::nullopt;
  const auto& s = static_cast<const arrow::StructArray&>(array);
  const arrow::DataType& type = *array.type();
  if (is_date_struct_type(type)) {
    const std::optional<int64_t> day = read_date_row(s, row);
    if (!day) return std::nullopt;
    // A date counts as midnight of its day.
    return TemporalOperand{*day, 0, std::nullopt, std::nullopt};
  }
  if (is_datetime_struct_type(type)) {
    std::optional<DateTimeValue> v = read_datetime_row(s, row);
    if (!v) return std::nullopt;
    return TemporalOperand{v->epoch_day, v->nanos, v->offset, std::move(v->zone)};
  }
  if (is_time_struct_type(type)) {
    const std::optional<TimeValue> v = read_time_row(s, row);
    if (!v) return std::nullopt;
    return TemporalOperand{std::nullopt, v->nanos, v->offset, std::nullopt};
  }
  // Any other struct is taken as a LocalDateTime; the reader checks its two children.
  if (type.num_fields() < 2) return std::nullopt;
  // This fallback must follow the specific struct tests, since it would otherwise claim their
  // rows; the field count above ensures that two children exist.
  const std::optional<LocalDateTimeValue> v = read_local_datetime_row(s, row);
  if (!v) return std::nullopt;
  return TemporalOperand{v->epoch_day, v->nanos, std::nullopt, std::nullopt};
}

}  // namespace kw::rel
