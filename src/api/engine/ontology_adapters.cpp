/*
 * Answers the binder's questions about names, ids and property declarations by forwarding each to
 * a shared ontology handle and copying the reply into types the binder owns. The adapter keeps
 * nothing besides the handle, so its answers are the handle's at the time of the call. The storage
 * catalog is served differently: it gets one plain copy of the declared names, which has no tie to
 * the handle afterwards.
 */
#include "api/engine/ontology_adapters.h"

#include <string>
#include <vector>

namespace kw::api {

namespace {

// Keeps the candidates' order and reduces each to its owner type id and property id; a candidate
// of type 4 with property 9 becomes the pair (4, 9). No candidates give an empty list, not an
// error.
ir::binder::PropertyDeclarations declarations(
    const std::vector<ontology::PropertyCandidate>& candidates) {
  ir::binder::PropertyDeclarations out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.emplace_back(c.owner_type_id, c.property_id);
  return out;
}

// None means the property was not found; a found one gives the text of its declared type.
std::optional<std::string> value_type_name(const std::optional<ontology::PropertyDef>& decl) {
  if (!decl) return std::nullopt;
  return std::string(ontology::to_text(decl->type));
}

// Copies the name, so the caller's string does not depend on storage behind the view.
std::optional<std::string> owned(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  return std::string(*name);
}

// Needs a handle that is not null, since the methods dereference it unchecked; `ontology_lookup`
// tests for that before it builds one. Sharing the handle keeps the ontology alive as long as the
// lookup.
class HandleLookup final : public ir::binder::OntologyLookup {
 public:
  explicit HandleLookup(ontology::SharedOntologyHandle handle) : handle_(std::move(handle)) {}

  std::string version() const override { return std::string(handle_->version()); }
  std::string checksum() const override { return std::string(handle_->checksum()); }
  std::optional<uint32_t> entity_type_id(std::string_view name) const override {
    return handle_->entity_type_id(name);
  }
  std::optional<uint32_t> relation_type_id(std::string_view name) const override {
    return handle_->relation_type_id(name);
  }
  std::optional<std::string> entity_type_name(uint32_t id) const override {
    return owned(handle_->entity_type_name(id));
  }
  std::optional<std::string> relation_type_name(uint32_t id) const override {
    return owned(handle_->relation_type_name(id));
  }
  ir::binder::PropertyDeclarations entity_property_declarations(
      uint32_t type_id, std::string_view property) const override {
    return declarations(handle_->entity_property_candidates(type_id, property));
  }
  // Passes on every candidate the handle reports, like the entity form, despite the singular name.
  ir::binder::PropertyDeclarations relation_property_declaration(
      uint32_t type_id, std::string_view property) const override {
    return declarations(handle_->relation_property_candidates(type_id, property));
  }
  // With no type to start from, the first id of each pair tells the caller which type owns the
  // property.
  ir::binder::PropertyDeclarations any_entity_property_declarations(
      std::string_view property) const override {
    return declarations(handle_->entity_property_owners(property));
  }
  ir::binder::PropertyDeclarations any_relation_property_declarations(
      std::string_view property) const override {
    return declarations(handle_->relation_property_owners(property));
  }
  std::optional<std::string> entity_property_value_type(
      uint32_t type_id, std::string_view property) const override {
    return value_type_name(handle_->resolve_entity_property(type_id, property));
  }
  std::optional<std::string> relation_property_value_type(
      uint32_t type_id, std::string_view property) const override {
    return value_type_name(handle_->relation_property(type_id, property));
  }

 private:
  ontology::SharedOntologyHandle handle_;
};

}  // namespace

std::shared_ptr<const ir::binder::OntologyLookup> ontology_lookup(
    const ontology::SharedOntologyHandle& handle) {
  if (!handle) return nullptr;
  return std::make_shared<const HandleLookup>(handle);
}

std::shared_ptr<const ir::binder::OntologyLookup> strict_ontology_lookup(
    ir::OntologyMode mode, const ontology::SharedOntologyHandle& handle) {
  // Null stands for both a mode that is not strict and a missing ontology; a caller cannot tell
  // them apart from the result.
  return mode == ir::OntologyMode::kStrict ? ontology_lookup(handle) : nullptr;
}

storage::CatalogOntology catalog_ontology(const ontology::OntologyHandle& handle) {
  storage::CatalogOntology out;
  for (const auto name : handle.relation_type_names()) out.relation_types.emplace_back(name);
  for (auto& entry : handle.entity_property_catalog()) {
    out.entity_types.emplace_back(std::string(entry.name), std::move(entry.properties));
  }
  return out;
}

}  // namespace kw::api
