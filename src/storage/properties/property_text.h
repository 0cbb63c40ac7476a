#pragma once

#include <string>

#include "storage/properties/property_value.h"

namespace kw::storage {

// The text form of a value, written into Utf8 property columns: numbers in plain decimal,
// floats in their shortest round-trip form without exponent, temporal values by their
// components with unit suffixes ("1mo2d3s4ns", "19000d5ns+3600s"), lists as "[1,,3]".
std::string property_value_text(const PropertyValue& value);

}  // namespace kw::storage
