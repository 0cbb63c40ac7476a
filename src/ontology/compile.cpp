/*
 * Compiles an ontology document into a handle with eight Arrow tables, name and id lookups, and
 * the inheritance closure. The name maps are filled first, because the table columns, the owner
 * resolution and the closure look their ids up in them. Each table is gathered column by column,
 * checked against its schema and stored in its own slot; the first failure ends the compilation
 * with an error instead of a handle. A name that does not resolve turns into a null or an
 * "unknown" owner, and the schema decides whether the null is admitted.
 */
#include "ontology/compile.h"

#include <limits>

#include <arrow/api.h>

#include "contract/hashing/sha256.h"
#include "ontology/ontology_tables.h"

namespace kw::ontology {

namespace {

using ArrayRef = std::shared_ptr<arrow::Array>;

constexpr std::string_view kIrMinVersion = "0.1.0";
// Picked by the numeric value of a property's type, so the order here must follow the values of
// that enum.
constexpr std::string_view kCompiledValueTypes[] = {"utf8",     "int64",    "float64", "bool",
                                                    "duration", "datetime", "list",    "map"};

std::unexpected<OntologyModelError> build_error(std::string text) {
  return std::unexpected(OntologyModelError::arrow_build(std::move(text)));
}

// Ids are 32-bit positions. A list of 2^32 - 1 entries still passes, its highest id being 2^32 -
// 2.
bool fits_u32(size_t count) {
  return count <= static_cast<size_t>(std::numeric_limits<uint32_t>::max());
}

OntologyResult<ArrayRef> finish(arrow::ArrayBuilder& builder) {
  ArrayRef out;
  const auto status = builder.Finish(&out);
  if (!status.ok()) return build_error(status.ToString());
  return out;
}

// An empty optional becomes a null. The status is tested before each append, so the first failure,
// the reservation's included, is the one reported.
OntologyResult<ArrayRef> u32_array(const std::vector<std::optional<uint32_t>>& values) {
  arrow::UInt32Builder builder;
  auto status = builder.Reserve(static_cast<int64_t>(values.size()));
  for (const auto& v : values) {
    if (!status.ok()) break;
    status = v ? builder.Append(*v) : builder.AppendNull();
  }
  if (!status.ok()) return build_error(status.ToString());
  return finish(builder);
}

// The builder copies the characters, so the views need to stay valid only during this call.
OntologyResult<ArrayRef> utf8_array(const std::vector<std::optional<std::string_view>>& values) {
  arrow::StringBuilder builder;
  auto status = builder.Reserve(static_cast<int64_t>(values.size()));
  for (const auto& v : values) {
    if (!status.ok()) break;
    status = v ? builder.Append(*v) : builder.AppendNull();
  }
  if (!status.ok()) return build_error(status.ToString());
  return finish(builder);
}

OntologyResult<ArrayRef> bool_array(const std::vector<bool>& values) {
  arrow::BooleanBuilder builder;
  auto status = builder.Reserve(static_cast<int64_t>(values.size()));
  for (const bool v : values) {
    if (!status.ok()) break;
    status = builder.Append(v);
  }
  if (!status.ok()) return build_error(status.ToString());
  return finish(builder);
}

// Gathers columns, stopping at the first one that failed to build.
class Columns final {
 public:
  // Only the first error is kept. Later columns are still taken in, but assemble returns the error
  // before looking at them.
  void add(OntologyResult<ArrayRef> column) {
    if (!error_ && !column) error_ = std::move(column.error());
    if (column) arrays_.push_back(std::move(*column));
  }

