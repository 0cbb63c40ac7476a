/*
 * Answers lookups on a compiled ontology: names to ids and back, version and checksum, relation
 * flags, and which type declares a property. Id lookups go through the hash maps, while flags and
 * full property definitions are read by scanning the Arrow tables. Resolving an entity property
 * first gathers declarations from the type and its ancestors, picks the nearest, then fetches its
 * row. The lookups change nothing, and names are returned as views into the maps, so they must not
 * outlive the handle.
 */
#include "ontology/ontology_handle.h"

#include <algorithm>

#include <arrow/api.h>

namespace kw::ontology {

namespace detail {

// The shift leaves the lowest bit free for the kind, so entity 3 contributes 6 and relation 3
// contributes 7. The PropertyKey overload forwards here, which keeps stored keys and borrowed keys
// hashing alike, as mixed lookup requires.
size_t PropertyKeyHash::operator()(const PropertyKeyRef& k) const {
  size_t h = std::hash<std::string_view>{}(k.name);
  h ^= (static_cast<size_t>(k.owner_id) << 1 | static_cast<size_t>(k.kind)) + 0x9e3779b97f4a7c15ULL +
       (h << 6) + (h >> 2);
  return h;
}

}  // namespace detail

namespace {

// These spellings must equal the owner_kind values in the properties table, because
// property_definition compares against them.
std::string_view owner_kind_text(OwnerKind kind) {
  return kind == OwnerKind::kEntity ? "entity" : "relation";
}

// The compiled spelling of a value type; "datetime" has no underscore there.
std::optional<PropertyValueType> compiled_value_type(std::string_view text) {
  // The position is cast straight to PropertyValueType, so this order must follow the enumerators:
  // "float64" at index 2 yields the enumerator with value 2.
  static constexpr std::string_view kNames[] = {"utf8",     "int64",    "float64", "bool",
                                                "duration", "datetime", "list",    "map"};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == text) return static_cast<PropertyValueType>(i);
  }
  return std::nullopt;
}

// Gives nullptr for a missing column or another type; the type check is what makes the downcast
// valid. The raw pointer borrows from the batch and is usable only while the batch lives.
template <typename ArrayType>
const ArrayType* column_as(const arrow::RecordBatch& batch, std::string_view name,
                           arrow::Type::type type) {
  const auto column = batch.GetColumnByName(std::string(name));
  if (column == nullptr || column->type_id() != type) return nullptr;
  return static_cast<const ArrayType*>(column.get());
}

template <typename ArrayType>
const ArrayType* column_at(const arrow::RecordBatch& batch, int index, arrow::Type::type type) {
  // RecordBatch::column does not check its index, so a table with too few columns has to be caught
  // here.
  if (index >= batch.num_columns()) return nullptr;
  const auto& column = batch.column(index);
  if (column->type_id() != type) return nullptr;
  return static_cast<const ArrayType*>(column.get());
}

std::vector<std::string_view> names_by_id(const OntologyHandle::IdMap& by_id) {
  std::vector<std::pair<uint32_t, std::string_view>> entries(by_id.begin(), by_id.end());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string_view> out;
  out.reserve(entries.size());
  for (const auto& [id, name] : entries) out.push_back(name);
  return out;
}

}  // namespace

// Also runs on a moved-from handle, whose tables are already null. Resetting a table drops this
// handle's reference only; a batch held elsewhere stays alive.
OntologyHandle::~OntologyHandle() {
  for (auto& table : tables_) table.reset();
  entity_type_by_name_.clear();
  entity_type_by_id_.clear();
  relation_type_by_name_.clear();
  relation_type_by_id_.clear();
  entity_ancestors_.clear();
  entity_descendants_.clear();
  property_by_owner_and_name_.clear();
}

