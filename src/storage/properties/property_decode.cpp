/*
 * Turns one cell of a stored property column back into a PropertyValue, going by the column's
 * Arrow type. decode_property_cell handles plain types and lists and passes structs to
 * decode_struct, which tells dates, times, durations and the heterogeneous forms apart by their
 * child names. List items and variant members come back through decode_property_cell. It expects a
 * non-null cell, so validity has to be tested before the call, as the recursive calls here do. A
 * type, unit or shape that is not supported gives a storage error, not a converted value.
 */
#include "storage/properties/property_decode.h"

#include <arrow/api.h>

#include "contract/type_name.h"

namespace kw::storage {

namespace {

KwError unreadable(const arrow::Field& field) {
  return KwError::storage("property column " + field.name() +
                          " could not be read as its declared type");
}

bool is_type(const arrow::Field& field, arrow::Type::type id) { return field.type()->id() == id; }

// The unit is checked along with the type because the raw count is taken as nanoseconds; a
// microsecond column read that way would be off by a factor of 1000.
bool is_time64_ns(const arrow::Field& field) {
  return field.type()->id() == arrow::Type::TIME64 &&
         static_cast<const arrow::Time64Type&>(*field.type()).unit() == arrow::TimeUnit::NANO;
}

// Children are read by slot, whatever their validity: a null child inside a valid struct row
// gives the value its slot holds.
int64_t int64_at(const arrow::Array& a, int64_t row) {
  return static_cast<const arrow::Int64Array&>(a).Value(row);
}
int64_t time64_at(const arrow::Array& a, int64_t row) {
  return static_cast<const arrow::Time64Array&>(a).Value(row);
}
int32_t int32_at(const arrow::Array& a, int64_t row) {
  return static_cast<const arrow::Int32Array&>(a).Value(row);
}

// Count and order both matter: the names date and time do not match a struct that goes on with
// offset and zone, so the order of the shape tests in decode_struct does not decide between the
// two.
bool names_are(const arrow::StructType& type, std::initializer_list<std::string_view> names) {
  if (type.num_fields() != static_cast<int>(names.size())) return false;
  int i = 0;
  for (std::string_view name : names) {
    if (type.field(i++)->name() != name) return false;
  }
  return true;
}

// Needs the tag and at least one member, with the members numbered from 0: field 1 must be
// __het_value_0, field 2 __het_value_1. The five-field form shares the tag's name but fails on
// field 1.
bool is_variant_shape(const arrow::StructType& type) {
  if (type.num_fields() < 2 || type.field(0)->name() != "__het_tag") return false;
  for (int i = 1; i < type.num_fields(); ++i) {
    if (type.field(i)->name() != "__het_value_" + std::to_string(i - 1)) return false;
  }
  return true;
}

std::string shape_text(const arrow::StructType& type) {
  std::string out = "[";
  for (int i = 0; i < type.num_fields(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + type.field(i)->name() + "\"";
  }
  return out + "]";
}

Result<PropertyValue> decode_struct(const arrow::Field& field, const arrow::StructArray& array,
                                    int64_t row) {
  const auto& type = static_cast<const arrow::StructType&>(*array.type());
  const auto child_field = [&](int i) -> const arrow::Field& { return *type.field(i); };
  // field(i) of a StructArray already accounts for the offset of a sliced array, so the same row
  // number serves for the struct and its children.
  const auto child = [&](int i) -> const arrow::Array& { return *array.field(i); };

  if (names_are(type, {"epoch_day"})) {
    if (!is_type(child_field(0), arrow::Type::INT64)) {
      return fail(KwError::storage("date epoch_day not Int64"));
    }
    return PropertyValue(DateValue{int64_at(child(0), row)});
  }
  if (names_are(type, {"date", "time"})) {
    if (!is_type(child_field(0), arrow::Type::INT64)) {
      return fail(KwError::storage("localdatetime date not Int64"));
    }
    if (!is_time64_ns(child_field(1))) {
      return fail(KwError::storage("localdatetime time not Time64(ns)"));
    }
    return PropertyValue(LocalDateTimeValue{int64_at(child(0), row), time64_at(child(1), row)});
  }
  if (names_are(type, {"time", "offset"})) {
    if (!is_time64_ns(child_field(0))) return fail(KwError::storage("time not Time64(ns)"));
    if (!is_type(child_field(1), arrow::Type::INT32)) {
      return fail(KwError::storage("time offset not Int32"));
    }
    return PropertyValue(TimeValue{time64_at(child(0), row), int32_at(child(1), row)});
  }
  if (names_are(type, {"months", "days", "seconds", "nanos"})) {
    for (int i = 0; i < 4; ++i) {
      if (!is_type(child_field(i), arrow::Type::INT64)) {
        return fail(KwError::storage("duration struct child not Int64"));
      }
    }
    return PropertyValue(DurationValue{int64_at(child(0), row), int64_at(child(1), row),
                                       int64_at(child(2), row), int64_at(child(3), row)});
  }
  if (names_are(type, {"date", "time", "offset", "zone"})) {
    if (!is_type(child_field(0), arrow::Type::INT64)) {
      return fail(KwError::storage("datetime date not Int64"));
    }
    if (!is_time64_ns(child_field(1))) {
      return fail(KwError::storage("datetime time not Time64(ns)"));
    }
    if (!is_type(child_field(2), arrow::Type::INT32)) {
      return fail(KwError::storage("datetime offset not Int32"));
    }
    if (!is_type(child_field(3), arrow::Type::STRING)) {
      return fail(KwError::storage("datetime zone not Utf8"));
    }
    DateTimeValue value{int64_at(child(0), row), time64_at(child(1), row), int32_at(child(2), row),
                        std::nullopt};
    const auto& zone = static_cast<const arrow::StringArray&>(child(3));
    // The zone is the one datetime child whose null is kept, as a value without a zone. The text
    // is copied because GetView points into the array's buffer.
    if (!zone.IsNull(row)) value.zone = std::string(zone.GetView(row));
    return PropertyValue(std::move(value));
  }
  if (names_are(type, {"__het_tag", "__het_int", "__het_float", "__het_str", "__het_bool"})) {
    if (!is_type(child_field(0), arrow::Type::INT8)) {
      return fail(KwError::storage("heterogeneous tag not Int8"));
    }
    const int8_t tag = static_cast<const arrow::Int8Array&>(child(0)).Value(row);
    // Only the child the tag picks is type-checked, so a sibling of the wrong type fails no row
    // that does not use it. The value sits in field tag + 1: tag 2 reads the string in field 3.
    switch (tag) {
      case 0:
        if (!is_type(child_field(1), arrow::Type::INT64)) {
          return fail(KwError::storage("heterogeneous int not Int64"));
        }
        return PropertyValue::integer(int64_at(child(1), row));
      case 1:
        if (!is_type(child_field(2), arrow::Type::DOUBLE)) {
          return fail(KwError::storage("heterogeneous float not Float64"));
        }
        return PropertyValue::floating(static_cast<const arrow::DoubleArray&>(child(2)).Value(row));
      case 2:
        if (!is_type(child_field(3), arrow::Type::STRING)) {
          return fail(KwError::storage("heterogeneous string not Utf8"));
        }
        return PropertyValue::string(
            std::string(static_cast<const arrow::StringArray&>(child(3)).GetView(row)));
      case 3:
        if (!is_type(child_field(4), arrow::Type::BOOL)) {
          return fail(KwError::storage("heterogeneous bool not Boolean"));
        }
        return PropertyValue::boolean(static_cast<const arrow::BooleanArray&>(child(4)).Value(row));
      default:
        return fail(KwError::storage("unsupported heterogeneous property tag " +
                                     std::to_string(tag)));
    }
  }
  if (is_variant_shape(type)) {
    if (!is_type(child_field(0), arrow::Type::INT8)) {
      return fail(KwError::storage("heterogeneous tag not Int8"));
    }
    const int8_t tag = static_cast<const arrow::Int8Array&>(child(0)).Value(row);
    // Field 0 is the tag, so tag t needs a field t + 1: with three fields, 0 and 1 pass and 2 is
    // refused. The sum is computed as int, so a tag of 127 does not wrap.
    if (tag < 0 || tag + 1 >= type.num_fields()) {
      return fail(KwError::storage("unsupported heterogeneous property tag " +
                                   std::to_string(tag)));
    }
    const arrow::Array& member = child(tag + 1);
    // Tested here because decode_property_cell reads the slot without looking at validity; a valid
    // struct row whose chosen member is null decodes to a null value.
    if (member.IsNull(row)) return PropertyValue::null();
    // The member's own field is passed on, so an error raised there names the member, such as
    // __het_value_1, and not the column.
    return decode_property_cell(child_field(tag + 1), member, row);
  }
  return fail(KwError::storage("property column " + field.name() +
                               " has unsupported struct shape " + shape_text(type)));
}

}  // namespace

Result<PropertyValue> decode_property_cell(const arrow::Field& field, const arrow::Array& array,
                                           int64_t row) {
  const arrow::DataType& type = *field.type();
  // The switch goes by the declared type, while this tests the array itself before it is cast, so
  // an array that disagrees with its field is refused instead of being read through the wrong
  // class.
  const auto require_layout = [&](arrow::Type::type id) { return array.type_id() == id; };
  switch (type.id()) {
    case arrow::Type::BOOL:
      if (!require_layout(arrow::Type::BOOL)) return fail(unreadable(field));
      return PropertyValue::boolean(static_cast<const arrow::BooleanArray&>(array).Value(row));
    case arrow::Type::INT64:
      if (!require_layout(arrow::Type::INT64)) return fail(unreadable(field));
      return PropertyValue::integer(int64_at(array, row));
    case arrow::Type::DOUBLE:
      if (!require_layout(arrow::Type::DOUBLE)) return fail(unreadable(field));
      return PropertyValue::floating(static_cast<const arrow::DoubleArray&>(array).Value(row));
    case arrow::Type::STRING:
      if (!require_layout(arrow::Type::STRING)) return fail(unreadable(field));
      return PropertyValue::string(
          std::string(static_cast<const arrow::StringArray&>(array).GetView(row)));
    case arrow::Type::TIMESTAMP:
      // Another unit breaks out to the unsupported-type error at the end, since the stored count
      // is taken as microseconds and is not rescaled.
      if (static_cast<const arrow::TimestampType&>(type).unit() != arrow::TimeUnit::MICRO) break;
      if (!require_layout(arrow::Type::TIMESTAMP)) return fail(unreadable(field));
      return PropertyValue(
          TimestampValue{static_cast<const arrow::TimestampArray&>(array).Value(row)});
    case arrow::Type::TIME64:
      if (static_cast<const arrow::Time64Type&>(type).unit() != arrow::TimeUnit::NANO) break;
      if (!require_layout(arrow::Type::TIME64)) return fail(unreadable(field));
      return PropertyValue(LocalTimeValue{time64_at(array, row)});
    case arrow::Type::LIST: {
      if (!require_layout(arrow::Type::LIST)) return fail(unreadable(field));
      const auto& list = static_cast<const arrow::ListArray&>(array);
      const auto& item_field = *static_cast<const arrow::ListType&>(type).value_field();
      // values() is the whole item array and value_offset gives positions in it, for a sliced list
      // too. With offsets 0, 3, 3, row 0 covers items 0 to 2, and row 1, where begin equals end,
      // is an empty list.
      const arrow::Array& values = *list.values();
      ListValue out;
      const int64_t begin = list.value_offset(row);
      const int64_t end = list.value_offset(row + 1);
      out.items.reserve(static_cast<size_t>(end - begin));
      for (int64_t i = begin; i < end; ++i) {
        // Null items keep their place in the list and must not reach the recursive call, which
        // would read whatever their slot holds.
        if (values.IsNull(i)) {
          out.items.push_back(PropertyValue::null());
          continue;
        }
        KW_ASSIGN_OR_RETURN(PropertyValue item, decode_property_cell(item_field, values, i));
        out.items.push_back(std::move(item));
      }
      return PropertyValue(std::move(out));
    }
    case arrow::Type::STRUCT:
      // The full type is compared, not only its id, because decode_struct casts the children by
      // the types the struct declares, and the id alone says nothing of them.
      if (!require_layout(arrow::Type::STRUCT) || !array.type()->Equals(type)) {
        return fail(unreadable(field));
      }
      return decode_struct(field, static_cast<const arrow::StructArray&>(array), row);
    default:
      break;
  }
  return fail(KwError::storage("property column " + field.name() + " has unsupported type " +
                               type_name(type)));
}

}  // namespace kw::storage
