/*
 * Moves temporal values between optional C++ values and Arrow struct columns, and recognises the
 * struct layouts involved. A builder hands its span to StructColumn, adds one child array per
 * component with add_child, then calls finish once with the matching field list. In the other
 * direction a row reader rejects null rows, looks at the raw children through Child, checks their
 * physical types and only then reads the buffers. The literal scalars run the same builders over a
 * single value, so a literal and a column share one layout.
 */
#include "rel/temporal/temporal_struct_arrays.h"

#include <arrow/api.h>
#include <arrow/util/bit_util.h>

#include "contract/arrow_status.h"
#include "rel/values/map_mark.h"
#include "storage/topology/table_schemas.h"

namespace kw::rel {

namespace {

// Children and validity of one struct column, filled row by row.
template <typename T>
class StructColumn final {
 public:
  // The span is borrowed: its values must stay alive and unchanged until finish returns, since
  // add_child and finish each walk them again.
  explicit StructColumn(std::span<const std::optional<T>> values) : values_(values) {}

  // One call appends one component of every value in row order, so each child is as long as the
  // span. Calls must follow the order of the fields later passed to finish, because children are
  // matched to fields by position.
  template <typename Builder, typename Get>
  Status add_child(std::shared_ptr<arrow::DataType> type, Get get) {
    Builder builder(std::move(type), arrow::default_memory_pool());
    KW_ARROW_TRY(builder.Reserve(static_cast<int64_t>(values_.size())));
    for (const std::optional<T>& v : values_) {
      if (v) {
        KW_ARROW_TRY(builder.Append(get(*v)));
      } else {
        // An absent value still takes a slot; skipping it would shift the later rows. For 5,
        // absent, 7 the child holds 5, null, 7.
        KW_ARROW_TRY(builder.AppendNull());
      }
    }
    KW_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> child, builder.Finish());
    children_.push_back(std::move(child));
    return {};
  }

  // The struct's own validity is built from the same values, so a row is null exactly where the
  // value is absent: 5, absent, 7 gives the bits 1, 0, 1 and a null count of 1. An empty span
  // gives a struct of length 0.
  Result<std::shared_ptr<arrow::StructArray>> finish(arrow::FieldVector fields) {
    arrow::TypedBufferBuilder<bool> validity;
    int64_t nulls = 0;
    KW_ARROW_TRY(validity.Reserve(static_cast<int64_t>(values_.size())));
    for (const std::optional<T>& v : values_) {
      // UnsafeAppend does no capacity check and relies on the Reserve for the whole span.
      validity.UnsafeAppend(v.has_value());
      if (!v) ++nulls;
    }
    KW_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bitmap, validity.Finish());
    // With no nulls the bitmap is dropped, which Arrow reads as every row being valid.
    return std::make_shared<arrow::StructArray>(arrow::struct_(std::move(fields)),
                                                static_cast<int64_t>(values_.size()), children_,
                                                nulls == 0 ? nullptr : std::move(bitmap), nulls);
  }

 private:
  std::span<const std::optional<T>> values_;
  arrow::ArrayVector children_;
};

std::shared_ptr<arrow::DataType> time_ns() { return arrow::time64(arrow::TimeUnit::NANO); }

// Primitive types equal exactly when their ids (and, for Time64, units) do; comparing those
// avoids building type objects on the row path.
bool is_kind(const arrow::DataType& type, arrow::Type::type id) {
  if (type.id() != id) return false;
  // Time64 also exists in microseconds, where the number 1000 is a millisecond instead of a
  // microsecond, so the id alone is not enough.
  return id != arrow::Type::TIME64 ||
         static_cast<const arrow::Time64Type&>(type).unit() == arrow::TimeUnit::NANO;
}

// One child of a struct read in place: the struct's own offset is added to every row, as a
// sliced child would.
class Child final {
 public:
  // Keeps references into the parent's data and type, so it must not outlive the parent. The index
  // is not checked; row_is_null has to establish the number of children first.
  Child(const arrow::StructArray& parent, int i)
      : data_(*parent.data()->child_data[static_cast<size_t>(i)]),
        shift_(parent.data()->offset),
        type_(*parent.type()->field(i)->type()) {}

  bool is(arrow::Type::type id) const { return is_kind(type_, id); }

