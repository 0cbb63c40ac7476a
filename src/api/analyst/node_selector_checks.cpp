/*
 * Validates the parts of a property selector, refusing malformed text outright and checking a
 * value through its nested lists before converting it to the stored form.
 */
#include "api/analyst/node_selector_checks.h"

#include <cmath>
#include <string>

#include "algorithms/framework/selector_text.h"
#include "contract/hashing/fingerprint.h"
#include "storage/properties/literal_conversion.h"

namespace kw::api {

namespace {

// Lists are checked item by item at every depth, so [1, [null]] is refused for its inner null just
// as a bare null would be.
Status check_selector_value(const ir::LiteralValue& value) {
  if (std::holds_alternative<ir::LiteralValue::Null>(value.value)) {
    return fail(KwError::validation("node selector value cannot be null"));
  }
  if (const auto* f = std::get_if<ir::LiteralValue::Float>(&value.value)) {
    if (!std::isfinite(f->value)) {
      return fail(KwError::validation("node selector value must be finite"));
    }
  }
  if (const auto* list = std::get_if<ir::LiteralValue::List>(&value.value)) {
    for (const auto& item : list->items) KW_TRY(check_selector_value(item));
  }
  return ok();
}

}  // namespace

Status check_node_selector_text(std::string_view field, std::string_view text) {
  // The predicate is true for bad text, hence the negation.
  if (!algorithms::is_invalid_selector_text(text)) return ok();
  return fail(KwError::validation("invalid node selector " + std::string(field) + " " +
                                  quote_literal(text)));
}

Result<storage::PropertyValue> node_selector_value_to_property(const ir::LiteralValue& value) {
  // Has to come before the conversion, so that the caller gets the selector's own message for a
  // null or an infinite number.
  KW_TRY(check_selector_value(value));
  return storage::property_value_from_literal(value);
}

}  // namespace kw::api
