/*
 * Converts values between IR literals and stored property values, one visitor per direction with
 * an overload for each kind. Scalars map field by field, while lists and maps call the public
 * function again for each element, so nested values follow the same rules at every depth. The trip
 * is not fully symmetric: rows are expanded on the way in, and the way back never produces them.
 */
#include "storage/properties/literal_conversion.h"

namespace kw::storage {

PropertyValue property_value_from_literal(const ir::LiteralValue& literal) {
  using L = ir::LiteralValue;
  // There is no catch-all overload, so std::visit fails to compile if the variant gains a kind
  // that no overload here accepts.
  struct Visitor {
    PropertyValue operator()(const L::Null&) const { return PropertyValue::null(); }
    PropertyValue operator()(const L::Bool& v) const { return PropertyValue::boolean(v.value); }
    PropertyValue operator()(const L::Int& v) const { return PropertyValue::integer(v.value); }
    PropertyValue operator()(const L::Float& v) const { return PropertyValue::floating(v.value); }
    PropertyValue operator()(const L::Str& v) const { return PropertyValue::string(v.value); }
    PropertyValue operator()(const L::Uuid& v) const { return PropertyValue(UuidValue{v.bytes}); }
    PropertyValue operator()(const L::Duration& v) const {
      return PropertyValue(DurationValue{v.months, v.days, v.seconds, v.nanos});
    }
    // The names cross over between the two sides: a DateTime literal becomes a TimestampValue,
    // while DateTimeValue is the counterpart of ZonedDateTime. Likewise Time pairs with
    // LocalTimeValue and ZonedTime with TimeValue.
    PropertyValue operator()(const L::DateTime& v) const {
      return PropertyValue(TimestampValue{v.micros});
    }
    PropertyValue operator()(const L::Date& v) const { return PropertyValue(DateValue{v.days}); }
    PropertyValue operator()(const L::LocalDateTime& v) const {
      return PropertyValue(LocalDateTimeValue{v.days, v.nanos});
    }
    PropertyValue operator()(const L::Time& v) const {
      return PropertyValue(LocalTimeValue{v.nanos});
    }
    PropertyValue operator()(const L::ZonedTime& v) const {
      return PropertyValue(TimeValue{v.nanos, v.offset});
    }
    PropertyValue operator()(const L::ZonedDateTime& v) const {
      return PropertyValue(DateTimeValue{v.days, v.nanos, v.offset, v.zone});
    }
    PropertyValue operator()(const L::List& v) const {
      std::vector<PropertyValue> items;
      items.reserve(v.items.size());
      // A null element keeps its place: [1, null, 2] pushes three items, the second a null value.
      // Recursion goes as deep as the lists and maps are nested.
      for (const L& item : v.items) items.push_back(property_value_from_literal(item));
      return PropertyValue::list(std::move(items));
    }
    PropertyValue operator()(const L::Rows& v) const { return (*this)(ir::expand_rows(v)); }
    PropertyValue operator()(const L::Map& v) const {
      MapValue map;
      // Entries are taken in their given order; this loop neither sorts them nor merges repeated
      // names.
      for (const auto& [name, value] : v.entries) {
        map.entries.push_back(PropertyMapEntry{name, property_value_from_literal(value)});
      }
      return PropertyValue(std::move(map));
    }
  };
  return std::visit(Visitor{}, literal.value);
}

ir::LiteralValue literal_from_property_value(const PropertyValue& value) {
  using L = ir::LiteralValue;
  struct Visitor {
    // Null rests on what a default-constructed literal holds, unlike the other overloads, which
    // name their kind.
    L operator()(const NullValue&) const { return L(); }
    L operator()(bool v) const { return L::Bool{v}; }
    L operator()(int64_t v) const { return L::Int{v}; }
    L operator()(double v) const { return L::Float{v}; }
    L operator()(const std::string& v) const { return L::Str{v}; }
    L operator()(const UuidValue& v) const { return L::Uuid{v.bytes}; }
    L operator()(const DurationValue& v) const {
      return L::Duration{v.months, v.days, v.seconds, v.nanos};
    }
    L operator()(const TimestampValue& v) const { return L::DateTime{v.micros}; }
    L operator()(const DateValue& v) const { return L::Date{v.days}; }
    // Braces fill fields by position, so date must come before time to mirror the days and nanos
    // order used in the other direction.
    L operator()(const LocalDateTimeValue& v) const { return L::LocalDateTime{v.date, v.time}; }
    L operator()(const LocalTimeValue& v) const { return L::Time{v.nanos}; }
    L operator()(const TimeValue& v) const { return L::ZonedTime{v.time, v.offset}; }
    L operator()(const DateTimeValue& v) const {
      return L::ZonedDateTime{v.date, v.time, v.offset, v.zone};
    }
    L operator()(const ListValue& v) const {
      L::List list;
      for (const PropertyValue& item : v.items) {
        list.items.push_back(literal_from_property_value(item));
      }
      return list;
    }
    L operator()(const MapValue& v) const {
      L::Map map;
      for (const PropertyMapEntry& entry : v.entries) {
        map.entries.emplace_back(entry.name, literal_from_property_value(entry.value));
      }
      return map;
    }
  };
  return std::visit(Visitor{}, value.value);
}

}  // namespace kw::storage