  // Checks the columns against the schema the way a record batch must hold: count, types,
  // equal lengths, and no null where the field admits none.
  OntologyResult<std::shared_ptr<arrow::RecordBatch>> assemble(
      const std::shared_ptr<arrow::Schema>& schema) {
    // Must come first: a failed column is absent from `arrays_`, so the count test below would
    // report a mismatch and hide the real cause.
    if (error_) return std::unexpected(std::move(*error_));
    if (static_cast<int>(arrays_.size()) != schema->num_fields()) {
      return build_error("Invalid argument error: number of columns(" +
                         std::to_string(arrays_.size()) + ") must match number of fields(" +
                         std::to_string(schema->num_fields()) + ") in schema");
    }
    // The first column sets the row count, and the others are measured against it.
    const int64_t rows = arrays_.empty() ? 0 : arrays_.front()->length();
    for (int i = 0; i < schema->num_fields(); ++i) {
      const auto& field = schema->field(i);
      const auto& array = arrays_[static_cast<size_t>(i)];
      if (!array->type()->Equals(*field->type())) {
        return build_error("Invalid argument error: column types must match schema types, " +
                           field->name() + " has the wrong type");
      }
      if (array->length() != rows) {
        return build_error("Invalid argument error: all columns in a record batch must have "
                           "the same length");
      }
      if (!field->nullable() && array->null_count() > 0) {
        return build_error("Invalid argument error: Column '" + field->name() +
                           "' is declared as non-nullable but contains null values");
      }
    }
    // RecordBatch::Make does not check its columns itself, so the tests above are what guards the
    // batch. The columns are moved out, which makes a Columns object good for one assemble.
    return arrow::RecordBatch::Make(schema, rows, std::move(arrays_));
  }

