#include "rel/temporal/temporal_struct_arrays.h"

#include <arrow/api.h>

#include "contract/arrow_status.h"
#include "storage/topology/table_schemas.h"

namespace kw::rel {

namespace {

// Children and validity of one struct column, filled row by row.
template <typename T>
class StructColumn final {
 public:
  explicit StructColumn(std::span<const std::optional<T>> values) : values_(values) {}

  template <typename Builder, typename Get>
  Status add_child(std::shared_ptr<arrow::DataType> type, Get get) {
    Builder builder(std::move(type), arrow::default_memory_pool());
    KW_ARROW_TRY(builder.Reserve(static_cast<int64_t>(values_.size())));
    for (const std::optional<T>& v : values_) {
      if (v) {
        KW_ARROW_TRY(builder.Append(get(*v)));
      } else {
        KW_ARROW_TRY(builder.AppendNull());
      }
    }
    KW_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> child, builder.Finish());
    children_.push_back(std::move(child));
    return {};
  }

  Result<std::shared_ptr<arrow::StructArray>> finish(arrow::FieldVector fields) {
    arrow::TypedBufferBuilder<bool> validity;
    int64_t nulls = 0;
    KW_ARROW_TRY(validity.Reserve(static_cast<int64_t>(values_.size())));
    for (const std::optional<T>& v : values_) {
      validity.UnsafeAppend(v.has_value());
      if (!v) ++nulls;
    }
    KW_ARROW_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bitmap, validity.Finish());
    return std::make_shared<arrow::StructArray>(arrow::struct_(std::move(fields)),
                                                static_cast<int64_t>(values_.size()), children_,
                                                nulls == 0 ? nullptr : std::move(bitmap), nulls);
  }

 private:
  std::span<const std::optional<T>> values_;
  arrow::ArrayVector children_;
};

std::shared_ptr<arrow::DataType> time_ns() { return arrow::time64(arrow::TimeUnit::NANO); }

bool is_type(const arrow::Array& child, arrow::Type::type id) {
  if (child.type_id() != id) return false;
  if (id == arrow::Type::TIME64) {
    return static_cast<const arrow::Time64Type&>(*child.type()).unit() == arrow::TimeUnit::NANO;
  }
  return true;
}

// A row outside the array, or a struct with fewer children than the kind has, reads as null.
bool row_is_null(const arrow::StructArray& array, int64_t row, int children) {
  return row < 0 || row >= array.length() || array.num_fields() < children || array.IsNull(row);
}

int64_t i64_at(const arrow::StructArray& a, int i, int64_t row) {
  return static_cast<const arrow::Int64Array&>(*a.field(i)).Value(row);
}

int64_t time_at(const arrow::StructArray& a, int i, int64_t row) {
  return static_cast<const arrow::Time64Array&>(*a.field(i)).Value(row);
}

int32_t i32_at(const arrow::StructArray& a, int i, int64_t row) {
  return static_cast<const arrow::Int32Array&>(*a.field(i)).Value(row);
}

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

bool types_are(const arrow::DataType& type,
               std::initializer_list<std::shared_ptr<arrow::DataType>> types) {
  int i = 0;
  for (const auto& t : types) {
    if (!type.field(i++)->type()->Equals(*t)) return false;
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
  if (row_is_null(a, row, 1) || !is_type(*a.field(0), arrow::Type::INT64)) return std::nullopt;
  if (a.field(0)->IsNull(row)) return std::nullopt;
  return i64_at(a, 0, row);
}

std::optional<TimeValue> read_time_row(const arrow::StructArray& a, int64_t row) {
  if (row_is_null(a, row, 2) || !is_type(*a.field(0), arrow::Type::TIME64) ||
      !is_type(*a.field(1), arrow::Type::INT32)) {
    return std::nullopt;
  }
  if (a.field(0)->IsNull(row) || a.field(1)->IsNull(row)) return std::nullopt;
  return TimeValue{time_at(a, 0, row), i32_at(a, 1, row)};
}

std::optional<LocalDateTimeValue> read_local_datetime_row(const arrow::StructArray& a,
                                                          int64_t row) {
  if (row_is_null(a, row, 2) || !is_type(*a.field(0), arrow::Type::INT64) ||
      !is_type(*a.field(1), arrow::Type::TIME64)) {
    return std::nullopt;
  }
  if (a.field(0)->IsNull(row) || a.field(1)->IsNull(row)) return std::nullopt;
  return LocalDateTimeValue{i64_at(a, 0, row), time_at(a, 1, row)};
}

std::optional<DateTimeValue> read_datetime_row(const arrow::StructArray& a, int64_t row) {
  if (row_is_null(a, row, 4) || !is_type(*a.field(0), arrow::Type::INT64) ||
      !is_type(*a.field(1), arrow::Type::TIME64) || !is_type(*a.field(2), arrow::Type::INT32) ||
      !is_type(*a.field(3), arrow::Type::STRING)) {
    return std::nullopt;
  }
  if (a.field(0)->IsNull(row) || a.field(1)->IsNull(row) || a.field(2)->IsNull(row)) {
    return std::nullopt;
  }
  DateTimeValue out{i64_at(a, 0, row), time_at(a, 1, row), i32_at(a, 2, row), std::nullopt};
  const auto& zone = static_cast<const arrow::StringArray&>(*a.field(3));
  if (!zone.IsNull(row) && zone.value_length(row) > 0) out.zone = std::string(zone.GetView(row));
  return out;
}

std::optional<Duration> read_duration_row(const arrow::StructArray& a, int64_t row) {
  if (row_is_null(a, row, 4)) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (!is_type(*a.field(i), arrow::Type::INT64)) return std::nullopt;
  }
  return Duration{i64_at(a, 0, row), i64_at(a, 1, row), i64_at(a, 2, row), i64_at(a, 3, row)};
}

bool is_datetime_struct_type(const arrow::DataType& type) {
  return names_are(type, {"date", "time", "offset", "zone"}) &&
         types_are(type, {arrow::int64(), time_ns(), arrow::int32(), arrow::utf8()});
}

bool is_duration_struct_type(const arrow::DataType& type) {
  return names_are(type, {"months", "days", "seconds", "nanos"});
}

bool is_date_struct_type(const arrow::DataType& type) {
  return names_are(type, {"epoch_day"}) && types_are(type, {arrow::int64()});
}

bool is_time_struct_type(const arrow::DataType& type) {
  return names_are(type, {"time", "offset"}) && types_are(type, {time_ns(), arrow::int32()});
}

}  // namespace kw::rel
