/*
 * Holds the tables of map keys that each temporal constructor reads, and answers from them whether
 * a key is known. It also decides from an Arrow type whether a constructor can take a value whole,
 * and words the refusals. The functions keep no state, and the constructor is chosen by its exact
 * lowercase name.
 */
#include "rel/temporal/constructor_arguments.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>

#include "rel/temporal/component_map_construct.h"
#include "rel/temporal/temporal_argument.h"
#include "rel/values/het_value.h"
#include "rel/values/scalar_values.h"
#include "rel/values/value_kind.h"

namespace kw::rel {

namespace {

constexpr std::array<std::string_view, 9> kDateMapKeys = {
    "date", "year", "month", "day", "week", "dayOfWeek", "ordinalDay", "quarter", "dayOfQuarter"};
constexpr std::array<std::string_view, 8> kTimeMapKeys = {
    "time", "hour", "minute", "second", "millisecond", "microsecond", "nanosecond", "timezone"};
constexpr std::array<std::string_view, 7> kLocalTimeMapKeys = {
    "time", "hour", "minute", "second", "millisecond", "microsecond", "nanosecond"};
// The timezone must stay last: localdatetime takes the first 17 of these 18 keys, so a key added
// or moved here also changes what it accepts.
constexpr std::array<std::string_view, 18> kDateTimeMapKeys = {
    "datetime",   "date",        "time",         "year",        "month",       "day",
    "week",       "dayOfWeek",   "ordinalDay",   "quarter",     "dayOfQuarter", "hour",
    "minute",     "second",      "millisecond",  "microsecond", "nanosecond",  "timezone"};

// A dictionary type counts as text whatever its value type is, as only the outer type id is
// examined.
bool is_text_type(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
    case arrow::Type::DICTIONARY:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The spans point at constants with static storage, so callers may keep them. An unknown name
// gives an empty span, which makes is_constructor_component false for every key.
std::span<const std::string_view> constructor_component_keys(std::string_view kind) {
  if (kind == "date") return kDateMapKeys;
  if (kind == "time") return kTimeMapKeys;
  if (kind == "localtime") return kLocalTimeMapKeys;
  // localdatetime reads every datetime key but the zone.
  if (kind == "datetime") return kDateTimeMapKeys;
  if (kind == "localdatetime") return std::span(kDateTimeMapKeys).first(17);
  if (kind == "duration") return kDurationUnitKeys;
  return {};
}

bool is_constructor_component(std::string_view kind, std::string_view key) {
  const auto keys = constructor_component_keys(kind);
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string unknown_component_text(std::string_view kind, std::string_view key) {
  return std::string(kind) + "() cannot be called with (Map): unknown component `" +
         std::string(key) + "`";
}

bool constructor_reads_type(std::string_view kind, const arrow::DataType& type) {
  if (type.id() == arrow::Type::NA || is_text_type(type) || is_het_value_type(&type) ||
      is_plain_map_struct(type)) {
    return true;
  }
  // Temporal columns are accepted for every kind but duration. The kind is not otherwise checked,
  // so an unknown name is treated like date here.
  return kind != "duration" && is_temporal_shape(temporal_shape(type));
}

// Derives the value's kind name from its Arrow type and leaves the wording to the other overload,
// so both give the same message.
std::string constructor_refusal_text(std::string_view kind, const arrow::DataType& type) {
  return constructor_refusal_text(kind, value_kind_text(type));
}

std::string constructor_refusal_text(std::string_view kind, std::string_view value_kind) {
  return std::string(kind) + "() cannot be called with (" + std::string(value_kind) + ")";
}

}  // namespace kw::rel
