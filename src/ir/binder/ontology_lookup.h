#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw::ir::binder {

// (owner type id, property id), sorted by owner id, then property id.
using PropertyDeclarations = std::vector<std::pair<uint32_t, uint32_t>>;

// The read-only questions the binder asks of an adopted ontology. The compiled ontology
// implements it; a bind context without one binds against the runtime catalog alone.
class OntologyLookup {
 public:
  virtual ~OntologyLookup() = default;

  virtual std::string version() const = 0;
  virtual std::string checksum() const = 0;
  virtual std::optional<uint32_t> entity_type_id(std::string_view name) const = 0;
  virtual std::optional<uint32_t> relation_type_id(std::string_view name) const = 0;
  virtual std::optional<std::string> entity_type_name(uint32_t id) const = 0;
  virtual std::optional<std::string> relation_type_name(uint32_t id) const = 0;
  // Declarations on the type itself and on every type it inherits from.
  virtual PropertyDeclarations entity_property_declarations(uint32_t type_id,
                                                            std::string_view property) const = 0;
  // At most one: the declaration on exactly that relation type.
  virtual PropertyDeclarations relation_property_declaration(uint32_t type_id,
                                                             std::string_view property) const = 0;
  virtual PropertyDeclarations any_entity_property_declarations(
      std::string_view property) const = 0;
  virtual PropertyDeclarations any_relation_property_declarations(
      std::string_view property) const = 0;
  // The declared value type, by its name in ontology documents ("utf8", "int64", ...): for an
  // entity type the declaration it sees (its own, else its nearest ancestor's), for a relation
  // type only its own. None without a declaration.
  virtual std::optional<std::string> entity_property_value_type(
      uint32_t /*type_id*/, std::string_view /*property*/) const {
    return std::nullopt;
  }
  virtual std::optional<std::string> relation_property_value_type(
      uint32_t /*type_id*/, std::string_view /*property*/) const {
    return std::nullopt;
  }
};

}  // namespace kw::ir::binder
