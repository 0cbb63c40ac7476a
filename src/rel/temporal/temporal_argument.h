#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "rel/temporal/temporal_construct.h"
#include "rel/temporal/temporal_model.h"

// How the temporal kernels recognise an argument array and read the date, clock, offset and
// zone of one of its rows. Shapes are told by the data type alone.
namespace kw::rel {

enum class TemporalShape : uint8_t {
  kDate,
  kLocalTime,
  kTime,
  kLocalDateTime,
  kDateTime,
  kText,
  kOtherStruct,  // read as a LocalDateTime by the reading rules
  kOther,
};

TemporalShape temporal_shape(const arrow::DataType& type);
// Date, LocalTime, Time, LocalDateTime or DateTime.
bool is_temporal_shape(TemporalShape shape);

// The arguments of one kernel call, one array per argument, each of the batch's row count.
using KernelArgs = std::vector<std::shared_ptr<arrow::Array>>;

// A clock time with what the value said about its offset and zone.
struct ClockReading {
  int64_t time = 0;
  std::optional<int32_t> offset;
  std::optional<std::string> zone;
};

// The epoch day of a row (Date, DateTime, other structs as LocalDateTime, text before its
// first 'T'); none for a null row, a failed read and every other shape.
std::optional<int64_t> argument_epoch_day(const arrow::Array& array, int64_t row);
// Time, other structs as LocalDateTime (DateTime too), text, LocalTime.
std::optional<int64_t> argument_clock(const arrow::Array& array, int64_t row);
// As `argument_clock`, with the offset of Time and DateTime values and of texts.
std::optional<ClockReading> argument_clock_with_offset(const arrow::Array& array, int64_t row);
// As `argument_clock_with_offset`, with the zone of DateTime values and texts, and a Date as
// midnight.
std::optional<ClockReading> argument_clock_with_zone(const arrow::Array& array, int64_t row);

// The text of a Utf8 row; none for a null row or another array type.
std::optional<std::string_view> text_at(const arrow::Array& array, int64_t row);
// The value of an Int64 row; none for a null row or another array type.
std::optional<int64_t> int64_at(const arrow::Array& array, int64_t row);

// Eight Int64 override arrays from `first` in the order year, month, day, week, dayOfWeek,
// ordinalDay, quarter, dayOfQuarter; none when a value is out of its field's range.
std::optional<DateOverrides> date_overrides_at(const KernelArgs& args, size_t first, int64_t row);
// Six Int64 override arrays from `first` in the order hour, minute, second, millisecond,
// microsecond, nanosecond; none when a value is out of its field's range.
std::optional<TimeOverrides> time_overrides_at(const KernelArgs& args, size_t first, int64_t row);

// The overrides at `first` applied to a time or a date; none when an override is out of range
// or the result is no valid time or date.
std::optional<int64_t> apply_time_overrides(int64_t time, const KernelArgs& args, size_t first,
                                            int64_t row);
std::optional<int64_t> apply_date_overrides(int64_t epoch_day, const KernelArgs& args,
                                            size_t first, int64_t row);

}  // namespace kw::rel
