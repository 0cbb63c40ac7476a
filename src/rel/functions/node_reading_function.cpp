/*
 * Keeps the hydration settings of a node-reading function and bases its debug text, equality and
 * hash on them, leaving typing and evaluation to the subclasses.
 */
#include "rel/functions/node_reading_function.h"

#include <functional>
#include <typeinfo>
#include <utility>

namespace kw::rel {

NodeReadingFunction::NodeReadingFunction(std::string name, std::string record, size_t arity,
                                         std::optional<PathNodeHydration> hydrate,
                                         PathNodeHydrator hydrator)
    : name_(std::move(name)),
      record_(std::move(record)),
      sig_(relational::Signature::exact(arity)),
      hydrate_(std::move(hydrate)),
      hydrator_(std::move(hydrator)) {}

std::string NodeReadingFunction::debug_text() const {
  const std::string hydrate =
      hydrate_ ? some_debug_text(hydration_debug_text(*hydrate_)) : std::string("None");
  return record_debug_text(record_, {{"signature", signature_debug_text(sig_)}, {"hydrate", hydrate}});
}

bool NodeReadingFunction::equals(const relational::ScalarFunction& other) const {
  // The exact class must match, which also makes the cast below valid; the name and the hydrator
  // are not compared.
  if (typeid(other) != typeid(*this)) return false;
  const auto& o = static_cast<const NodeReadingFunction&>(other);
  if (o.hydrate_.has_value() != hydrate_.has_value()) return false;
  return !hydrate_ || same_hydration(*hydrate_, *o.hydrate_);
}

size_t NodeReadingFunction::hash_value() const {
  // The added one sets settings without fields apart from no settings: 3 fields add 4, no settings
  // add 0. Since equals skips the name, a subclass must keep to one name for equal objects to hash
  // alike.
  return std::hash<std::string>()(name_) + (hydrate_ ? hydrate_->fields.size() + 1 : 0);
}

}  // namespace kw::rel
