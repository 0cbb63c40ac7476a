/*
 * Reads single Arrow scalars and tells the struct layouts apart. The numeric and list readers
 * answer with nothing for a null or for a type they do not cover, so callers need no type test
 * beforehand. The struct tests build on one another: a plain map is what remains once entity,
 * heterogeneous and temporal layouts are ruled out, and the mark of a user's map is looked at
 * before any field name. `scalar_debug_text` relies on these tests to choose how much of a value
 * to print.
 */
#include "rel/values/scalar_values.h"

#include <arrow/api.h>

#include <initializer_list>
#include <string_view>

#include "contract/type_name.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/map_mark.h"
#include "rel/values/value_kind.h"
#include "relational/functions/function_util.h"

namespace kw::rel {

bool scalar_is_null(const arrow::Scalar& s) {
  return !s.is_valid || s.type->id() == arrow::Type::NA;
}

bool is_integer_type_id(int id) {
  switch (id) {
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
      return true;
    default:
      return false;
  }
}

bool is_numeric_type_id(int id) {
  return is_integer_type_id(id) || id == arrow::Type::FLOAT || id == arrow::Type::DOUBLE;
}

// The 128-bit result holds the full range of both Int64 and UInt64, so values of the two can be
// compared without wrapping.
std::optional<__int128> scalar_integer_value(const arrow::Scalar& s) {
  if (scalar_is_null(s)) return std::nullopt;
  switch (s.type->id()) {
    case arrow::Type::INT8:
      return static_cast<const arrow::Int8Scalar&>(s).value;
    case arrow::Type::INT16:
      return static_cast<const arrow::Int16Scalar&>(s).value;
    case arrow::Type::INT32:
      return static_cast<const arrow::Int32Scalar&>(s).value;
    case arrow::Type::INT64:
      return static_cast<const arrow::Int64Scalar&>(s).value;
    case arrow::Type::UINT8:
      return static_cast<const arrow::UInt8Scalar&>(s).value;
    case arrow::Type::UINT16:
      return static_cast<const arrow::UInt16Scalar&>(s).value;
    case arrow::Type::UINT32:
      return static_cast<const arrow::UInt32Scalar&>(s).value;
    case arrow::Type::UINT64:
      return static_cast<const arrow::UInt64Scalar&>(s).value;
    default:
      return std::nullopt;
  }
}

std::optional<double> scalar_to_f64(const arrow::Scalar& s) {
  if (scalar_is_null(s)) return std::nullopt;
  if (s.type->id() == arrow::Type::DOUBLE) return static_cast<const arrow::DoubleScalar&>(s).value;
  if (s.type->id() == arrow::Type::FLOAT) return static_cast<const arrow::FloatScalar&>(s).value;
  // UInt64 is read before the general integer path, because that path narrows to `int64_t`:
  // 18446744073709551615 would come out as -1.
  if (s.type->id() == arrow::Type::UINT64) {
    return static_cast<double>(static_cast<const arrow::UInt64Scalar&>(s).value);
  }
  if (auto i = scalar_integer_value(s)) return static_cast<double>(static_cast<int64_t>(*i));
  return std::nullopt;
}

std::shared_ptr<arrow::Array> scalar_list_values(const arrow::Scalar& s) {
  if (scalar_is_null(s)) return nullptr;
  // Fixed-size lists are accepted as well; the three share `BaseListScalar`, which makes the one
  // cast below valid for all of them.
  if (s.type->id() != arrow::Type::LIST && s.type->id() != arrow::Type::LARGE_LIST &&
      s.type->id() != arrow::Type::FIXED_SIZE_LIST) {
    return nullptr;
  }
  return static_cast<const arrow::BaseListScalar&>(s).value;
}

bool has_entity_marker_fields(const arrow::DataType& type) {
  // The mark decides before the names do: a user's map with a key `labels` is no entity.
  if (type.id() != arrow::Type::STRUCT || is_user_map_type(type)) return false;
  for (const char* name : {"nodes", "labels", "src_uuid", "dst_uuid", "node_uuid", "relationships"}) {
    if (has_field(type, name)) return true;
  }
  return false;
}

namespace {

bool has_field_named(const arrow::FieldVector& fields, std::initializer_list<std::string_view> names) {
  for (const auto& f : fields) {
    for (const auto name : names) {
      if (f->name() == name) return true;
    }
  }
  return false;
}

}  // namespace

bool has_node_marker_field(const arrow::FieldVector& fields) {
  // With only the fields at hand, the mark is tested on the first of them, as `is_user_map_type`
  // does for a whole type. The emptiness test must come first, since it guards the access to
  // `fields[0]`.
  return (fields.empty() || !is_map_key_field(*fields[0])) &&
         has_field_named(fields, {"node_uuid", "labels"});
}

bool has_relationship_marker_field(const arrow::FieldVector& fields) {
  return (fields.empty() || !is_map_key_field(*fields[0])) &&
         has_field_named(fields, {"edge_uuid", "src_uuid", "dst_uuid"});
}

bool is_plain_map_struct(const arrow::DataType& type) {
  if (type.id() != arrow::Type::STRUCT) return false;
  // A marked struct is settled here, whatever its keys are called. An unmarked one, the empty map
  // included, has to pass the layout tests below.
  if (is_user_map_type(type)) return true;
  if (has_entity_marker_fields(type) || is_het_value_type(&type)) return false;
  return !is_temporal_struct_type(type);
}

relational::RelResult<ScalarPtr> read_scalar(const arrow::Array& array, int64_t row) {
  auto s = array.GetScalar(row);
  if (!s.ok()) return relational::rel_fail(relational::from_arrow_status(s.status()));
  return *s;
}

std::string scalar_debug_text(const arrow::Scalar& s) {
  // A temporal value or a user's map is named by its kind, as a query knows it, not by the
  // struct that carries it.
  const bool local_time =
      s.type->id() == arrow::Type::TIME64 &&
      static_cast<const arrow::Time64Type&>(*s.type).unit() == arrow::TimeUnit::NANO;
  // This comes before the null test, so a null temporal value or map is also named by its kind
  // alone, with no "NULL" in the text.
  if (local_time || is_temporal_struct_type(*s.type) || is_plain_map_struct(*s.type)) {
    return value_kind_text(*s.type);
  }
  std::string value;
  // Nulls are caught before the nested branch, so a null list is printed as its type name with
  // NULL, while a list with a value returns early with the text of its written type.
  if (scalar_is_null(s)) {
    value = "NULL";
  } else if (s.type->id() == arrow::Type::STRING || s.type->id() == arrow::Type::LARGE_STRING ||
             s.type->id() == arrow::Type::STRING_VIEW) {
    value.push_back('"');
    value.append(s.ToString());
    value.push_back('"');
  } else if (s.type->id() == arrow::Type::LIST || s.type->id() == arrow::Type::LARGE_LIST ||
             s.type->id() == arrow::Type::STRUCT || s.type->id() == arrow::Type::MAP) {
    // Arrow's text of a nested value spells out its layout, heterogeneous tags included; its
    // type is named as the value written out has it, whatever column it was read from.
    return value_type_text(*relational::written_value_type(s));
  } else {
    value = s.ToString();
  }
  std::string out = type_name(*s.type);
  out.push_back('(');
  out.append(value);
  out.push_back(')');
  return out;
}

}  // namespace kw::rel
