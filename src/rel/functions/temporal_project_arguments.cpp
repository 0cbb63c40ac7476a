#include "rel/functions/temporal_project_arguments.h"

#include <arrow/api.h>

#include <array>
#include <optional>
#include <string>

#include "rel/temporal/component_map_construct.h"
#include "rel/temporal/constructor_arguments.h"
#include "rel/temporal/temporal_arith_kernels.h"
#include "rel/values/het_value.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"
#include "relational/map_key_mark.h"
#include "storage/topology/table_schemas.h"

namespace kw::rel {

namespace {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;
using ArrayPtr = std::shared_ptr<arrow::Array>;

constexpr std::array<std::string_view, 8> kDateKeys = {
    "year", "month", "day", "week", "dayOfWeek", "ordinalDay", "quarter", "dayOfQuarter"};
constexpr std::array<std::string_view, 6> kTimeKeys = {
    "hour", "minute", "second", "millisecond", "microsecond", "nanosecond"};

EngineError refusal(std::string text) {
  return EngineError::execution("invalid argument type: " + std::move(text));
}

// A key a map of several rows holds only where its value is not null: maps with different keys
// travel as one struct over all of them.
bool holds_key(const arrow::StructArray& map, int field, int64_t row) {
  return !relational::is_absent_when_null_field(*map.type()->field(field)) ||
         map.field(field)->IsValid(row);
}

// A list of one row named by its items, as a written list is, when the items of a list of
// mixed kinds are all of one kind.
std::string refused_kind_text(std::string_view kind, const arrow::Array& value) {
  const std::string whole = constructor_refusal_text(kind, *value.type());
  if (value.type_id() != arrow::Type::LIST || value.length() != 1 || value.IsNull(0)) return whole;
  const auto items = static_cast<const arrow::ListArray&>(value).value_slice(0);
  if (!is_het_value_type(items->type().get()) || items->length() == 0) return whole;
  std::optional<std::string> item_kind;
  for (int64_t i = 0; i < items->length(); ++i) {
    auto raw = read_scalar(*items, i);
    if (!raw) return whole;
    const std::string k = value_kind_text(*normalize_het_scalar(*raw)->type);
    if (item_kind && *item_kind != k) return whole;
    item_kind = k;
  }
  return constructor_refusal_text(kind, "List<" + *item_kind + ">");
}

RelResult<std::monostate> check_readable(std::string_view kind, const arrow::Array& value) {
  const auto& type = *value.type();
  if (!constructor_reads_type(kind, type)) return rel_fail(refusal(refused_kind_text(kind, value)));
  if (!is_plain_map_struct(type)) return std::monostate{};
  const auto& map = static_cast<const arrow::StructArray&>(value);
  for (int64_t row = 0; row < map.length(); ++row) {
    if (map.IsNull(row)) continue;
    int unknown = -1;
    bool known = false;
    for (int f = 0; f < type.num_fields() && !known; ++f) {
      if (!holds_key(map, f, row)) continue;
      if (is_constructor_component(kind, type.field(f)->name())) {
        known = true;
      } else if (unknown < 0) {
        unknown = f;
      }
    }
    if (!known && unknown >= 0) {
      return rel_fail(refusal(unknown_component_text(kind, type.field(unknown)->name())));
    }
  }
  return std::monostate{};
}

// Whether each row must be read alone: a value of mixed kinds under a key, or a key some rows
// lack, has no one reading for the whole column.
bool needs_rows_alone(const arrow::StructArray& map) {
  for (int f = 0; f < map.num_fields(); ++f) {
    const auto& field = *map.type()->field(f);
    if (is_het_value_type(field.type().get())) return true;
    if (relational::is_absent_when_null_field(field) && map.field(f)->null_count() > 0) {
      return true;
    }
  }
  return false;
}

// The values under `key` of a map of one row, or of rows that all hold it alike; none when the
// map lacks the key.
RelResult<ArrayPtr> field_or_none(const arrow::StructArray& map, std::string_view key) {
  const int f = map.struct_type()->GetFieldIndex(std::string(key));
  if (f < 0) return ArrayPtr();
  if (map.length() == 1 && !holds_key(map, f, 0)) return ArrayPtr();
  ArrayPtr values = map.field(f);
  if (!is_het_value_type(values->type().get())) return values;
  KW_ASSIGN_OR_RETURN(auto raw, read_scalar(*values, 0));
  auto plain = arrow::MakeArrayFromScalar(*normalize_het_scalar(raw), 1);
  if (!plain.ok()) return rel_fail(relational::from_arrow_status(plain.status()));
  return *plain;
}

RelResult<ArrayPtr> constant_array(const std::shared_ptr<arrow::Scalar>& s, int64_t n) {
  auto made = arrow::MakeArrayFromScalar(*s, n);
  if (!made.ok()) return rel_fail(relational::from_arrow_status(made.status()));
  return *made;
}

// 1970-01-01 and midnight: the defaults a map built from components alone starts from.
RelResult<ArrayPtr> epoch_date(int64_t n) {
  KW_ASSIGN_OR_RETURN(ArrayPtr days, constant_array(std::make_shared<arrow::Int64Scalar>(0), n));
  auto made = arrow::StructArray::Make({days}, storage::date_fields());
  if (!made.ok()) return rel_fail(relational::from_arrow_status(made.status()));
  return ArrayPtr(*made);
}

RelResult<ArrayPtr> midnight(int64_t n) {
  return constant_array(
      std::make_shared<arrow::Time64Scalar>(0, arrow::time64(arrow::TimeUnit::NANO)), n);
}

// Null where the map itself is null: its defaults must not make a value of nothing.
RelResult<ArrayPtr> null_where_absent(const ArrayPtr& out, const arrow::Array& map) {
  if (map.null_count() == 0) return out;
  arrow::ArrayVector runs;
  const int64_t n = map.length();
  for (int64_t start = 0; start < n;) {
    const bool valid = map.IsValid(start);
    int64_t end = start + 1;
    while (end < n && map.IsValid(end) == valid) ++end;
    if (valid) {
      runs.push_back(out->Slice(start, end - start));
    } else {
      auto nulls = arrow::MakeArrayOfNull(out->type(), end - start);
      if (!nulls.ok()) return rel_fail(relational::from_arrow_status(nulls.status()));
      runs.push_back(*nulls);
    }
    start = end;
  }
  auto joined = arrow::Concatenate(runs);
  if (!joined.ok()) return rel_fail(relational::from_arrow_status(joined.status()));
  return *joined;
}

// The slots a written map fills, filled from a map value instead; a slot whose key the map
// lacks keeps what the call put there.
// duration(m): one amount per duration key, null where the map lacks it.
RelResult<std::vector<arrow::Datum>> duration_slots_from_map(const arrow::StructArray& map,
                                                             int64_t n) {
  std::vector<arrow::Datum> slots;
  for (const auto key : kDurationUnitKeys) {
    KW_ASSIGN_OR_RETURN(ArrayPtr f, field_or_none(map, key));
    if (f) {
      slots.emplace_back(std::move(f));
    } else {
      auto nulls = arrow::MakeArrayOfNull(arrow::float64(), n);
      if (!nulls.ok()) return rel_fail(relational::from_arrow_status(nulls.status()));
      slots.emplace_back(*nulls);
    }
  }
  return slots;
}

RelResult<std::vector<arrow::Datum>> slots_from_map(std::string_view kind,
                                                    const arrow::StructArray& map,
                                                    std::vector<arrow::Datum> args, int64_t n) {
  const bool two_sources = kind == "datetime" || kind == "localdatetime";
  const bool dated = kind == "date" || two_sources;
  size_t next = 0;
  ArrayPtr date_source;
  if (two_sources) {
    KW_ASSIGN_OR_RETURN(ArrayPtr both, field_or_none(map, "datetime"));
    KW_ASSIGN_OR_RETURN(ArrayPtr date, field_or_none(map, "date"));
    KW_ASSIGN_OR_RETURN(ArrayPtr time, field_or_none(map, "time"));
    date_source = both ? both : date;
    ArrayPtr time_source = both ? both : time;
    args[0] = date_source ? date_source : std::make_shared<arrow::NullArray>(n);
    // A time source written beside the map stays.
    if (is_plain_map_struct(*args[1].type())) {
      args[1] = time_source ? time_source : std::make_shared<arrow::NullArray>(n);
    } else if (time_source) {
      args[1] = time_source;
    }
    next = 2;
  } else if (kind == "date") {
    KW_ASSIGN_OR_RETURN(date_source, field_or_none(map, "date"));
    if (date_source) {
      args[0] = date_source;
    } else {
      KW_ASSIGN_OR_RETURN(args[0], epoch_date(n));
    }
    next = 1;
  } else {
    KW_ASSIGN_OR_RETURN(ArrayPtr base, field_or_none(map, "time"));
    if (base) {
      args[0] = base;
    } else {
      KW_ASSIGN_OR_RETURN(args[0], midnight(n));
    }
    next = 1;
  }
  if (dated) {
    for (const auto key : kDateKeys) {
      KW_ASSIGN_OR_RETURN(ArrayPtr f, field_or_none(map, key));
      if (f) args[next] = f;
      ++next;
    }
    // Built from components alone, a week starts on its Monday.
    KW_ASSIGN_OR_RETURN(ArrayPtr week, field_or_none(map, "week"));
    KW_ASSIGN_OR_RETURN(ArrayPtr week_day, field_or_none(map, "dayOfWeek"));
    if (!date_source && week && !week_day) {
      KW_ASSIGN_OR_RETURN(args[next - 4],
                          constant_array(std::make_shared<arrow::Int64Scalar>(1), n));
    }
  }
  if (kind != "date") {
    for (const auto key : kTimeKeys) {
      KW_ASSIGN_OR_RETURN(ArrayPtr f, field_or_none(map, key));
      if (f) args[next] = f;
      ++next;
    }
  }
  if (kind == "time" || kind == "datetime") {
    KW_ASSIGN_OR_RETURN(ArrayPtr f, field_or_none(map, "timezone"));
    if (f) args[next] = f;
  }
  for (size_t source = 0; source < (two_sources ? 2u : 1u); ++source) {
    KW_TRY(check_readable(kind, *args[source].make_array()));
  }
  return args;
}

}  // namespace

RelResult<ArrayPtr> project_whole_values(std::string_view kind, ProjectKernel kernel,
                                         const std::vector<arrow::Datum>& args,
                                         int64_t num_rows) {
  const ArrayPtr value = args[0].make_array();
  KW_TRY(check_readable(kind, *value));
  if (!is_plain_map_struct(*value->type())) return kernel(args, num_rows);
  const auto& map = static_cast<const arrow::StructArray&>(*value);
  if (num_rows > 1 && needs_rows_alone(map)) {
    arrow::ArrayVector rows;
    for (int64_t i = 0; i < num_rows; ++i) {
      std::vector<arrow::Datum> row;
      for (const auto& a : args) row.emplace_back(a.make_array()->Slice(i, 1));
      KW_ASSIGN_OR_RETURN(ArrayPtr out, project_whole_values(kind, kernel, row, 1));
      rows.push_back(std::move(out));
    }
    auto joined = arrow::Concatenate(rows);
    if (!joined.ok()) return rel_fail(relational::from_arrow_status(joined.status()));
    return *joined;
  }
  if (kind == "duration") {
    KW_ASSIGN_OR_RETURN(auto amounts, duration_slots_from_map(map, num_rows));
    KW_ASSIGN_OR_RETURN(ArrayPtr out, evaluate_duration_project(amounts, num_rows));
    return null_where_absent(out, map);
  }
  KW_ASSIGN_OR_RETURN(auto slots, slots_from_map(kind, map, args, num_rows));
  KW_ASSIGN_OR_RETURN(ArrayPtr out, kernel(slots, num_rows));
  return null_where_absent(out, map);
}

}  // namespace kw::rel
