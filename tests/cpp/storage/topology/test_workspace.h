/*
 * Short makers of UUIDs and property values that keep test tables readable.
 */
#pragma once

#include <filesystem>
#include <string>

#include "storage/properties/property_value.h"
#include "storage/temp_dir.h"

namespace kw::storage::testing {

// The number sits in the last byte, where tests read it back; the fixed first byte keeps even
// uuid_of(0) from being all zeros.
inline EntityUuid uuid_of(uint8_t n) {
  EntityUuid uuid{};
  uuid[15] = n;
  uuid[0] = 0x10;
  return uuid;
}

inline PropertyValue int_v(int64_t v) { return PropertyValue::integer(v); }
inline PropertyValue float_v(double v) { return PropertyValue::floating(v); }
inline PropertyValue str_v(std::string v) { return PropertyValue::string(std::move(v)); }
inline PropertyValue bool_v(bool v) { return PropertyValue::boolean(v); }
inline PropertyValue date_v(int64_t days) { return PropertyValue(DateValue{days}); }
inline PropertyValue list_v(std::vector<PropertyValue> items) {
  return PropertyValue::list(std::move(items));
}

}  // namespace kw::storage::testing
