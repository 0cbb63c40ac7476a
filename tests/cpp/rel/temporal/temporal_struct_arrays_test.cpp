/*
 * Checks that the struct array builders and the row readers agree on one layout for each temporal
 * kind, and that the readers judge arrays by their physical shape. Values are built into Arrow
 * structs, sometimes sliced, and read back by row, with nullopt standing for a null row in both
 * directions. Hand-made structs then cover layouts the builders are not used for here: wrong child
 * types, null children and children with offsets of their own. The last test maps the layouts onto
 * the common operand of day, time, offset and zone.
 */
#include "rel/temporal/temporal_struct_arrays.h"

#include <optional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "rel/temporal/temporal_operand_reader.h"

namespace kw::rel::temporal_struct_arrays_test {
namespace {

TEST(TemporalStructArraysTest, RoundTripsEveryKind) {
  // Three rows cover a named zone, a null row, and a negative day without a zone. The null sits in
  // the middle so that a reader or builder that skipped it would shift the last row.
  const std::vector<std::optional<DateTimeValue>> datetimes = {
      DateTimeValue{1, 2, 3'600, std::string("Europe/Berlin")},
      std::nullopt,
      DateTimeValue{-5, 0, 0, std::nullopt},
  };
  const auto dt = build_datetime_struct_array(datetimes);
  ASSERT_TRUE(dt);
  ASSERT_EQ((*dt)->length(), 3);
  EXPECT_TRUE(is_datetime_struct_type(*(*dt)->type()));
  for (size_t i = 0; i < datetimes.size(); ++i) {
    EXPECT_EQ(read_datetime_row(**dt, static_cast<int64_t>(i)), datetimes[i]) << i;
  }
  // No zone is written as the empty text, a null row has null children.
  const auto& zones = static_cast<const arrow::StringArray&>(*(*dt)->field(3));
  // The zone child tells the two cases apart by validity: row 2 is valid but empty, row 1 is null.
  // A reader has to turn the empty text back into nullopt for the round trip to hold.
  EXPECT_TRUE(zones.IsValid(2));
  EXPECT_EQ(zones.GetView(2), "");
  EXPECT_TRUE(zones.IsNull(1));

  // Slices keep their rows: the struct's offset applies to every child.
  const auto sliced = std::static_pointer_cast<arrow::StructArray>((*dt)->Slice(1, 2));
  // Row 0 of the slice is row 1 of the full array, the null one, and row 1 is the former row 2. A
  // reader that ignored the offset would return the Berlin row here.
  EXPECT_EQ(read_datetime_row(*sliced, 0), std::nullopt);
  EXPECT_EQ(read_datetime_row(*sliced, 1), datetimes[2]);
  // The generic operand reader must honour the same offset and give no zone for the empty text.
  EXPECT_EQ(read_temporal_operand(*sliced, 1), (TemporalOperand{-5, 0, 0, std::nullopt}));

  const std::vector<std::optional<int64_t>> dates = {7, std::nullopt};
  const auto date = build_date_struct_array(dates);
  ASSERT_TRUE(date);
  EXPECT_TRUE(is_date_struct_type(*(*date)->type()));
  EXPECT_EQ(read_date_row(**date, 0), 7);
  EXPECT_EQ(read_date_row(**date, 1), std::nullopt);

  // A negative offset of less than an hour checks that the sign survives storage.
  const std::vector<std::optional<TimeValue>> times = {TimeValue{5, -60}, std::nullopt};
  const auto time = build_time_struct_array(times);
  ASSERT_TRUE(time);
  EXPECT_TRUE(is_time_struct_type(*(*time)->type()));
  EXPECT_EQ(read_time_row(**time, 0), times[0]);
  EXPECT_EQ(read_time_row(**time, 1), std::nullopt);

  const std::vector<std::optional<LocalDateTimeValue>> locals = {LocalDateTimeValue{3, 4}};
  const auto local = build_local_datetime_struct_array(locals);
  ASSERT_TRUE(local);
  EXPECT_EQ(read_local_datetime_row(**local, 0), locals[0]);

  // Mixed signs between the parts must survive, since months, days and seconds are stored
  // separately and are not folded into one another.
  const std::vector<std::optional<Duration>> durations = {Duration{1, -2, 3, 4}, std::nullopt};
  const auto duration = build_duration_struct_array(durations);
  ASSERT_TRUE(duration);
  // Slice with one argument runs to the end, so the tail holds only the null second row.
  const auto tail = std::static_pointer_cast<arrow::StructArray>((*duration)->Slice(1));
  EXPECT_EQ(read_duration_row(*tail, 0), std::nullopt);
  EXPECT_TRUE(is_duration_struct_type(*(*duration)->type()));
  EXPECT_EQ(read_duration_row(**duration, 0), durations[0]);
  EXPECT_EQ(read_duration_row(**duration, 1), std::nullopt);

  // With no rows to look at, the builder must still produce the full struct type with its four
  // children.
  const auto empty = build_duration_struct_array({});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->length(), 0);
  EXPECT_EQ((*empty)->type()->num_fields(), 4);
}

// Wraps ready-made columns into a struct without a validity bitmap of its own, so that nulls can
// only come from the children. It needs at least one child, whose length becomes the struct's
// length. Reading that length beside std::move(children) is fine: the move is only a cast, and the
// vector is emptied inside make_shared, after the arguments have been evaluated.
std::shared_ptr<arrow::StructArray> struct_of(arrow::FieldVector fields,
                                              arrow::ArrayVector children) {
  return std::make_shared<arrow::StructArray>(arrow::struct_(std::move(fields)),
                                              children.front()->length(), std::move(children));
}

// Builds one column, with nullopt appended as null. The type is passed in because a Time64 builder
// needs its unit. Callers that pass a braced list must spell out T, which cannot be deduced from
// braces.
template <typename Builder, typename T>
std::shared_ptr<arrow::Array> column(std::shared_ptr<arrow::DataType> type,
                                     std::vector<std::optional<T>> values) {
  Builder b(std::move(type), arrow::default_memory_pool());
  for (const auto& v : values) {
    EXPECT_TRUE((v ? b.Append(*v) : b.AppendNull()).ok());
  }
  return b.Finish().ValueOrDie();
}

TEST(TemporalStructArraysTest, ReadersCheckPhysicalTypesAndChildNulls) {
  const auto i64 = [](std::vector<std::optional<int64_t>> v) {
    return column<arrow::Int64Builder>(arrow::int64(), std::move(v));
  };
  const auto ns = arrow::time64(arrow::TimeUnit::NANO);

  // A Utf8 child named epoch_day is not a date, whatever its name.
  const auto text_date = struct_of({arrow::field("epoch_day", arrow::utf8())},
                                   {column<arrow::StringBuilder, std::string>(
                                       arrow::utf8(), {std::string("1")})});
  EXPECT_EQ(read_date_row(*text_date, 0), std::nullopt);
  EXPECT_FALSE(is_date_struct_type(*text_date->type()));

  // Children that are slices themselves are read at their own offsets.
  const auto days = i64({std::nullopt, 5, std::nullopt, 6})->Slice(1);
  const auto sliced_children = struct_of({arrow::field("epoch_day", arrow::int64())}, {days});
  EXPECT_EQ(read_date_row(*sliced_children, 0), 5);
  EXPECT_EQ(read_date_row(*sliced_children, 1), std::nullopt);
  EXPECT_EQ(read_date_row(*sliced_children, 2), 6);

  // A valid Time row with a null offset reads as absent.
  const auto time = struct_of(
      {arrow::field("time", ns), arrow::field("offset", arrow::int32())},
      {column<arrow::Time64Builder, int64_t>(ns, {5}),
       column<arrow::Int32Builder, int32_t>(arrow::int32(), {std::nullopt})});
  EXPECT_EQ(read_time_row(*time, 0), std::nullopt);

  // Too few children or a row past the end read as absent instead of reading out of bounds.
  EXPECT_EQ(read_datetime_row(*time, 0), std::nullopt);
  EXPECT_EQ(read_time_row(*time, 1), std::nullopt);

  // Duration children are read straight from their buffers.
  const auto duration =
      struct_of({arrow::field("months", arrow::int64()), arrow::field("days", arrow::int64()),
                 arrow::field("seconds", arrow::int64()), arrow::field("nanos", arrow::int64())},
                {i64({1}), i64({std::nullopt}), i64({3}), i64({4})});
  const std::optional<Duration> read = read_duration_row(*duration, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->months, 1);
  EXPECT_EQ(read->seconds, 3);

  // The type tests: names only for durations, names and types for date-times.
  const auto any_duration = arrow::struct_(
      {arrow::field("months", arrow::utf8()), arrow::field("days", arrow::int8()),
       arrow::field("seconds", arrow::float64()), arrow::field("nanos", arrow::int64())});
  EXPECT_TRUE(is_duration_struct_type(*any_duration));
  EXPECT_FALSE(is_duration_struct_type(*arrow::struct_({arrow::field("months", arrow::int64())})));
  // The names and the other three types are right, so the large_utf8 zone alone must cause the
  // refusal. A plain int64 type is refused as well, so the check accepts types that are not
  // structs.
  const auto large_zone = arrow::struct_(
      {arrow::field("date", arrow::int64()), arrow::field("time", ns),
       arrow::field("offset", arrow::int32()), arrow::field("zone", arrow::large_utf8())});
  EXPECT_FALSE(is_datetime_struct_type(*large_zone));
  EXPECT_FALSE(is_datetime_struct_type(*arrow::int64()));
}

// The operand's parts are day, time, offset and zone, in that order. A part that the layout does
// not have stays nullopt, which is different from a zero.
TEST(TemporalStructArraysTest, TemporalOperandsByLayout) {
  const auto ns = arrow::time64(arrow::TimeUnit::NANO);
  // A local time is a bare Time64 column instead of a struct, so the reader has to recognise it by
  // its array type.
  const auto local_time = column<arrow::Time64Builder, int64_t>(ns, {9, std::nullopt});
  EXPECT_EQ(read_temporal_operand(*local_time, 0),
            (TemporalOperand{std::nullopt, 9, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_temporal_operand(*local_time, 1), std::nullopt);

  const std::vector<std::optional<DateTimeValue>> dts = {DateTimeValue{1, 2, 3, std::nullopt}};
  const auto dt = *build_datetime_struct_array(dts);
  EXPECT_EQ(read_temporal_operand(*dt, 0), (TemporalOperand{1, 2, 3, std::nullopt}));

  const std::vector<std::optional<int64_t>> days = {4};
  // A date gets time 0, not an absent time, so it acts as midnight. The array is a temporary that
  // lives until the end of the full expression, long enough for the read.
  EXPECT_EQ(read_temporal_operand(**build_date_struct_array(days), 0),
            (TemporalOperand{4, 0, std::nullopt, std::nullopt}));
  const std::vector<std::optional<TimeValue>> times = {TimeValue{5, 6}};
  // The mirror case of the date: the day is absent and the offset is present.
  EXPECT_EQ(read_temporal_operand(**build_time_struct_array(times), 0),
            (TemporalOperand{std::nullopt, 5, 6, std::nullopt}));
  const std::vector<std::optional<LocalDateTimeValue>> locals = {LocalDateTimeValue{7, 8}};
  EXPECT_EQ(read_temporal_operand(**build_local_datetime_struct_array(locals), 0),
            (TemporalOperand{7, 8, std::nullopt, std::nullopt}));

  // A plain integer column and a struct that matches no layout both read as absent, though their
  // int64 data could pass for a day.
  const auto ints = column<arrow::Int64Builder, int64_t>(arrow::int64(), {1});
  EXPECT_EQ(read_temporal_operand(*ints, 0), std::nullopt);
  const auto one_field = struct_of({arrow::field("x", arrow::int64())}, {ints});
  EXPECT_EQ(read_temporal_operand(*one_field, 0), std::nullopt);
}

}  // namespace
}  // namespace kw::rel::temporal_struct_arrays_test
