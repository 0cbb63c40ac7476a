#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"

namespace kw::storage {

using EntityUuid = std::array<uint8_t, 16>;

struct UuidHasher {
  size_t operator()(const EntityUuid& uuid) const;
};

struct PropertyValue;
struct PropertyMapEntry;

struct NullValue {
  bool operator==(const NullValue&) const = default;
};
struct UuidValue {
  EntityUuid bytes{};
  bool operator==(const UuidValue&) const = default;
};
struct DurationValue {
  int64_t months = 0;
  int64_t days = 0;
  int64_t seconds = 0;
  int64_t nanos = 0;
  bool operator==(const DurationValue&) const = default;
};
// Microseconds since the Unix epoch, UTC.
struct TimestampValue {
  int64_t micros = 0;
  bool operator==(const TimestampValue&) const = default;
};
// Days since 1970-01-01.
struct DateValue {
  int64_t days = 0;
  bool operator==(const DateValue&) const = default;
};
struct LocalDateTimeValue {
  int64_t date = 0;
  int64_t time = 0;  // nanoseconds of the day
  bool operator==(const LocalDateTimeValue&) const = default;
};
struct LocalTimeValue {
  int64_t nanos = 0;
  bool operator==(const LocalTimeValue&) const = default;
};
struct TimeValue {
  int64_t time = 0;
  int32_t offset = 0;  // seconds east of UTC
  bool operator==(const TimeValue&) const = default;
};
struct DateTimeValue {
  int64_t date = 0;
  int64_t time = 0;
  int32_t offset = 0;
  std::optional<std::string> zone;
  bool operator==(const DateTimeValue&) const = default;
};
struct ListValue {
  std::vector<PropertyValue> items;
  bool operator==(const ListValue&) const;
};
struct MapValue {
  std::vector<PropertyMapEntry> entries;
  bool operator==(const MapValue&) const;
};

// The kinds of a property value, in the order of the alternatives of `PropertyValue::Storage`.
enum class PropertyKind : uint8_t {
  kNull,
  kBool,
  kInt,
  kFloat,
  kString,
  kUuid,
  kDuration,
  kTimestamp,
  kDate,
  kLocalDateTime,
  kLocalTime,
  kTime,
  kDateTime,
  kList,
  kMap,
};

// One property value as the topology writer receives it and as property reads return it.
struct PropertyValue {
  using Storage = std::variant<NullValue, bool, int64_t, double, std::string, UuidValue,
                               DurationValue, TimestampValue, DateValue, LocalDateTimeValue,
                               LocalTimeValue, TimeValue, DateTimeValue, ListValue, MapValue>;
  Storage value;

  PropertyValue() = default;
  template <typename T>
    requires std::is_constructible_v<Storage, T&&> &&
             (!std::is_same_v<std::decay_t<T>, PropertyValue>)
  explicit PropertyValue(T&& v) : value(std::forward<T>(v)) {}

  static PropertyValue null() { return PropertyValue(); }
  static PropertyValue boolean(bool v) {
    return PropertyValue(Storage(std::in_place_index<1>, v));
  }
  static PropertyValue integer(int64_t v) {
    return PropertyValue(Storage(std::in_place_index<2>, v));
  }
  static PropertyValue floating(double v) {
    return PropertyValue(Storage(std::in_place_index<3>, v));
  }
  static PropertyValue string(std::string v) { return PropertyValue(Storage(std::move(v))); }
  static PropertyValue list(std::vector<PropertyValue> items) {
    return PropertyValue(Storage(ListValue{std::move(items)}));
  }

  PropertyKind kind() const { return static_cast<PropertyKind>(value.index()); }
  bool is_null() const { return kind() == PropertyKind::kNull; }
  template <typename T>
  const T* get() const { return std::get_if<T>(&value); }