std::optional<uint32_t> OntologyHandle::entity_type_id(std::string_view name) const {
  const auto it = entity_type_by_name_.find(name);
  if (it == entity_type_by_name_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> OntologyHandle::relation_type_id(std::string_view name) const {
  const auto it = relation_type_by_name_.find(name);
  if (it == relation_type_by_name_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> OntologyHandle::entity_type_name(uint32_t id) const {
  const auto it = entity_type_by_id_.find(id);
  if (it == entity_type_by_id_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> OntologyHandle::relation_type_name(uint32_t id) const {
  const auto it = relation_type_by_id_.find(id);
  if (it == relation_type_by_id_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<std::string_view> OntologyHandle::entity_type_names() const {
  return names_by_id(entity_type_by_id_);
}

std::vector<std::string_view> OntologyHandle::relation_type_names() const {
  return names_by_id(relation_type_by_id_);
}

// Reads row 0 of the metadata table. A missing table, no rows, a column of another type and a null
// cell give the same empty view, so callers can't tell them apart.
std::string_view OntologyHandle::meta_text(int column) const {
  const auto& meta = ontology_meta();
  if (meta == nullptr || meta->num_rows() == 0) return {};
  const auto* text = column_at<arrow::StringArray>(*meta, column, arrow::Type::STRING);
  return text == nullptr || text->IsNull(0) ? std::string_view() : text->GetView(0);
}

// Positions follow ontology_meta_schema: 1 is version and 3 is checksum.
std::string_view OntologyHandle::version() const { return meta_text(1); }

std::string_view OntologyHandle::checksum() const { return meta_text(3); }

SemanticFlags OntologyHandle::semantic_flags(uint32_t relation_type_id) const {
  SemanticFlags flags;
  const auto& table = ontology_semantic_flags();
  if (table == nullptr) return flags;
  const auto* ids = column_at<arrow::UInt32Array>(*table, 1, arrow::Type::UINT32);
  if (ids == nullptr) return flags;
  for (int64_t row = 0; row < table->num_rows(); ++row) {
    if (ids->IsNull(row) || ids->Value(row) != relation_type_id) continue;
    // Order must match the schema's columns 2 to 6: index 3, functional, is read from column 5. A
    // null cell reads false.
    bool* const targets[] = {&flags.transitive, &flags.symmetric, &flags.reflexive,
                             &flags.functional, &flags.acyclic};
    for (int i = 0; i < 5; ++i) {
      const auto* column = column_at<arrow::BooleanArray>(*table, 2 + i, arrow::Type::BOOL);
      // Returns fresh flags so that a half-filled set never escapes.
      if (column == nullptr) return SemanticFlags{};
      *targets[i] = column->IsValid(row) && column->Value(row);
    }
    return flags;
  }
  return flags;
}

std::optional<uint32_t> OntologyHandle::property_type_id(OwnerKind kind, uint32_t owner_type_id,
                                                         std::string_view name) const {
  const auto it = property_by_owner_and_name_.find(detail::PropertyKeyRef{kind, owner_type_id, name});
  if (it == property_by_owner_and_name_.end()) return std::nullopt;
  return it->second;
}

std::vector<PropertyCandidate> OntologyHandle::entity_property_candidates(
    uint32_t entity_type_id, std::string_view name) const {
  std::vector<PropertyCandidate> out;
  const auto consider = [&](uint32_t type) {
    if (const auto id = property_type_id(OwnerKind::kEntity, type, name)) out.push_back({type, *id});
  };
  consider(entity_type_id);
  if (const auto ancestors = entity_ancestors_.find(entity_type_id);
      ancestors != entity_ancestors_.end()) {
    for (const uint32_t ancestor : ancestors->second) {
      // A type in a parent cycle is its own ancestor; it still declares only once.
      if (ancestor != entity_type_id) consider(ancestor);
    }
  }
  // Ancestors come from a hash set, so sorting gives a stable order: owner id first, then property
  // id.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<PropertyCandidate> OntologyHandle::relation_property_candidates(
    uint32_t relation_type_id, std::string_view name) const {
  if (const auto id = property_type_id(OwnerKind::kRelation, relation_type_id, name)) {
    return {{relation_type_id, *id}};
  }
  return {};
}

std::vector<PropertyCandidate> OntologyHandle::property_owners(OwnerKind kind,
                                                               std::string_view name) const {
  std::vector<PropertyCandidate> out;
  // The map is keyed by owner as well as name, so finding owners by name alone takes a pass over
  // the whole map.
  for (const auto& [key, id] : property_by_owner_and_name_) {
    if (key.kind == kind && key.name == name) out.push_back({key.owner_id, id});
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<PropertyCandidate> OntologyHandle::entity_property_owners(std::string_view name) const {
  return property_owners(OwnerKind::kEntity, name);
}

std::vector<PropertyCandidate> OntologyHandle::relation_property_owners(
    std::string_view name) const {
  return property_owners(OwnerKind::kRelation, name);
}

// Picks the candidate that lies below the rest. One declared on the type itself qualifies at once;
// another qualifies only if its owner's ancestors include the owner of each other candidate. Say
// type 3 has parent 2, whose parent is 1, and both 1 and 2 declare the name: 1 fails because 2 is
// not among its ancestors, 2 passes because 1 is among its own. If no candidate qualifies, the
// result is empty.
std::optional<PropertyDef> OntologyHandle::resolve_entity_property(uint32_t entity_type_id,
                                                                   std::string_view name) const {
  const auto candidates = entity_property_candidates(entity_type_id, name);
  for (const auto& d : candidates) {
    bool qualifies = d.owner_type_id == entity_type_id;
    if (!qualifies) {
      const auto ancestors = entity_ancestors_.find(d.owner_type_id);
      // An inherited declaration is passed over unless its owner has an entry, so even a root type
      // needs one, if only an empty set.
      if (ancestors == entity_ancestors_.end()) continue;
      qualifies = std::all_of(candidates.begin(), candidates.end(), [&](const auto& other) {
        return other.owner_type_id == d.owner_type_id ||
               ancestors->second.contains(other.owner_type_id);
      });
    }
    if (qualifies) return property_definition(OwnerKind::kEntity, d.owner_type_id, name);
  }
  return std::nullopt;
}

// Consults the maps alone, so it can be true where resolve_entity_property, which also needs a
// readable table row, finds nothing.
bool OntologyHandle::entity_has_property(uint32_t entity_type_id, std::string_view name) const {
  return !entity_property_candidates(entity_type_id, name).empty();
}

std::optional<PropertyDef> OntologyHandle::relation_property(uint32_t relation_type_id,
                                                             std::string_view name) const {
  return property_definition(OwnerKind::kRelation, relation_type_id, name);
}

std::optional<PropertyDef> OntologyHandle::property_definition(OwnerKind kind, uint32_t owner_id,
                                                               std::string_view name) const {
  // Entity and relation ids live in separate maps, so the kind selects the map here and filters
  // rows below.
  const auto& by_id = kind == OwnerKind::kEntity ? entity_type_by_id_ : relation_type_by_id_;
  const auto owner = by_id.find(owner_id);
  if (owner == by_id.end()) return std::nullopt;
  const auto& table = ontology_properties();
  if (table == nullptr) return std::nullopt;
  const auto* kinds = column_as<arrow::StringArray>(*table, "owner_kind", arrow::Type::STRING);
  const auto* owners = column_as<arrow::UInt32Array>(*table, "owner_type_id", arrow::Type::UINT32);
  const auto* names = column_as<arrow::StringArray>(*table, "name", arrow::Type::STRING);
  const auto* types = column_as<arrow::StringArray>(*table, "value_type", arrow::Type::STRING);
  const auto* nullable = column_as<arrow::BooleanArray>(*table, "nullable", arrow::Type::BOOL);
  const auto* multivalued =
      column_as<arrow::BooleanArray>(*table, "multivalued", arrow::Type::BOOL);
  if (!kinds || !owners || !names || !types || !nullable || !multivalued) return std::nullopt;
  const std::string_view kind_text = owner_kind_text(kind);
  for (int64_t row = 0; row < table->num_rows(); ++row) {
    if (kinds->IsNull(row) || owners->IsNull(row) || names->IsNull(row) || types->IsNull(row)) {
      continue;
    }
    if (kinds->GetView(row) != kind_text || owners->Value(row) != owner_id ||
        names->GetView(row) != name) {
      continue;
    }
    const auto type = compiled_value_type(types->GetView(row));
    if (!type) continue;
    PropertyDef def;
    def.owner = owner->second;
    def.name = std::string(name);
    def.type = *type;
    def.nullable = nullable->IsValid(row) && nullable->Value(row);
    def.multivalued = multivalued->IsValid(row) && multivalued->Value(row);
    return def;
  }
  return std::nullopt;
}

// Groups entity properties by owner, then walks the types by id, so a type that declares nothing
// still gets an entry with an empty list.
std::vector<EntityPropertyCatalogEntry> OntologyHandle::entity_property_catalog() const {
  std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, PropertyDef>>> by_owner;
  for (const auto& [key, id] : property_by_owner_and_name_) {
    if (key.kind != OwnerKind::kEntity) continue;
    PropertyDef def;
    const auto owner = entity_type_by_id_.find(key.owner_id);
    if (owner != entity_type_by_id_.end()) def.owner = owner->second;
    def.name = key.name;
    by_owner[key.owner_id].emplace_back(id, std::move(def));
  }
  std::vector<std::pair<uint32_t, std::string_view>> types;
  types.reserve(entity_type_by_name_.size());
  for (const auto& [name, id] : entity_type_by_name_) types.emplace_back(id, name);
  std::sort(types.begin(), types.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EntityPropertyCatalogEntry> out;
  out.reserve(types.size());
  for (const auto& [id, name] : types) {
    EntityPropertyCatalogEntry entry{name, {}};
    if (auto found = by_owner.find(id); found != by_owner.end()) {
      auto& defs = found->second;
      std::sort(defs.begin(), defs.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      // Moving out of by_owner relies on an id belonging to one name; a second name with the same
      // id would receive moved-from definitions.
      for (auto& [pid, def] : defs) entry.properties.push_back(std::move(def));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

SharedOntologyHandle share_ontology_handle(OntologyHandle handle) {
  // The const element type leaves holders only the const lookups, so none can move the contents
  // out from under another.
  return std::make_shared<const OntologyHandle>(std::move(handle));
}

}  // namespace kw::ontology
