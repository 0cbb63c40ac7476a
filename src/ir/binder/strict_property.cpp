/*
 * Decides whether a property name may be used on a node or relationship under a strict ontology,
 * and words the refusal if not. The core is a check of one owner with one label, which counts the
 * matching declarations: one passes, none or several refuse. For a node with several labels,
 * declaring_owner first picks the label to judge by, and strict_property_refusal then runs the
 * same check on that choice. check_strict_properties repeats this over a list of names and joins
 * the refusals into a single bind error.
 */
#include "ir/binder/strict_property.h"

#include <set>

namespace kw::ir::binder {
namespace {

std::string owner_description(const EntityType& owner) {
  if (owner.kind == EntityType::Kind::kNode) {
    return owner.name ? "entity `" + *owner.name + "`" : std::string("unlabeled entity");
  }
  return owner.name ? "relationship `" + *owner.name + "`" : std::string("untyped relationship");
}

std::optional<StrictPropertyRefusal> refusal_for_one_label(const OntologyLookup* onto,
                                                           std::string_view name,
                                                           const EntityType& owner) {
  // These two names pass before anything else is looked at, even when there is no ontology.
  if (name == "node_uuid" || name == "edge_uuid") return std::nullopt;
  if (owner.kind == EntityType::Kind::kNone) return std::nullopt;
  if (onto == nullptr) {
    return StrictPropertyRefusal{
        "unknown property `" + std::string(name) + "` (strict mode has no ontology)", false};
  }
  const bool is_node = owner.kind == EntityType::Kind::kNode;
  PropertyDeclarations decls;
  if (is_node) {
    if (!owner.name) {
      decls = onto->any_entity_property_declarations(name);
    } else if (const auto type = onto->entity_type_id(*owner.name)) {
      decls = onto->entity_property_declarations(*type, name);
    }
  } else {
    if (!owner.name) {
      decls = onto->any_relation_property_declarations(name);
    } else if (const auto type = onto->relation_type_id(*owner.name)) {
      decls = onto->relation_property_declaration(*type, name);
    }
  }
  // Two or more declarations are refused as well, because the name alone would not tell which one
  // is meant.
  if (decls.size() == 1) return std::nullopt;
  if (decls.empty()) {
    return StrictPropertyRefusal{"property `" + std::string(name) + "` is not declared for " +
                                     owner_description(owner) + " (strict mode)",
                                 false};
  }
  std::string owners;
  for (const auto& [owner_id, prop_id] : decls) {
    const auto owner_name =
        is_node ? onto->entity_type_name(owner_id) : onto->relation_type_name(owner_id);
    // A declaration whose owner has no name is left out of the text, so the list may be shorter
    // than the number of declarations.
    if (!owner_name) continue;
    if (!owners.empty()) owners += ", ";
    owners += *owner_name;
  }
  return StrictPropertyRefusal{"property `" + std::string(name) + "` is ambiguous for " +
                                   owner_description(owner) + "; declarations: " + owners,
                               true};
}

}  // namespace

std::string strict_unknown_label(std::string_view label) {
  return "unknown label `" + std::string(label) + "` (strict mode)";
}

// With labels `A` and `B` where just `B` declares `p`, the check refuses `A`, passes `B` and
// returns `B`. If both refuse, `A` comes back and the message names it.
EntityType declaring_owner(const OntologyLookup* onto, std::string_view name,
                           const EntityType& owner) {
  const EntityType first{owner.kind, owner.name, {}};
  if (owner.more_labels.empty() || !refusal_for_one_label(onto, name, first)) return first;
  for (const auto& label : owner.more_labels) {
    // The candidate carries no further labels, so it is judged by this label alone.
    EntityType candidate{owner.kind, label, {}};
    if (!refusal_for_one_label(onto, name, candidate)) return candidate;
  }
  return first;
}

std::optional<StrictPropertyRefusal> strict_property_refusal(const OntologyLookup* onto,
                                                             std::string_view name,
                                                             const EntityType& owner) {
  return refusal_for_one_label(onto, name, declaring_owner(onto, name, owner));
}

Status check_strict_properties(const OntologyLookup* ontology,
                               const std::vector<std::string>& names, const EntityType& owner) {
  std::string message;
  // The views point into `names`, which is not changed while the set lives.
  std::set<std::string_view> told;
  for (const auto& name : names) {
    if (!told.insert(name).second) continue;
    if (auto refusal = strict_property_refusal(ontology, name, owner)) {
      if (!message.empty()) message += "; ";
      message += refusal->message;
    }
  }
  if (message.empty()) return ok();
  // The names come without source positions, so the error carries an empty span.
  return fail(KwError::bind(std::move(message), Span{}));
}

}  // namespace kw::ir::binder