 private:
  std::vector<ArrayRef> arrays_;
  std::optional<OntologyModelError> error_;
};

std::optional<uint32_t> lookup(const OntologyHandle::NameMap& map, std::string_view name) {
  const auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// No name given and a name not in the map both come back empty, so a caller cannot tell them apart
// from the result.
std::optional<uint32_t> lookup_optional(const OntologyHandle::NameMap& map,
                                        const std::optional<std::string>& name) {
  return name ? lookup(map, std::string_view(*name)) : std::nullopt;
}

// The kinds are string literals, so views of them may be collected in columns and outlive the
// Owner. The id means something only together with the kind: 0 is also the id of a first entity or
// relation.
struct Owner {
  std::string_view kind;  // "entity", "relation" or "unknown"
  uint32_t id;
};

}  // namespace

OntologyResult<OntologyHandle> compile_ontology(const OntologyDoc& doc) {
  // Comes before the casts to uint32_t below, which would otherwise wrap for a longer list.
  if (!fits_u32(doc.entity_types.size()) || !fits_u32(doc.relation_types.size()) ||
      !fits_u32(doc.properties.size()) || !fits_u32(doc.constraints.size())) {
    return build_error("ontology size exceeds u32");
  }
  OntologyHandle h;

  h.entity_type_by_name_.reserve(doc.entity_types.size());
  for (size_t i = 0; i < doc.entity_types.size(); ++i) {
    // A repeated name keeps its last position: the names A, B, A give A the id 2 and B the id 1.
    h.entity_type_by_name_.insert_or_assign(doc.entity_types[i].name, static_cast<uint32_t>(i));
  }
  // Built from the finished name map, not inside the loop above, so it holds only ids that a name
  // still maps to. In the example of A, B, A, id 0 gets no entry.
  for (const auto& [name, id] : h.entity_type_by_name_) h.entity_type_by_id_.emplace(id, name);
  h.relation_type_by_name_.reserve(doc.relation_types.size());
  for (size_t i = 0; i < doc.relation_types.size(); ++i) {
    h.relation_type_by_name_.insert_or_assign(doc.relation_types[i].name,
                                              static_cast<uint32_t>(i));
  }
  for (const auto& [name, id] : h.relation_type_by_name_) h.relation_type_by_id_.emplace(id, name);

  std::string compact;
  // The checksum covers the compact JSON written from the document, so documents that serialise to
  // the same text share a checksum.
  write_compact_ontology_json(doc, compact);
  const std::string checksum = digest_hex(sha256(compact));

  // Entity names are tried first, so a name used by both an entity and a relation resolves to the
  // entity.
  const auto resolve_owner = [&](std::string_view name) -> Owner {
    if (const auto id = lookup(h.entity_type_by_name_, name)) return {"entity", *id};
    if (const auto id = lookup(h.relation_type_by_name_, name)) return {"relation", *id};
    return {"unknown", 0};
  };

  {
    Columns c;
    c.add(utf8_array({doc.ontology_id}));
    c.add(utf8_array({doc.version}));
    c.add(utf8_array({kIrMinVersion}));
    c.add(utf8_array({checksum}));
    auto batch = c.assemble(ontology_meta_schema());
    if (!batch) return std::unexpected(std::move(batch.error()));
    h.tables_[0] = std::move(*batch);
  }
  {
    std::vector<std::optional<uint32_t>> ids, parents;
    std::vector<std::optional<std::string_view>> names;
    std::vector<bool> abstract;
    // `names` collects views into the document's strings, so the loop must go by reference; a copy
    // of `e` would leave them dangling after each turn.
    for (const auto& e : doc.entity_types) {
      // The id is looked up rather than counted, so it agrees with the name map even for repeated
      // names: A, B, A yields rows with ids 2, 1, 2.
      ids.push_back(lookup(h.entity_type_by_name_, std::string_view(e.name)));
      names.emplace_back(e.name);
      abstract.push_back(e.abstract);
      parents.push_back(lookup_optional(h.entity_type_by_name_, e.parent));
    }
    Columns c;
    c.add(u32_array(ids));
    c.add(utf8_array(names));
    c.add(bool_array(abstract));
    c.add(u32_array(parents));
    auto batch = c.assemble(ontology_entity_types_schema());
    if (!batch) return std::unexpected(std::move(batch.error()));
    h.tables_[1] = std::move(*batch);
  }
  {
    std::vector<std::optional<uint32_t>> ids, srcs, dsts, inverses;
    std::vector<std::optional<std::string_view>> names;
    for (const auto& r : doc.relation_types) {
      ids.push_back(lookup(h.relation_type_by_name_, std::string_view(r.name)));
      names.emplace_back(r.name);
      // An endpoint that names no entity type becomes a null here; if the schema declares the
      // field non-nullable, assemble turns that into an error naming the column.
      srcs.push_back(lookup(h.entity_type_by_name_, std::string_view(r.src)));
      dsts.push_back(lookup(h.entity_type_by_name_, std::string_view(r.dst)));
      inverses.push_back(lookup_optional(h.relation_type_by_name_, r.inverse));
    }
    Columns c;
    c.add(u32_array(ids));
    c.add(utf8_array(names));
    c.add(u32_array(srcs));
    c.add(u32_array(dsts));
    c.add(u32_array(inverses));
    auto batch = c.assemble(ontology_relation_types_schema());
    if (!batch) return std::unexpected(std::move(batch.error()));
    h.tables_[2] = std::move(*batch);
  }
  {
    std::vector<std::optional<uint32_t>> ids, owner_ids;
    std::vector<std::optional<std::string_view>> kinds, names, types;
    std::vector<bool> nullable, multivalued;
    for (size_t i = 0; i < doc.properties.size(); ++i) {
      const auto& p = doc.properties[i];
      const Owner owner = resolve_owner(p.owner);
      // Properties are numbered by position without a lookup, and the owner index at the end uses
      // the same numbers. A property with an unresolved owner keeps its row as "unknown" with id
      // 0, so row i remains property i.
      ids.emplace_back(static_cast<uint32_t>(i));
      kinds.emplace_back(owner.kind);
      owner_ids.emplace_back(owner.id);
      names.emplace_back(p.name);
      types.emplace_back(kCompiledValueTypes[static_cast<size_t>(p.type)]);
      nullable.push_back(p.nullable);
      multivalued.push_back(p.multivalued);
    }
    Columns c;
    c.add(u32_array(ids));
    c.add(utf8_array(kinds));
    c.add(u32_array(owner_ids));
    c.add(utf8_array(names));
    c.add(utf8_array(types));
    c.add(bool_array(nullable));
    c.add(bool_array(multivalued));
    auto batch = c.assemble(ontology_properties_schema());
    if (!batch) return std::unexpected(std::move(batch.error()));
    h.tables_[3] = std::move(*batch);
  }
  {
    std::vector<std::optional<uint32_t>> ids, owner_ids;
    std::vector<std::optional<std::string_view>> owner_kinds, kinds, exprs;
    for (size_t i = 0; i < doc.constraints.size(); ++i) {
      const auto& k = doc.constraints[i];
      const Owner owner = resolve_owner(k.owner);
      ids.emplace_back(static_cast<uint32_t>(i));
      owner_kinds.emplace_back(owner.kind);
      owner_ids.emplace_back(owner.id);
      kinds.emplace_back(to_text(k.kind));
      // A missing expression becomes a null, not an empty text. The view borrows the document's
      // string until the column is built.
      exprs.push_back(k.expr_json ? std::optional<std::string_view>(*k.expr_json) : std::nullopt);
    }
    Columns c;
    c.add(u32_array(ids));
    c.add(utf8_array(owner_kinds));
    c.add(u32_array(owner_ids));
    c.add(utf8_array(kinds));
    c.add(utf8_array(exprs));
    auto batch = c.assemble(ontology_constraints_schema());
    if (!batch) return std::unexpected(std::move(batch.error()));
    h.tables_[4] = std::move(*batch);
  }
  {
    std::vector<std::optional<std::string_view>> kinds;
    std::vector<std::optional<uint32_t>> ids;
    // The five columns have the same type, so assemble cannot notice two of them swapped; their
    // order must be kept in step with the schema by hand.
    std::vector<bool> flags[5];
    for (const auto& r : doc.relation_types) {
      kinds.emplace_back("relation");
      ids.push_back(lookup(h.relation_type_by_name_, std::string_view(r.name)));
      flags[0].push_back(r.semantic.transitive);
      flags[1].push_back(r.semantic.symmetric);
      flags[2].push_back(r.semantic.reflexive);
      flags[3].push_back(r.semantic.functional);
      flags[4].push_back(r.semantic.acyclic);
    }
    Columns c;
    c.add(utf8_array(kinds));
    c.add(u32_array(ids));
    for (const auto& column : flags) c.add(bool_array(column));
    auto batch = c.assemble(ontology_semantic_flags_schema());
    if (!batch) return std::unexpected(std::move(batch.error()));
    h.tables_[5] = std::move(*batch);
  }
  {
    // This table and the next get typed columns without rows, so their slots still hold a batch
    // that matches its schema.
    Columns c;
    c.add(u32_array({}));
    c.add(u32_array({}));
    c.add(utf8_array({}));
    c.add(u32_array({}));
    c.add(u32_array({}));
    auto batch = c.assemble(ontology_cardinality_rules_schema());
    if (!batch) return std::unexpected(std::move(batch.error()));
    h.tables_[6] = std::move(*batch);
  }
  {
    Columns c;
    c.add(utf8_array({}));
    c.add(u32_array({}));
    c.add(utf8_array({}));
    c.add(utf8_array({}));
    auto batch = c.assemble(ontology_aliases_schema());
    if (!batch) return std::unexpected(std::move(batch.error()));
    h.tables_[7] = std::move(*batch);
  }

  // Inheritance closure over the parent links; a walk stops where it meets an ancestor it
  // already holds, so a parent cycle ends after the type has entered its own ancestor set.
  const auto n = static_cast<uint32_t>(doc.entity_types.size());
  // Maps a type's id to its parent's id. A type with no parent, or with a parent name that is
  // unknown, has no entry, and that is what ends a walk at a root.
  std::unordered_map<uint32_t, uint32_t> link;
  for (const auto& e : doc.entity_types) {
    const auto parent = lookup_optional(h.entity_type_by_name_, e.parent);
    // Reading the first lookup without a test is sound because each entity name was entered in the
    // map at the start.
    if (parent) link[*lookup(h.entity_type_by_name_, std::string_view(e.name))] = *parent;
  }
  // Indexing creates an empty set for each id, so roots and leaves have an entry too.
  for (uint32_t t = 0; t < n; ++t) {
    h.entity_ancestors_[t];
    h.entity_descendants_[t];
  }
  // Walks from each type up to its root. With C under B and B under A, the walk from C gives it
  // the ancestors B and A and enters C as a descendant of both.
  for (uint32_t t = 0; t < n; ++t) {
    uint32_t cur = t;
    auto& ancestors = h.entity_ancestors_[t];
    while (true) {
      const auto next = link.find(cur);
      if (next == link.end()) break;
      cur = next->second;
      // The failed insert is what ends a cycle. If A and B are each other's parent, the walk from
      // A adds B, then A, then meets B again and stops, leaving A with the ancestors A and B.
      if (!ancestors.insert(cur).second) break;
      h.entity_descendants_[cur].insert(t);
    }
  }

  for (size_t p = 0; p < doc.properties.size(); ++p) {
    const auto& prop = doc.properties[p];
    const Owner owner = resolve_owner(prop.owner);
    // Such a property remains in the table but cannot be found through the owner index.
    if (owner.kind == "unknown") continue;
    const OwnerKind kind = owner.kind == "entity" ? OwnerKind::kEntity : OwnerKind::kRelation;
    // The key needs the kind because entity 0 and relation 0 share a number. When one owner has
    // two properties of the same name, the later position replaces the earlier.
    h.property_by_owner_and_name_.insert_or_assign(detail::PropertyKey{kind, owner.id, prop.name},
                                                   static_cast<uint32_t>(p));
  }
  return h;
}

}  // namespace kw::ontology
