#pragma once

#include "ir/literal_value.h"
#include "storage/properties/property_value.h"

namespace kw::storage {

// The IR's literal values and stored property values name the same kinds in the same order;
// the write paths hand parameters and literals to the property tables through these.
PropertyValue property_value_from_literal(const ir::LiteralValue& literal);
ir::LiteralValue literal_from_property_value(const PropertyValue& value);

}  // namespace kw::storage
