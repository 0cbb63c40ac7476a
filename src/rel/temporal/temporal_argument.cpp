/*
 * Reads one row of an Arrow argument column as a date, a clock, or a clock with its offset or
 * zone, and applies override columns to such values. temporal_shape classifies the column type,
 * and each argument reader switches on that shape to choose a struct reader, a text parser or the
 * raw array value. Every reader checks for a null row first, so the code behind it can dereference
 * text_at. An empty result stands alike for a null row, a type that does not fit and a value that
 * could not be read.
 */
#include "rel/temporal/temporal_argument.h"

#include <arrow/api.h>

#include "rel/temporal/temporal_parse.h"
#include "rel/temporal/temporal_struct_arrays.h"

namespace kw::rel {

namespace {

// Other structs are read as LocalDateTime; one with fewer than two children reads as nothing.
std::optional<LocalDateTimeValue> other_struct_row(const arrow::Array& array, int64_t row) {
  if (array.type()->num_fields() < 2) return std::nullopt;
  return read_local_datetime_row(as_struct(array), row);
}

// Keeps a null apart from a negative value: a null is simply an absent override, while a negative
// one sets bad. The flag is never cleared here, so one flag can gather several calls, and the
// converted number must be dropped when it is set.
std::optional<uint64_t> unsigned_or_fail(std::optional<int64_t> v, bool& bad) {
  if (!v) return std::nullopt;
  if (*v < 0) bad = true;
  return static_cast<uint64_t>(*v);
}

}  // namespace

TemporalShape temporal_shape(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::TIME64:
      // Only nanosecond times qualify, because argument_clock returns the raw value as nanoseconds
      // without scaling.
      return static_cast<const arrow::Time64Type&>(type).unit() == arrow::TimeUnit::NANO
                 ? TemporalShape::kLocalTime
                 : TemporalShape::kOther;
    case arrow::Type::STRING:
      return TemporalShape::kText;
    case arrow::Type::STRUCT:
      if (is_date_struct_type(type)) return TemporalShape::kDate;
      if (is_time_struct_type(type)) return TemporalShape::kTime;
      if (is_local_datetime_struct_type(type)) return TemporalShape::kLocalDateTime;
      if (is_datetime_struct_type(type)) return TemporalShape::kDateTime;
      // A struct matching none of the four layouts is still readable: the argument readers try it
      // as a LocalDateTime.
      return TemporalShape::kOtherStruct;
    default:
      return TemporalShape::kOther;
  }
}

// Narrower than what the argument readers accept: text and other structs are not temporal shapes,
// though a date or clock can be read from them.
bool is_temporal_shape(TemporalShape shape) {
  return shape == TemporalShape::kDate || shape == TemporalShape::kLocalTime ||
         shape == TemporalShape::kTime || shape == TemporalShape::kLocalDateTime ||
         shape == TemporalShape::kDateTime;
}

// The view points into the array's buffer and is valid only as long as that buffer lives.
std::optional<std::string_view> text_at(const arrow::Array& array, int64_t row) {
  if (array.type_id() != arrow::Type::STRING || array.IsNull(row)) return std::nullopt;
  return static_cast<const arrow::StringArray&>(array).GetView(row);
}

// Only 64-bit integer columns are read; any other type gives none, the same as a null.
std::optional<int64_t> int64_at(const arrow::Array& array, int64_t row) {
  if (array.type_id() != arrow::Type::INT64 || array.IsNull(row)) return std::nullopt;
  return static_cast<const arrow::Int64Array&>(array).Value(row);
}