  // A null count of 0 or a missing bitmap settles the answer at once; an unknown count, which
  // Arrow stores as a negative number, goes on to the bitmap.
  bool is_null(int64_t row) const {
    const auto& validity = data_.buffers[0];
    if (data_.null_count == 0 || validity == nullptr) return false;
    // The bitmap is addressed from the start of its buffer, so both offsets are added: child
    // offset 2, struct offset 3 and row 4 test bit 9.
    return !arrow::bit_util::GetBit(validity->data(), data_.offset + shift_ + row);
  }
  // GetValues already advances by the child's own offset, so only the struct's offset is added.
  // With child offset 2, struct offset 3 and row 4 this is index 7, hence slot 9, the one is_null
  // tests. Neither type nor validity is checked here.
  int64_t i64(int64_t row) const { return data_.GetValues<int64_t>(1)[shift_ + row]; }
  int32_t i32(int64_t row) const { return data_.GetValues<int32_t>(1)[shift_ + row]; }
  // Offsets are read as 32-bit, which fits Utf8 but not LargeUtf8, so the caller tests for STRING
  // first. Offsets 4 and 9 give five bytes starting at byte 4. The view points into the child's
  // buffer and is valid only as long as that buffer.
  std::string_view text(int64_t row) const {
    const int32_t* offsets = data_.GetValues<int32_t>(1);
    const int32_t begin = offsets[shift_ + row];
    const int32_t end = offsets[shift_ + row + 1];
    if (end <= begin || data_.buffers[2] == nullptr) return {};
    return {reinterpret_cast<const char*>(data_.buffers[2]->data()) + begin,
            static_cast<size_t>(end - begin)};
  }

 private:
  const arrow::ArrayData& data_;
  int64_t shift_;
  const arrow::DataType& type_;
};

// A row outside the array, or a struct with fewer children than the kind has, reads as null.
bool row_is_null(const arrow::StructArray& array, int64_t row, int children) {
  // The order matters: the bounds tests come before IsNull, which does no bounds check of its own.
  // The field count protects the unchecked child indexes used by the readers.
  return row < 0 || row >= array.length() || array.num_fields() < children || array.IsNull(row);
}

// Count and order must both match, so a struct of time then date does not pass for date then time.
bool names_are(const arrow::DataType& type, std::initializer_list<std::string_view> names) {
  if (type.id() != arrow::Type::STRUCT || type.num_fields() != static_cast<int>(names.size())) {
    return false;
  }
  int i = 0;
  for (const std::string_view name : names) {
    if (type.field(i++)->name() != name) return false;
  }
  return true;
}

