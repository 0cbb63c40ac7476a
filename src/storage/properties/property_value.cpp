/*
 * Maps property values to the column types that store them, and those types to and from Arrow
 * types. A write derives a type per value with `property_column_type_of` and folds the results
 * together with `merge_property_column_types`; `property_column_arrow_type` then gives the stored
 * form. Reading a schema back runs that mapping in reverse by guessing a type and rebuilding its
 * Arrow form for comparison. For tagged-variant columns, `variant_member_of` picks the member a
 * value goes under. The functions keep no state between calls, and most of them recurse through
 * list elements and variant members.
 */
#include "storage/properties/property_value.h"

#include <cstring>

#include <arrow/api.h>

#include "storage/topology/table_schemas.h"

namespace kw::storage {

// Defined out of line because `PropertyValue` is still incomplete where the header declares these
// structs. Both comparisons depend on order, so two maps with the same entries in a different
// sequence are unequal.
bool ListValue::operator==(const ListValue& other) const { return items == other.items; }
bool MapValue::operator==(const MapValue& other) const { return entries == other.entries; }

size_t UuidHasher::operator()(const EntityUuid& uuid) const {
  // The halves are copied with memcpy because a byte array need not be aligned for 64-bit reads.
  // They are taken in the machine's own byte order, so the hash suits in-memory tables and must
  // not be stored or compared across platforms. Multiplying one half before the XOR keeps a UUID
  // with two equal halves from cancelling to zero.
  uint64_t hi = 0;
  uint64_t lo = 0;
  std::memcpy(&hi, uuid.data(), 8);
  std::memcpy(&lo, uuid.data() + 8, 8);
  // The finaliser of MurmurHash3: every input bit reaches every output bit.
  uint64_t h = hi ^ (lo * 0x9E3779B97F4A7C15ull);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<size_t>(h);
}

using Kind = PropertyColumnType::Kind;

bool PropertyColumnType::is_scalar() const {
  switch (kind) {
    case Kind::kInt64:
    case Kind::kFloat64:
    case Kind::kBoolean:
    case Kind::kUtf8:
      return true;
    case Kind::kHeterogeneous:
      // The five-field form counts as scalar, so a further Int64 or Utf8 merged into it leaves it
      // unchanged. A tagged variant does not, which sends its merges down the member-list path.
      return children.empty();
    default:
      return false;
  }
}

arrow::FieldVector het_storage_fields() {
  return {arrow::field("__het_tag", arrow::int8(), false),
          arrow::field("__het_int", arrow::int64()), arrow::field("__het_float", arrow::float64()),
          arrow::field("__het_str", arrow::utf8()), arrow::field("__het_bool", arrow::boolean())};
}

// Member i sits at struct field i + 1, after the tag. The tag is the one field that may not be
// null; the value fields are nullable.
arrow::FieldVector het_variant_fields(const std::vector<PropertyColumnType>& members) {
  arrow::FieldVector fields;
  fields.reserve(members.size() + 1);
  fields.push_back(arrow::field("__het_tag", arrow::int8(), false));
  for (size_t i = 0; i < members.size(); ++i) {
    fields.push_back(
        arrow::field("__het_value_" + std::to_string(i), property_column_arrow_type(members[i])));
  }
  return fields;
}

std::shared_ptr<arrow::DataType> property_column_arrow_type(const PropertyColumnType& type) {
  switch (type.kind) {
    case Kind::kInt64:
      return arrow::int64();
    case Kind::kFloat64:
      return arrow::float64();
    case Kind::kBoolean:
      return arrow::boolean();
    // An untyped list element needs some concrete Arrow type, and text is the one used. The
    // distinction is lost in storage: List(Untyped) reads back as List(Utf8).
    case Kind::kUtf8:
    case Kind::kUntyped:
      return arrow::utf8();
    case Kind::kHeterogeneous:
      return arrow::struct_(type.children.empty() ? het_storage_fields()
                                                  : het_variant_fields(type.children));
    case Kind::kDuration:
      return arrow::struct_(duration_fields());
    case Kind::kTimestamp:
      return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
    case Kind::kDate:
      return arrow::struct_(date_fields());
    case Kind::kLocalDateTime:
      return arrow::struct_(local_datetime_fields());
    case Kind::kLocalTime:
      return arrow::time64(arrow::TimeUnit::NANO);
    case Kind::kTime:
      return arrow::struct_(time_fields());
    case Kind::kDateTime:
      return arrow::struct_(datetime_fields());
    case Kind::kList:
      return arrow::list(arrow::field("item", property_column_arrow_type(type.element())));
  }
  return arrow::utf8();
}

namespace {

// Guesses from the type id and leaves out details such as time unit, time zone and list field
// name, so a result holds no more than a candidate until the caller has compared the full Arrow
// type.
std::optional<PropertyColumnType> column_type_guess(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::INT64:
      return PropertyColumnType::of(Kind::kInt64);
    case arrow::Type::DOUBLE:
      return PropertyColumnType::of(Kind::kFloat64);
    case arrow::Type::BOOL:
      return PropertyColumnType::of(Kind::kBoolean);
    case arrow::Type::STRING:
      return PropertyColumnType::of(Kind::kUtf8);
    case arrow::Type::TIMESTAMP:
      return PropertyColumnType::of(Kind::kTimestamp);
    case arrow::Type::TIME64:
      return PropertyColumnType::of(Kind::kLocalTime);
    case arrow::Type::LIST: {
      // An element type that no column uses makes the whole list unknown, at any nesting depth.
      auto element = column_type_guess(*type.field(0)->type());
      if (!element) return std::nullopt;
      return PropertyColumnType::list_of(std::move(*element));
    }
    case arrow::Type::STRUCT: {
      // The struct kinds differ in their fields; the caller compares the whole type.
      for (const Kind kind : {Kind::kHeterogeneous, Kind::kDuration, Kind::kDate,
                              Kind::kLocalDateTime, Kind::kTime, Kind::kDateTime}) {
        // These exact comparisons must come before the tag test below. The five-field struct also
        // starts with `__het_tag` and would otherwise be guessed as a variant of four members,
        // whose `__het_value_<n>` field names then fail the caller's comparison.
        const auto candidate = PropertyColumnType::of(kind);
        if (property_column_arrow_type(candidate)->Equals(type, /*check_metadata=*/true)) {
          return candidate;
        }
      }
      // Field 0 is the tag, so members start at field 1. A struct holding nothing but the tag
      // yields an empty member list, which means the five-field form, and the caller's comparison
      // rejects it.
      if (type.num_fields() > 0 && type.field(0)->name() == "__het_tag") {
        std::vector<PropertyColumnType> members;
        for (int i = 1; i < type.num_fields(); ++i) {
          auto member = column_type_guess(*type.field(i)->type());
          if (!member) return std::nullopt;
          members.push_back(std::move(*member));
        }
        return PropertyColumnType::variant_of(std::move(members));
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<PropertyColumnType> property_column_type_from_arrow(const arrow::DataType& type) {
  // Rebuilding the Arrow type from the guess catches what the guess ignored. For example, a
  // timestamp in milliseconds is guessed as Timestamp, but the rebuilt type is in microseconds
  // UTC, so the answer is none.
  auto guess = column_type_guess(type);
  if (!guess || !property_column_arrow_type(*guess)->Equals(type, /*check_metadata=*/true)) {
    return std::nullopt;
  }
  return guess;
}

namespace {

// The member types a type contributes to a tagged-variant type.
std::vector<PropertyColumnType> members_of(const PropertyColumnType& type) {
  if (type.kind != Kind::kHeterogeneous) return {type};
  if (type.is_tagged_variant()) return type.children;
  // The five-field form is spelled out in the order of its value fields: integer, float, string,
  // boolean. All four join the variant even if the column has met just two of them.
  return {PropertyColumnType::of(Kind::kInt64), PropertyColumnType::of(Kind::kFloat64),
          PropertyColumnType::of(Kind::kUtf8), PropertyColumnType::of(Kind::kBoolean)};
}

}  // namespace

std::optional<PropertyColumnType> property_column_type_of(const PropertyValue& value) {
  switch (value.kind()) {
    case PropertyKind::kNull:
    case PropertyKind::kUuid:
    case PropertyKind::kMap:
      return std::nullopt;
    case PropertyKind::kBool:
      return PropertyColumnType::of(Kind::kBoolean);
    case PropertyKind::kInt:
      return PropertyColumnType::of(Kind::kInt64);
    case PropertyKind::kFloat:
      return PropertyColumnType::of(Kind::kFloat64);
    case PropertyKind::kString:
      return PropertyColumnType::of(Kind::kUtf8);
    case PropertyKind::kDuration:
      return PropertyColumnType::of(Kind::kDuration);
    case PropertyKind::kTimestamp:
      return PropertyColumnType::of(Kind::kTimestamp);
    case PropertyKind::kDate:
      return PropertyColumnType::of(Kind::kDate);
    case PropertyKind::kLocalDateTime:
      return PropertyColumnType::of(Kind::kLocalDateTime);
    case PropertyKind::kLocalTime:
      return PropertyColumnType::of(Kind::kLocalTime);
    case PropertyKind::kTime:
      return PropertyColumnType::of(Kind::kTime);
    case PropertyKind::kDateTime:
      return PropertyColumnType::of(Kind::kDateTime);
    case PropertyKind::kList: {
      // Stays empty while no element has a type. [1, null, 2.5] gives List(Heterogeneous), since
      // the null is skipped, while [] and [null] give List(Untyped), which later merges with any
      // typed list without widening it.
      std::optional<PropertyColumnType> element;
      for (const PropertyValue& item : value.get<ListValue>()->items) {
        std::optional<PropertyColumnType> item_type = property_column_type_of(item);
        if (!item_type) continue;
        element = element ? merge_property_column_types(*element, *item_type) : *item_type;
      }
      return PropertyColumnType::list_of(element ? *element
                                                 : PropertyColumnType::of(Kind::kUntyped));
    }
  }
  return std::nullopt;
}

// The result can depend on the order of the values. Int64, Float64, Date gives
// Heterogeneous(Int64, Float64, Utf8, Boolean, Date), because the first two already merged into
// the five-field form; Int64, Date, Float64 gives Heterogeneous(Int64, Date, Float64).
PropertyColumnType merge_property_column_types(const PropertyColumnType& seen,
                                               const PropertyColumnType& next) {
  if (seen == next) return seen;
  // Untyped gives way to whatever the other side is. This must precede the scalar test, since
  // Untyped is not a scalar and would otherwise become a variant member.
  if (seen.kind == Kind::kUntyped) return next;
  if (next.kind == Kind::kUntyped) return seen;
  if (seen.is_scalar() && next.is_scalar()) return PropertyColumnType::of(Kind::kHeterogeneous);
  // Lists merge by element here, so List(Int64) and List(Utf8) become List(Heterogeneous). Once a
  // column is a variant, a new list type is added as a separate member instead.
  if (seen.kind == Kind::kList && next.kind == Kind::kList) {
    return PropertyColumnType::list_of(merge_property_column_types(seen.element(), next.element()));
  }
  // New members go at the end, so the members a variant already has keep their index, and with it
  // their tag.
  std::vector<PropertyColumnType> members = members_of(seen);
  for (PropertyColumnType& member : members_of(next)) {
    if (std::find(members.begin(), members.end(), member) == members.end()) {
      members.push_back(std::move(member));
    }
  }
  return PropertyColumnType::variant_of(std::move(members));
}

bool property_value_fits(const PropertyValue& value, const PropertyColumnType& type) {
  switch (type.kind) {
    case Kind::kInt64:
      return value.kind() == PropertyKind::kInt;
    case Kind::kFloat64:
      return value.kind() == PropertyKind::kFloat;
    case Kind::kBoolean:
      return value.kind() == PropertyKind::kBool;
    case Kind::kUtf8:
      // Any non-null value fits a text column, whatever its kind. Callers that need the kind
      // preserved use `holds_exactly`, which asks for a string.
      return !value.is_null();
    case Kind::kUntyped:
      return false;
    case Kind::kHeterogeneous: {
      if (!type.is_tagged_variant()) {
        const PropertyKind k = value.kind();
        // The five-field struct has no place for temporal values or lists, so those do not fit.
        return k == PropertyKind::kInt || k == PropertyKind::kFloat ||
               k == PropertyKind::kString || k == PropertyKind::kBool;
      }
      return variant_member_of(value, type).has_value();
    }
    case Kind::kDuration:
      return value.kind() == PropertyKind::kDuration;
    case Kind::kTimestamp:
      return value.kind() == PropertyKind::kTimestamp;
    case Kind::kDate:
      return value.kind() == PropertyKind::kDate;
    case Kind::kLocalDateTime:
      return value.kind() == PropertyKind::kLocalDateTime;
    case Kind::kLocalTime:
      return value.kind() == PropertyKind::kLocalTime;
    case Kind::kTime:
      return value.kind() == PropertyKind::kTime;
    case Kind::kDateTime:
      return value.kind() == PropertyKind::kDateTime;
    case Kind::kList:
      // The elements are not examined, so a list fits even when some of its elements do not suit
      // the element type.
      return value.kind() == PropertyKind::kList;
  }
  return false;
}

namespace {

// Whether the type keeps the value with its kind at every level (nulls fit everywhere).
bool holds_exactly(const PropertyValue& value, const PropertyColumnType& type) {
  if (value.is_null()) return true;
  switch (type.kind) {
    case Kind::kUtf8:
      return value.kind() == PropertyKind::kString;
    case Kind::kUntyped:
      return false;
    case Kind::kHeterogeneous:
      // For a variant this calls back into `variant_member_of`, so the check recurses through
      // nested variants and lists.
      return property_value_fits(value, type);
    case Kind::kList: {
      const ListValue* list = value.get<ListValue>();
      // An empty list passes for any element type.
      return list != nullptr &&
             std::all_of(list->items.begin(), list->items.end(), [&](const PropertyValue& item) {
               return holds_exactly(item, type.element());
             });
    }
    default:
      return property_value_fits(value, type);
  }
}

}  // namespace

std::optional<size_t> variant_member_of(const PropertyValue& value,
                                        const PropertyColumnType& variant) {
  const std::vector<PropertyColumnType>& members = variant.children;
  const std::optional<PropertyColumnType> own = property_column_type_of(value);
  // Nulls, UUIDs and maps have no column type and so no member.
  if (!own) return std::nullopt;
  // An exact match wins over an earlier member that could also hold the value. Otherwise the first
  // able member is taken: with Heterogeneous(Date, List(Heterogeneous)), the list [1, 2] has type
  // List(Int64), which is no member, and lands on index 1.
  const auto exact = std::find(members.begin(), members.end(), *own);
  if (exact != members.end()) return static_cast<size_t>(exact - members.begin());
  for (size_t i = 0; i < members.size(); ++i) {
    if (holds_exactly(value, members[i])) return i;
  }
  return std::nullopt;
}

namespace {

bool holds_uuid(const PropertyValue& value) {
  if (value.kind() == PropertyKind::kUuid) return true;
  if (const ListValue* list = value.get<ListValue>()) {
    return std::any_of(list->items.begin(), list->items.end(), holds_uuid);
  }
  if (const MapValue* map = value.get<MapValue>()) {
    return std::any_of(map->entries.begin(), map->entries.end(),
                       [](const PropertyMapEntry& e) { return holds_uuid(e.value); });
  }
  return false;
}

// Does not descend into maps, because meeting one already settles the answer.
bool holds_map(const PropertyValue& value) {
  if (value.kind() == PropertyKind::kMap) return true;
  if (const ListValue* list = value.get<ListValue>()) {
    return std::any_of(list->items.begin(), list->items.end(), holds_map);
  }
  return false;
}

}  // namespace

Status check_storable_property(std::string_view name, const PropertyValue& value) {
  // UUIDs are tested first, so a map that contains a UUID is reported as a validation error and
  // not as a storage error.
  if (holds_uuid(value)) {
    return fail(KwError::validation("property `" + std::string(name) +
                                    "` cannot store typed UUID query parameters"));
  }
  if (holds_map(value)) {
    return fail(KwError::storage("property `" + std::string(name) + "` cannot store map values"));
  }
  return ok();
}

std::string property_column_type_name(const PropertyColumnType& type) {
  switch (type.kind) {
    case Kind::kInt64:
      return "Int64";
    case Kind::kFloat64:
      return "Float64";
    case Kind::kBoolean:
      return "Boolean";
    case Kind::kUtf8:
      return "Utf8";
    case Kind::kUntyped:
      return "Untyped";
    case Kind::kHeterogeneous: {
      // The bare name marks the five-field form; a variant lists its members in tag order, as in
      // "Heterogeneous(List(Int64), Date)".
      if (type.children.empty()) return "Heterogeneous";
      std::string out = "Heterogeneous(";
      for (size_t i = 0; i < type.children.size(); ++i) {
        if (i > 0) out += ", ";
        out += property_column_type_name(type.children[i]);
      }
      return out + ")";
    }
    case Kind::kDuration:
      return "Duration";
    case Kind::kTimestamp:
      return "Timestamp";
    case Kind::kDate:
      return "Date";
    case Kind::kLocalDateTime:
      return "LocalDateTime";
    case Kind::kLocalTime:
      return "LocalTime";
    case Kind::kTime:
      return "Time";
    case Kind::kDateTime:
      return "DateTime";
    case Kind::kList:
      return "List(" + property_column_type_name(type.element()) + ")";
  }
  return "Utf8";
}

}  // namespace kw::storage