std::optional<int64_t> argument_epoch_day(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return std::nullopt;
  switch (temporal_shape(*array.type())) {
    case TemporalShape::kDate:
      return read_date_row(as_struct(array), row);
    case TemporalShape::kDateTime: {
      const std::optional<DateTimeValue> v = read_datetime_row(as_struct(array), row);
      if (!v) return std::nullopt;
      return v->epoch_day;
    }
    case TemporalShape::kTime:
    case TemporalShape::kLocalDateTime:
    case TemporalShape::kOtherStruct: {
      const std::optional<LocalDateTimeValue> v = other_struct_row(array, row);
      if (!v) return std::nullopt;
      return v->epoch_day;
    }
    case TemporalShape::kText: {
      // The dereference holds because the row is not null and the kText shape means a STRING
      // column, the two things text_at checks.
      const std::string_view text = *text_at(array, row);
      // Only the part before 'T' is parsed: "2024-05-01T10:00" becomes "2024-05-01". Without a
      // 'T', find returns npos and substr keeps the whole text.
      return parse_date_text(text.substr(0, text.find('T')));
    }
    // Local times and unsupported types have no date to give.
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> argument_clock(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return std::nullopt;
  switch (temporal_shape(*array.type())) {
    case TemporalShape::kTime: {
      const std::optional<TimeValue> v = read_time_row(as_struct(array), row);
      if (!v) return std::nullopt;
      // The offset is dropped; argument_clock_with_offset is the reader that keeps it.
      return v->nanos;
    }
    case TemporalShape::kDate:
    case TemporalShape::kLocalDateTime:
    case TemporalShape::kDateTime:
    case TemporalShape::kOtherStruct: {
      const std::optional<LocalDateTimeValue> v = other_struct_row(array, row);
      if (!v) return std::nullopt;
      return v->nanos;
    }
    case TemporalShape::kText:
      return parse_time_of_day(*text_at(array, row));
    case TemporalShape::kLocalTime:
      return static_cast<const arrow::Time64Array&>(array).Value(row);
    default:
      return std::nullopt;
  }
}

// The clock plus the offset where the value has one. The last member of the reading stays empty
// here even for a DateTime; argument_clock_with_zone fills it.
std::optional<ClockReading> argument_clock_with_offset(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return std::nullopt;
  switch (temporal_shape(*array.type())) {
    case TemporalShape::kTime: {
      const std::optional<TimeValue> v = read_time_row(as_struct(array), row);
      if (!v) return std::nullopt;
      return ClockReading{v->nanos, v->offset, std::nullopt};
    }
    case TemporalShape::kDateTime: {
      const std::optional<DateTimeValue> v = read_datetime_row(as_struct(array), row);
      if (!v) return std::nullopt;
      return ClockReading{v->nanos, v->offset, std::nullopt};
    }
    case TemporalShape::kText: {
      const std::optional<TimeWithOffset> v = parse_time_value_text(*text_at(array, row));
      if (!v) return std::nullopt;
      return ClockReading{v->nanos, v->offset, std::nullopt};
    }
    case TemporalShape::kLocalTime:
      return ClockReading{static_cast<const arrow::Time64Array&>(array).Value(row), std::nullopt,
                          std::nullopt};
    case TemporalShape::kOther:
      return std::nullopt;
    // Dates, LocalDateTimes and other structs come here; they yield a clock without an offset,
    // read by argument_clock.
    default: {
      const std::optional<int64_t> t = argument_clock(array, row);
      if (!t) return std::nullopt;
      return ClockReading{*t, std::nullopt, std::nullopt};
    }
  }
}

std::optional<ClockReading> argument_clock_with_zone(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return std::nullopt;
  switch (temporal_shape(*array.type())) {
    // A date gives a default reading without a look at its children, whereas
    // argument_clock_with_offset passes it on to argument_clock.
    case TemporalShape::kDate:
      return ClockReading{};
    case TemporalShape::kDateTime: {
      // Not const, so that the zone can be moved out below; a move from a const value would copy.
      std::optional<DateTimeValue> v = read_datetime_row(as_struct(array), row);
      if (!v) return std::nullopt;
      return ClockReading{v->nanos, v->offset, std::move(v->zone)};
    }
    case TemporalShape::kText: {
      std::optional<TimeWithZone> v = parse_time_with_zone(*text_at(array, row));
      if (!v) return std::nullopt;
      return ClockReading{v->nanos, v->offset, std::move(v->zone)};
    }
    // No zone is read from the remaining shapes, so the offset reader serves them.
    default:
      return argument_clock_with_offset(array, row);
  }
}

// Reads eight consecutive columns from first, in the fixed order of the assignments below, so args
// must hold at least first + 8 entries; nothing here checks that. A null column leaves its field
// unset.
std::optional<DateOverrides> date_overrides_at(const KernelArgs& args, size_t first, int64_t row) {
  const auto at = [&](size_t i) { return int64_at(*args[first + i], row); };
  bool bad = false;
  DateOverrides o;
  o.year = at(0);
  o.month = unsigned_or_fail(at(1), bad);
  o.day = unsigned_or_fail(at(2), bad);
  o.week = unsigned_or_fail(at(3), bad);
  o.day_of_week = unsigned_or_fail(at(4), bad);
  o.ordinal_day = unsigned_or_fail(at(5), bad);
  o.quarter = unsigned_or_fail(at(6), bad);
  // Like the year, this one stays signed, and a negative value is passed on.
  o.day_of_quarter = at(7);
  // One negative field rejects the whole row. Otherwise -1 would go on as the huge unsigned value
  // 2^64 - 1.
  if (bad) return std::nullopt;
  return o;
}

// The same scheme over six columns, so args must reach first + 6.
std::optional<TimeOverrides> time_overrides_at(const KernelArgs& args, size_t first, int64_t row) {
  const auto at = [&](size_t i) { return int64_at(*args[first + i], row); };
  bool bad = false;
  TimeOverrides o;
  o.hour = unsigned_or_fail(at(0), bad);
  o.minute = unsigned_or_fail(at(1), bad);
  o.second = unsigned_or_fail(at(2), bad);
  // The sub-second parts stay signed and are not refused here when negative.
  o.millisecond = at(3);
  o.microsecond = at(4);
  o.nanosecond = at(5);
  if (bad) return std::nullopt;
  return o;
}

// Gives none when an hour, minute or second override is negative; otherwise the outcome is that of
// time_of_day_with_overrides. Null overrides reach it as unset fields.
std::optional<int64_t> apply_time_overrides(int64_t time, const KernelArgs& args, size_t first,
                                            int64_t row) {
  const std::optional<TimeOverrides> o = time_overrides_at(args, first, row);
  if (!o) return std::nullopt;
  return time_of_day_with_overrides(time, *o);
}

// The date counterpart, where first is the position of the year column.
std::optional<int64_t> apply_date_overrides(int64_t epoch_day, const KernelArgs& args,
                                            size_t first, int64_t row) {
  const std::optional<DateOverrides> o = date_overrides_at(args, first, row);
  if (!o) return std::nullopt;
  return date_with_overrides(epoch_day, *o);
}

}  // namespace kw::rel
