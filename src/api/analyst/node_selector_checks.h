// The checks a label/property/value node selector passes before it is resolved to nodes.
#pragma once

#include <string_view>

#include "contract/error.h"
#include "ir/literal_value.h"
#include "storage/properties/property_value.h"

namespace kw::api {

// Not empty, not surrounded by white space, no control character; else
// "invalid node selector {field} {quoted text}".
Status check_node_selector_text(std::string_view field, std::string_view text);

// The stored property value a selector value compares with. Nulls match nothing a property
// can hold and NaN equals nothing, so both are refused rather than answered with no nodes.
Result<storage::PropertyValue> node_selector_value_to_property(const ir::LiteralValue& value);

}  // namespace kw::api