// Walks the fields by position without checking how many there are. Callers test names_are first
// in the same condition, which guarantees a struct with that many fields.
bool kinds_are(const arrow::DataType& type, std::initializer_list<arrow::Type::type> ids) {
  int i = 0;
  for (const arrow::Type::type id : ids) {
    if (!is_kind(*type.field(i++)->type(), id)) return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<arrow::StructArray>> build_date_struct_array(
    std::span<const std::optional<int64_t>> values) {
  StructColumn<int64_t> column(values);
  KW_TRY(column.add_child<arrow::Int64Builder>(arrow::int64(), [](int64_t d) { return d; }));
  return column.finish(storage::date_fields());
}

Result<std::shared_ptr<arrow::StructArray>> build_time_struct_array(
    std::span<const std::optional<TimeValue>> values) {
  StructColumn<TimeValue> column(values);
  KW_TRY(column.add_child<arrow::Time64Builder>(time_ns(), [](const TimeValue& v) {
    return v.nanos;
  }));
  KW_TRY(column.add_child<arrow::Int32Builder>(arrow::int32(), [](const TimeValue& v) {
    return v.offset;
  }));
  return column.finish(storage::time_fields());
}

Result<std::shared_ptr<arrow::StructArray>> build_local_datetime_struct_array(
    std::span<const std::optional<LocalDateTimeValue>> values) {
  StructColumn<LocalDateTimeValue> column(values);
  KW_TRY(column.add_child<arrow::Int64Builder>(arrow::int64(), [](const LocalDateTimeValue& v) {
    return v.epoch_day;
  }));
  KW_TRY(column.add_child<arrow::Time64Builder>(time_ns(), [](const LocalDateTimeValue& v) {
    return v.nanos;
  }));
  return column.finish(storage::local_datetime_fields());
}

// The children are added as date, time, offset, zone, the positions read_datetime_row relies on.
Result<std::shared_ptr<arrow::StructArray>> build_datetime_struct_array(
    std::span<const std::optional<DateTimeValue>> values) {
  StructColumn<DateTimeValue> column(values);
  KW_TRY(column.add_child<arrow::Int64Builder>(arrow::int64(), [](const DateTimeValue& v) {
    return v.epoch_day;
  }));
  KW_TRY(column.add_child<arrow::Time64Builder>(time_ns(), [](const DateTimeValue& v) {
    return v.nanos;
  }));
  KW_TRY(column.add_child<arrow::Int32Builder>(arrow::int32(), [](const DateTimeValue& v) {
    return v.offset;
  }));
  KW_TRY(column.add_child<arrow::StringBuilder>(arrow::utf8(), [](const DateTimeValue& v) {
    // StringBuilder copies the bytes on Append, so a view into the value's own string is enough.
    return v.zone ? std::string_view(*v.zone) : std::string_view();
  }));
  return column.finish(storage::datetime_fields());
}

Result<std::shared_ptr<arrow::StructArray>> build_duration_struct_array(
    std::span<const std::optional<Duration>> values) {
  StructColumn<Duration> column(values);
  KW_TRY(column.add_child<arrow::Int64Builder>(arrow::int64(), [](const Duration& d) {
    return d.months;
  }));
  KW_TRY(column.add_child<arrow::Int64Builder>(arrow::int64(), [](const Duration& d) {
    return d.days;
  }));
  KW_TRY(column.add_child<arrow::Int64Builder>(arrow::int64(), [](const Duration& d) {
    return d.seconds;
  }));
  KW_TRY(column.add_child<arrow::Int64Builder>(arrow::int64(), [](const Duration& d) {
    return d.nanos;
  }));
  return column.finish(storage::duration_fields());
}

std::optional<int64_t> read_date_row(const arrow::StructArray& a, int64_t row) {
  if (row_is_null(a, row, 1)) return std::nullopt;
  const Child day(a, 0);
  // The type test must precede i64, which would reinterpret whatever buffer it finds.
  if (!day.is(arrow::Type::INT64) || day.is_null(row)) return std::nullopt;
  return day.i64(row);
}

std::optional<TimeValue> read_time_row(const arrow::StructArray& a, int64_t row) {
  if (row_is_null(a, row, 2)) return std::nullopt;
  const Child time(a, 0);
  const Child offset(a, 1);
  if (!time.is(arrow::Type::TIME64) || !offset.is(arrow::Type::INT32)) return std::nullopt;
  // A null in either child makes the whole value absent; no default offset is filled in.
  if (time.is_null(row) || offset.is_null(row)) return std::nullopt;
  return TimeValue{time.i64(row), offset.i32(row)};
}

std::optional<LocalDateTimeValue> read_local_datetime_row(const arrow::StructArray& a,
                                                          int64_t row) {
  if (row_is_null(a, row, 2)) return std::nullopt;
  const Child date(a, 0);
  const Child time(a, 1);
  if (!date.is(arrow::Type::INT64) || !time.is(arrow::Type::TIME64)) return std::nullopt;
  if (date.is_null(row) || time.is_null(row)) return std::nullopt;
  return LocalDateTimeValue{date.i64(row), time.i64(row)};
}

std::optional<DateTimeValue> read_datetime_row(const arrow::StructArray& a, int64_t row) {
  if (row_is_null(a, row, 4)) return std::nullopt;
  const Child date(a, 0);
  const Child time(a, 1);
  const Child offset(a, 2);
  const Child zone(a, 3);
  if (!date.is(arrow::Type::INT64) || !time.is(arrow::Type::TIME64) ||
      !offset.is(arrow::Type::INT32) || !zone.is(arrow::Type::STRING)) {
    return std::nullopt;
  }
  // The zone is left out of this test: a null zone loses only the name, while a null date, time or
  // offset makes the value absent.
  if (date.is_null(row) || time.is_null(row) || offset.is_null(row)) return std::nullopt;
  DateTimeValue out{date.i64(row), time.i64(row), offset.i32(row), std::nullopt};
  if (!zone.is_null(row)) {
    const std::string_view text = zone.text(row);
    // The text is copied, so the value does not depend on the array's buffers afterwards.
    if (!text.empty()) out.zone = std::string(text);
  }
  return out;
}

std::optional<Duration> read_duration_row(const arrow::StructArray& a, int64_t row) {
  if (row_is_null(a, row, 4)) return std::nullopt;
  const Child months(a, 0);
  const Child days(a, 1);
  const Child seconds(a, 2);
  const Child nanos(a, 3);
  // is_duration_struct_type admits a struct by names alone, so the types are tested here; with
  // months as Int32, every row reads as absent.
  for (const Child* c : {&months, &days, &seconds, &nanos}) {
    if (!c->is(arrow::Type::INT64)) return std::nullopt;
  }
  return Duration{months.i64(row), days.i64(row), seconds.i64(row), nanos.i64(row)};
}

// A type marked as a user map is refused even when its field names and types coincide with the
// layout.
bool is_datetime_struct_type(const arrow::DataType& type) {
  return !is_user_map_type(type) && names_are(type, {"date", "time", "offset", "zone"}) &&
         kinds_are(type, {arrow::Type::INT64, arrow::Type::TIME64, arrow::Type::INT32,
                          arrow::Type::STRING});
}

bool is_duration_struct_type(const arrow::DataType& type) {
  return !is_user_map_type(type) && names_are(type, {"months", "days", "seconds", "nanos"});
}

// The struct and field count tests come before the fields are fetched. Equals compares the unit
// too, so a Time64 in microseconds is refused.
bool is_local_datetime_struct_type(const arrow::DataType& type) {
  if (type.id() != arrow::Type::STRUCT || type.num_fields() != 2 || is_user_map_type(type)) {
    return false;
  }
  const auto& d = type.field(0);
  const auto& t = type.field(1);
  return d->name() == "date" && d->type()->id() == arrow::Type::INT64 && t->name() == "time" &&
         t->type()->Equals(arrow::time64(arrow::TimeUnit::NANO));
}

// The layouts differ in field names or count, so at most one test holds and their order does not
// affect the answer.
bool is_temporal_struct_type(const arrow::DataType& type) {
  return is_date_struct_type(type) || is_time_struct_type(type) ||
         is_local_datetime_struct_type(type) || is_datetime_struct_type(type) ||
         is_duration_struct_type(type);
}

bool is_date_struct_type(const arrow::DataType& type) {
  return !is_user_map_type(type) && names_are(type, {"epoch_day"}) &&
         kinds_are(type, {arrow::Type::INT64});
}

bool is_time_struct_type(const arrow::DataType& type) {
  return !is_user_map_type(type) && names_are(type, {"time", "offset"}) &&
         kinds_are(type, {arrow::Type::TIME64, arrow::Type::INT32});
}

// The cast is unchecked, so the caller must already know that the array is a struct. The result
// refers to the same array and owns nothing.
const arrow::StructArray& as_struct(const arrow::Array& array) {
  return static_cast<const arrow::StructArray&>(array);
}

namespace {

// Views the value as a span of length 1 and takes row 0. An absent value gives a null scalar that
// still has the struct type, while a failed build or GetScalar gives a NullScalar of Arrow's null
// type; code that looks at the scalar's type can meet either.
template <typename T, typename Build>
std::shared_ptr<arrow::Scalar> one_row_struct_scalar(const std::optional<T>& value, Build build) {
  auto array = build(std::span<const std::optional<T>>(&value, 1));
  if (!array) return std::make_shared<arrow::NullScalar>();
  auto scalar = (*array)->GetScalar(0);
  if (!scalar.ok()) return std::make_shared<arrow::NullScalar>();
  return *scalar;
}

}  // namespace

// The day is always present, so a null here can only come from a failed build or GetScalar.
std::shared_ptr<arrow::Scalar> date_literal_scalar(int64_t epoch_day) {
  return one_row_struct_scalar(std::optional<int64_t>(epoch_day), build_date_struct_array);
}

std::shared_ptr<arrow::Scalar> time_literal_scalar(const std::optional<TimeValue>& value) {
  return one_row_struct_scalar(value, build_time_struct_array);
}

std::shared_ptr<arrow::Scalar> datetime_literal_scalar(const std::optional<DateTimeValue>& value) {
  return one_row_struct_scalar(value, build_datetime_struct_array);
}

std::shared_ptr<arrow::Scalar> duration_literal_scalar(const std::optional<Duration>& value) {
  return one_row_struct_scalar(value, build_duration_struct_array);
}

}  // namespace kw::rel
