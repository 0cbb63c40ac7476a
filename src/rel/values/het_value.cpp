/*
 * Builds the Arrow struct type for values of mixed kinds and turns one such struct scalar back
 * into the plain value it holds. The type builders call each other: a value struct above depth 0
 * contains lists and map entries whose values are built one depth lower, which ends the recursion.
 * The predicates tell these structs apart from user maps and entities, whose field names come from
 * data. Decoding relies on that test, then reads the tag and picks the field it names. Normalizing
 * strips dictionary encoding first, because the struct may sit beneath it.
 */
#include "rel/values/het_value.h"

#include <arrow/api.h>

#include <string>

#include "rel/values/map_mark.h"

namespace kw::rel {

arrow::FieldVector het_value_fields(uint32_t depth) {
  arrow::FieldVector fields{
      arrow::field("__het_key", arrow::float64(), true),
      arrow::field("__het_tag", arrow::int8(), false),
      arrow::field("__het_int", arrow::int64(), true),
      arrow::field("__het_float", arrow::float64(), true),
      arrow::field("__het_str", arrow::utf8(), true),
      arrow::field("__het_bool", arrow::boolean(), true),
  };
  // Ends the recursion, and must come before `depth - 1`, which would wrap around for an unsigned
  // 0.
  if (depth == 0) return fields;
  // List items and map values each embed a full struct of the next lower depth, so the type
  // doubles per level: depth 2 holds 1 + 2 + 4 = 7 value structs.
  fields.push_back(arrow::field(
      "__het_list", arrow::list(arrow::field("item", het_value_type(depth - 1), true)), true));
  fields.push_back(arrow::field(
      "__het_map",
      arrow::list(arrow::field("item", arrow::struct_(het_map_entry_fields(depth - 1)), true)),
      true));
  return fields;
}

arrow::FieldVector het_map_entry_fields(uint32_t depth) {
  return {arrow::field("__het_mkey", arrow::utf8(), false),
          arrow::field("__het_mval", het_value_type(depth), true)};
}

std::shared_ptr<arrow::DataType> het_value_type(uint32_t depth) {
  return arrow::struct_(het_value_fields(depth));
}

int struct_field_index(const arrow::DataType& type, std::string_view name) {
  if (type.id() != arrow::Type::STRUCT) return -1;
  // Arrow's lookup also gives -1 when several fields share the name, so a duplicated name counts
  // as absent.
  return static_cast<const arrow::StructType&>(type).GetFieldIndex(std::string(name));
}

namespace {

// A node or relationship value holds its properties beside its identity, under their own names.
bool is_entity_value(const arrow::DataType& type) {
  // Such a struct can have a property called `__het_tag` or `__het_value_1`, so field names alone
  // would misclassify it.
  return has_field(type, "node_uuid") || has_field(type, "edge_uuid");
}

}  // namespace

bool is_het_value_type(const arrow::DataType* type) {
  // The null check comes first because the later tests dereference `type`.
  return type != nullptr && type->id() == arrow::Type::STRUCT && !is_user_map_type(*type) &&
         has_field(*type, "__het_tag") && !is_entity_value(*type);
}

bool has_het_value_fields(const arrow::DataType& type) {
  // `__het_int` marks the fixed layout, which may also carry `__het_value_6` and the like for
  // temporal values.
  if (type.id() != arrow::Type::STRUCT || is_user_map_type(type) || has_field(type, "__het_int") ||
      is_entity_value(type)) {
    return false;
  }
  for (const auto& f : type.fields()) {
    if (f->name().starts_with("__het_value_")) return true;
  }
  return false;
}

namespace {

const arrow::Scalar* field_of(const arrow::StructScalar& s, const std::string& name) {
  const int i = struct_field_index(*s.type, name);
  // The scalar's value vector is checked separately from its type, since the index comes from the
  // type alone. The returned pointer is borrowed from `s`.
  if (i < 0 || static_cast<size_t>(i) >= s.value.size()) return nullptr;
  return s.value[static_cast<size_t>(i)].get();
}

// Shares ownership of the child scalar, so the result outlives `s`; the child itself is not
// duplicated.
std::shared_ptr<arrow::Scalar> copy_of(const arrow::StructScalar& s, const std::string& name) {
  const int i = struct_field_index(*s.type, name);
  if (i < 0 || static_cast<size_t>(i) >= s.value.size()) return nullptr;
  return s.value[static_cast<size_t>(i)];
}

std::optional<std::shared_ptr<arrow::Scalar>> typed_field(const arrow::StructScalar& s,
                                                          const std::string& name,
                                                          arrow::Type::type id) {
  auto v = copy_of(s, name);
  // Only the type is checked, so a null child of the right type is still returned as a decoded
  // value.
  if (!v || v->type->id() != id) return std::nullopt;
  return v;
}

// Turns the entry list into a struct scalar with one field per key: entries a and b give a struct
// with fields a and b, in entry order. The values keep the type of `__het_mval`, so they are still
// heterogeneous structs and need decoding in turn.
std::optional<std::shared_ptr<arrow::Scalar>> decode_map(const arrow::StructScalar& s) {
  auto entries_scalar = copy_of(s, "__het_map");
  if (!entries_scalar || entries_scalar->type->id() != arrow::Type::LIST) return std::nullopt;
  const auto& list = static_cast<const arrow::ListScalar&>(*entries_scalar);
  if (!list.is_valid || !list.value || list.value->type_id() != arrow::Type::STRUCT) {
    return std::nullopt;
  }
  const auto& entries = static_cast<const arrow::StructArray&>(*list.value);
  // An empty map is a valid struct without fields, distinct from a null or missing entry list,
  // which gives nothing.
  if (entries.length() == 0) {
    return std::make_shared<arrow::StructScalar>(arrow::ScalarVector{}, arrow::struct_({}));
  }
  auto keys = entries.GetFieldByName("__het_mkey");
  auto vals = entries.GetFieldByName("__het_mval");
  if (!keys || keys->type_id() != arrow::Type::STRING || !vals) return std::nullopt;
  const auto& key_array = static_cast<const arrow::StringArray&>(*keys);
  arrow::FieldVector fields;
  arrow::ScalarVector values;
  for (int64_t i = 0; i < entries.length(); ++i) {
    auto v = vals->GetScalar(i);
    if (!v.ok()) return std::nullopt;
    fields.push_back(map_key_field(std::string(key_array.GetView(i)), vals->type()));
    values.push_back(*v);
  }
  return std::make_shared<arrow::StructScalar>(std::move(values), arrow::struct_(fields));
}

}  // namespace

std::optional<std::shared_ptr<arrow::Scalar>> decode_het_scalar(const arrow::Scalar& value) {
  if (value.type->id() != arrow::Type::STRUCT || !is_het_value_type(value.type.get())) {
    return std::nullopt;
  }
  const auto& s = static_cast<const arrow::StructScalar&>(value);
  // A null row is decided before the tag is read, as its children carry no meaning.
  if (!s.is_valid) return std::make_shared<arrow::NullScalar>();
  const arrow::Scalar* tag_scalar = field_of(s, "__het_tag");
  if (tag_scalar == nullptr || tag_scalar->type->id() != arrow::Type::INT8) return std::nullopt;
  const int8_t tag = static_cast<const arrow::Int8Scalar&>(*tag_scalar).value;
  // A field named after the tag wins over the fixed fields: tag 6 looks up `__het_value_6`. This
  // one path serves both temporal values and the tagged-variant form, and accepts whatever type
  // the field has.
  if (auto variant = copy_of(s, "__het_value_" + std::to_string(tag))) return variant;
  switch (tag) {
    case kHetTagInt:
      return typed_field(s, "__het_int", arrow::Type::INT64);
    case kHetTagFloat:
      return typed_field(s, "__het_float", arrow::Type::DOUBLE);
    case kHetTagStr:
      return typed_field(s, "__het_str", arrow::Type::STRING);
    case kHetTagBool:
      return typed_field(s, "__het_bool", arrow::Type::BOOL);
    case kHetTagList: {
      auto v = copy_of(s, "__het_list");
      if (!v || (v->type->id() != arrow::Type::LIST && v->type->id() != arrow::Type::LARGE_LIST)) {
        return std::nullopt;
      }
      return v;
    }
    case kHetTagMap:
      return decode_map(s);
    // An unknown tag with no variant field decodes to nothing, so `normalize_het_scalar` hands
    // back the struct unchanged.
    default:
      return std::nullopt;
  }
}

std::shared_ptr<arrow::Scalar> normalize_het_scalar(std::shared_ptr<arrow::Scalar> value) {
  while (value && value->type->id() == arrow::Type::DICTIONARY) {
    const auto& d = static_cast<const arrow::DictionaryScalar&>(*value);
    if (!d.is_valid) return std::make_shared<arrow::NullScalar>();
    auto inner = d.GetEncodedValue();
    // When the dictionary lookup fails, the still encoded scalar is returned rather than an error.
    if (!inner.ok()) return value;
    value = *inner;
  }
  // A missing pointer becomes a null scalar, so callers can dereference the result without a
  // check.
  if (!value) return std::make_shared<arrow::NullScalar>();
  if (auto decoded = decode_het_scalar(*value)) return *decoded;
  return value;
}

}  // namespace kw::rel