  bool operator==(const PropertyValue& other) const { return value == other.value; }
};

struct PropertyMapEntry {
  std::string name;
  PropertyValue value;
  bool operator==(const PropertyMapEntry&) const = default;
};

// The properties of one node or edge by name. Ordered by name so that every output built from
// it (column order above all) is the same from run to run.
using PropertyMap = std::map<std::string, PropertyValue, std::less<>>;

struct PropertyRow {
  EntityUuid uuid{};
  PropertyMap properties;
  bool operator==(const PropertyRow&) const = default;
};

// The stored type of a property column.
//
// `kHeterogeneous` without members is the five-field struct of integers, floats, strings and
// booleans. With members it is the tagged-variant form: `__het_tag` followed by one field
// `__het_value_<n>` per member type, so a column whose values mix temporal values, lists and
// scalars keeps every value with its own type; tag n names member n.
struct PropertyColumnType {
  enum class Kind : uint8_t {
    kInt64,
    kFloat64,
    kBoolean,
    kUtf8,
    kHeterogeneous,
    kDuration,
    kTimestamp,
    kDate,
    kLocalDateTime,
    kLocalTime,
    kTime,
    kDateTime,
    kList,
    // The element type of a list none of whose elements carried a type (only nulls, or no
    // elements at all); stored as Utf8.
    kUntyped,
  };

  Kind kind = Kind::kUtf8;
  // The element type of a list (one entry) or the members of a tagged-variant heterogeneous type.
  std::vector<PropertyColumnType> children;

  static PropertyColumnType of(Kind kind) { return PropertyColumnType{kind, {}}; }
  static PropertyColumnType list_of(PropertyColumnType element) {
    return PropertyColumnType{Kind::kList, {std::move(element)}};
  }
  static PropertyColumnType variant_of(std::vector<PropertyColumnType> members) {
    return PropertyColumnType{Kind::kHeterogeneous, std::move(members)};
  }

  bool is_scalar() const;
  bool is_tagged_variant() const { return kind == Kind::kHeterogeneous && !children.empty(); }
  const PropertyColumnType& element() const { return children.front(); }

  bool operator==(const PropertyColumnType&) const = default;
};

inline constexpr size_t kMaxHeterogeneousMembers = 127;

std::shared_ptr<arrow::DataType> property_column_arrow_type(const PropertyColumnType& type);

// The column type whose stored Arrow type is exactly `type` (field names, nullability, time
// zones and field metadata alike), or none when no property column is stored so.
std::optional<PropertyColumnType> property_column_type_from_arrow(const arrow::DataType& type);

// The five fields of the stored heterogeneous struct, in order.
arrow::FieldVector het_storage_fields();
// `__het_tag` followed by `__het_value_<n>` of each member's Arrow type.
arrow::FieldVector het_variant_fields(const std::vector<PropertyColumnType>& members);

// The column type that one value calls for; none for nulls, UUIDs and maps. A list's element
// type merges the types of all its elements, so no element is lost to the first one's type.
std::optional<PropertyColumnType> property_column_type_of(const PropertyValue& value);

// The column type of a property after a further value of type `next`. Equal types stay; two
// scalar types (Int64, Float64, Boolean, Utf8, five-field heterogeneous) give the five-field
// heterogeneous type; two lists merge their element types; any other mix gives the
// tagged-variant type whose members are the distinct types met, in the order met.
PropertyColumnType merge_property_column_types(const PropertyColumnType& seen,
                                               const PropertyColumnType& next);

// Whether a value is written as itself (not as a null) into a column of the given type.
bool property_value_fits(const PropertyValue& value, const PropertyColumnType& type);

// The member of a tagged-variant type that holds the value with its kind, elements included:
// its own type when that is a member, else the first member able to hold it whole (a list
// whose element types were merged after it was met).
std::optional<size_t> variant_member_of(const PropertyValue& value,
                                        const PropertyColumnType& variant);

// Values that hold a UUID (validation error) or a map (storage error) cannot be stored.
Status check_storable_property(std::string_view name, const PropertyValue& value);

// Text of a column type for messages and tests, e.g. "List(Int64)".
std::string property_column_type_name(const PropertyColumnType& type);

}  // namespace kw::storage
