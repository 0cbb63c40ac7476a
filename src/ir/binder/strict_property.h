#pragma once

// What an adopted ontology in strict mode says of one property name on one entity. The binder
// asks it of every property a statement names; the write driver asks it again of the keys of a
// map that only the running statement knows (a parameter, a row's map, another entity's
// properties), so that a write is refused exactly where a read of the same property would be.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/error.h"
#include "ir/binder/ontology_lookup.h"

namespace kw::ir::binder {

// What the caller knows about the value whose property is named.
struct EntityType {
  enum class Kind : uint8_t { kNone, kNode, kRelationship };
  Kind kind = Kind::kNone;
  std::optional<std::string> name;  // the label or the relation type
  // A node known to hold several labels: the ones after `name`, which may declare the property
  // as well.
  std::vector<std::string> more_labels;
};

struct StrictPropertyRefusal {
  std::string message;
  bool ambiguous = false;  // two or more declarations fit, rather than none
};

// The refusal of a label the strict ontology does not declare (every label without one).
std::string strict_unknown_label(std::string_view label);

// The owner narrowed to one label: the first of a node's labels for which `name` passes, else its
// first label, which a refusal names.
EntityType declaring_owner(const OntologyLookup* ontology, std::string_view name,
                           const EntityType& owner);

// None when the name passes: a structural identity field, an owner that is no node or
// relationship, or exactly one declaration for the owner (for one of a node's labels). `ontology` may be null (strict mode
// without an adopted ontology).
std::optional<StrictPropertyRefusal> strict_property_refusal(const OntologyLookup* ontology,
                                                             std::string_view name,
                                                             const EntityType& owner);

// The refusal a statement that writes the `names` to `owner` meets: every name that does not
// pass, told once in the order given and joined as the binder joins its diagnostics; ok when all
// pass. The roads that write without a statement answer with it too.
Status check_strict_properties(const OntologyLookup* ontology,
                               const std::vector<std::string>& names, const EntityType& owner);

}  // namespace kw::ir::binder
