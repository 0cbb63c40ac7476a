// The compiled form of one ontology: its eight tables and the lookup maps beside them. Built by
// `compile_ontology`, then shared immutable; a new ontology is a new handle.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "ontology/ontology_doc.h"
#include "ontology/ontology_error.h"

namespace kw::ontology {

enum class OwnerKind : uint8_t { kEntity, kRelation };

// A declaration of a property: the declaring type and the property's id.
struct PropertyCandidate {
  uint32_t owner_type_id;
  uint32_t property_id;

  auto operator<=>(const PropertyCandidate&) const = default;
};

struct EntityPropertyCatalogEntry {
  std::string_view name;
  std::vector<PropertyDef> properties;
};

namespace detail {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct PropertyKey {
  OwnerKind kind;
  uint32_t owner_id;
  std::string name;
};

struct PropertyKeyRef {
  OwnerKind kind;
  uint32_t owner_id;
  std::string_view name;
};

struct PropertyKeyHash {
  using is_transparent = void;
  size_t operator()(const PropertyKeyRef& k) const;
  size_t operator()(const PropertyKey& k) const { return (*this)(PropertyKeyRef{k.kind, k.owner_id, k.name}); }
};

struct PropertyKeyEq {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return a.kind == b.kind && a.owner_id == b.owner_id &&
           std::string_view(a.name) == std::string_view(b.name);
  }
};

}  // namespace detail

class OntologyHandle final {
 public:
  using NameMap = std::unordered_map<std::string, uint32_t, detail::NameHash, std::equal_to<>>;
  using IdMap = std::unordered_map<uint32_t, std::string>;
  using IdSetMap = std::unordered_map<uint32_t, std::unordered_set<uint32_t>>;
  using PropertyMap = std::unordered_map<detail::PropertyKey, uint32_t, detail::PropertyKeyHash,
                                         detail::PropertyKeyEq>;

  OntologyHandle(OntologyHandle&&) = default;
  OntologyHandle& operator=(OntologyHandle&&) = default;
  OntologyHandle(const OntologyHandle&) = delete;
  OntologyHandle& operator=(const OntologyHandle&) = delete;
  // Tables go first, then the maps.
  ~OntologyHandle();

  const std::shared_ptr<arrow::RecordBatch>& ontology_meta() const { return tables_[0]; }
  const std::shared_ptr<arrow::RecordBatch>& ontology_entity_types() const { return tables_[1]; }
  const std::shared_ptr<arrow::RecordBatch>& ontology_relation_types() const { return tables_[2]; }
  const std::shared_ptr<arrow::RecordBatch>& ontology_properties() const { return tables_[3]; }
  const std::shared_ptr<arrow::RecordBatch>& ontology_constraints() const { return tables_[4]; }
  const std::shared_ptr<arrow::RecordBatch>& ontology_semantic_flags() const { return tables_[5]; }
  const std::shared_ptr<arrow::RecordBatch>& ontology_cardinality_rules() const {
    return tables_[6];
  }
  const std::shared_ptr<arrow::RecordBatch>& ontology_aliases() const { return tables_[7]; }

  const NameMap& entity_type_by_name() const { return entity_type_by_name_; }
  const IdMap& entity_type_by_id() const { return entity_type_by_id_; }
  const NameMap& relation_type_by_name() const { return relation_type_by_name_; }
  const IdMap& relation_type_by_id() const { return relation_type_by_id_; }
  const IdSetMap& entity_ancestors() const { return entity_ancestors_; }
  const IdSetMap& entity_descendants() const { return entity_descendants_; }
  const PropertyMap& property_by_owner_and_name() const { return property_by_owner_and_name_; }

  std::optional<uint32_t> entity_type_id(std::string_view name) const;
  std::optional<uint32_t> relation_type_id(std::string_view name) const;
  std::optional<std::string_view> entity_type_name(uint32_t id) const;
  std::optional<std::string_view> relation_type_name(uint32_t id) const;
  // Every name once, in ascending id order.
  std::vector<std::string_view> entity_type_names() const;
  std::vector<std::string_view> relation_type_names() const;
  std::string_view version() const;
  std::string_view checksum() const;
  // All false for an id without flags. `inverse_functional` is not compiled and reads false.
  SemanticFlags semantic_flags(uint32_t relation_type_id) const;

  std::optional<uint32_t> property_type_id(OwnerKind kind, uint32_t owner_type_id,
                                           std::string_view name) const;
  // Declarations on the type itself and its ancestors, sorted.
  std::vector<PropertyCandidate> entity_property_candidates(uint32_t entity_type_id,
                                                            std::string_view name) const;
  std::vector<PropertyCandidate> relation_property_candidates(uint32_t relation_type_id,
                                                              std::string_view name) const;
  std::vector<PropertyCandidate> entity_property_owners(std::string_view name) const;
  std::vector<PropertyCandidate> relation_property_owners(std::string_view name) const;
  // The nearest declaration: on the type itself, else on its nearest ancestor.
  std::optional<PropertyDef> resolve_entity_property(uint32_t entity_type_id,
                                                     std::string_view name) const;
  bool entity_has_property(uint32_t entity_type_id, std::string_view name) const;
  // Relation types do not inherit.
  std::optional<PropertyDef> relation_property(uint32_t relation_type_id,
                                               std::string_view name) const;
  // One entry per entity type, in ascending id order, with the properties it declares itself
  // (sorted by property id). Entries carry only names: type utf8, nullable, single-valued.
  std::vector<EntityPropertyCatalogEntry> entity_property_catalog() const;

 private:
  friend OntologyResult<OntologyHandle> compile_ontology(const OntologyDoc& doc);
  OntologyHandle() = default;

  std::optional<PropertyDef> property_definition(OwnerKind kind, uint32_t owner_id,
                                                 std::string_view name) const;
  std::vector<PropertyCandidate> property_owners(OwnerKind kind, std::string_view name) const;
  std::string_view meta_text(int column) const;

  std::shared_ptr<arrow::RecordBatch> tables_[8];
  NameMap entity_type_by_name_;
  IdMap entity_type_by_id_;
  NameMap relation_type_by_name_;
  IdMap relation_type_by_id_;
  IdSetMap entity_ancestors_;
  IdSetMap entity_descendants_;
  PropertyMap property_by_owner_and_name_;
};

using SharedOntologyHandle = std::shared_ptr<const OntologyHandle>;

// Moves the handle into one reference-counted block shared by every holder.
SharedOntologyHandle share_ontology_handle(OntologyHandle handle);

}  // namespace kw::ontology
