// The record rules shared by the YAML, JSON-text and JSON-value readers of ontology documents.
// A decoder supplies how each kind of value may be written; the field tables, defaults and the
// order of checks live here once.
#pragma once

#include <algorithm>
#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ontology/ontology_doc.h"

namespace kw::ontology::detail {

// The message is complete when created, with any path and position already in it, so outer levels
// pass it up unchanged.
struct ReadError {
  std::string message;
};

// Failures travel as values: each level tests the result and hands the same error to its caller.
template <typename T>
using ReadResult = std::expected<T, ReadError>;

// The two flags are independent. `parent` of an entity may be absent from a mapping, yet a
// sequence must still have an element for it, possibly null.
struct FieldSpec {
  std::string_view name;
  bool required;     // mapping form: absence is a missing-field error
  bool seq_default;  // sequence form: may be left off the end
};

// `expect` names the record when the value is of the wrong kind, `seq_expect` when a sequence is
// too short. A field's position in `fields` is the index passed to `fill`, so the order of each
// table is tied to the `switch` that reads it. `read_record` tracks fields in an array of eight,
// which caps the length of a table.
struct RecordSpec {
  std::string_view expect;
  std::string_view seq_expect;
  std::span<const FieldSpec> fields;
};

// One entry of a record in the order it was written: the field it names and its value.
template <typename Node>
struct RecordEntry {
  // Index into `RecordSpec::fields`, not the position at which the entry was written.
  size_t field;
  // Borrowed from the decoder's tree, which must outlive the entry.
  const Node* value;
};

// The entries of one record. A record has at most eight fields, so they sit inline; only a
// record that repeats keys spills into the heap.
template <typename Node>
class RecordEntries {
 public:
  // Leaves the inline array unset; `size_` says how much of it may be read.
  RecordEntries() = default;
  // Copies only the entries in use: the rest of the inline room is never set.
  RecordEntries(const RecordEntries& other) : size_(other.size_), spill_(other.spill_) {
    // After a spill `size_` is still 8 and all eight inline entries are set, so this copy is valid
    // in both states. Declaring the copy constructor also suppresses the implicit move, so
    // returning a `RecordForm` inside a `ReadResult` copies its entries; the pointers in them
    // still refer to the same tree.
    std::copy_n(other.inline_.begin(), other.size_, inline_.begin());
  }
  RecordEntries& operator=(const RecordEntries&) = delete;

  void push_back(const RecordEntry<Node>& entry) {
    if (spill_.empty() && size_ < inline_.size()) {
      inline_[size_++] = entry;
      return;
    }
    // The ninth entry moves storage over: the eight inline ones are copied first, then the new one
    // is added, so iteration stays contiguous and in order. From here on a non-empty `spill_`
    // marks the heap as the storage in use.
    if (spill_.empty()) spill_.assign(inline_.begin(), inline_.end());
    spill_.push_back(entry);
  }
  // Pointers from `begin()` and `end()` go stale when a later `push_back` spills or regrows the
  // vector.
  const RecordEntry<Node>* begin() const { return spill_.empty() ? inline_.data() : spill_.data(); }
  const RecordEntry<Node>* end() const { return begin() + size(); }
  size_t size() const { return spill_.empty() ? size_ : spill_.size(); }

 private:
  std::array<RecordEntry<Node>, 8> inline_;  // only the first `size_` are ever read
  // Counts inline entries only and stays at 8 after a spill; `size()` gives the real count.
  size_t size_ = 0;
  std::vector<RecordEntry<Node>> spill_;
};

// What `open_record` returns. `length` counts the elements of the sequence form and stays 0 for a
// mapping, where the presence of fields is tracked while they are read.
template <typename Node>
struct RecordForm {
  bool sequence = false;
  size_t length = 0;
  RecordEntries<Node> entries;
};

// Reads one record: `fill(field_index, value)` stores each value written; then the required
// fields, or in the sequence form the elements left off, are checked.
template <typename D, typename Fill>
ReadResult<void> read_record(D& d, const typename D::Node& node, const RecordSpec& spec,
                             Fill&& fill) {
  // The decoder decides which forms are legal and resolves names to indices; from here on both
  // forms are handled as the same list of entries.
  auto form = d.open_record(node, spec);
  if (!form) return std::unexpected(form.error());
  std::array<bool, 8> set{};
  for (const auto& entry : form->entries) {
    const auto& field = spec.fields[entry.field];
    // Checked before `fill`, so a repeated field never overwrites the first value. The guard is
    // not yet open, so the path in the message is that of the record. Sequence entries have
    // distinct indices and cannot trigger this.
    if (set[entry.field]) return d.error("duplicate field `" + std::string(field.name) + "`");
    // Lives for one iteration: errors raised inside `fill` carry the field name, and the checks
    // after the loop see the record's own path again.
    [[maybe_unused]] auto guard = d.enter(field.name);
    auto filled = fill(entry.field, *entry.value);
    if (!filled) return std::unexpected(filled.error());
    set[entry.field] = true;
  }
  // Reading the fields moved the decoder's position to some nested value; this brings it back to
  // the record before the checks for absent fields.
  d.locate(node);
  if (form->sequence) {
    // Reports the index of the first field that cannot be left off, not the number of elements
    // written. For an entity given as ["Person"], index 1 (`abstract`) may be missing and index 2
    // (`parent`) may not, so the message says "invalid length 2".
    for (size_t i = form->length; i < spec.fields.size(); ++i) {
      if (!spec.fields[i].seq_default) {
        return d.error("invalid length " + std::to_string(i) + ", expected " +
                       std::string(spec.seq_expect));
      }
    }
    return {};
  }
  // Goes in table order, so with several required fields absent the earliest one in the table is
  // reported.
  for (size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].required && !set[i]) {
      return d.error("missing field `" + std::string(spec.fields[i].name) + "`");
    }
  }
  return {};
}

// The order must match the `flags` array in `read_semantic`. Every flag may be left out in either
// form, so an empty record is valid.
inline constexpr FieldSpec kSemanticFields[] = {
    {"transitive", false, true}, {"symmetric", false, true},          {"reflexive", false, true},
    {"functional", false, true}, {"inverse_functional", false, true}, {"acyclic", false, true}};
inline constexpr RecordSpec kSemanticSpec{"struct SemanticFlags", "struct SemanticFlags",
                                          kSemanticFields};

// Indices 0 to 2 are the cases of `read_entity`. A sequence needs all three elements, because
// `parent` comes last and has no sequence default.
inline constexpr FieldSpec kEntityFields[] = {
    {"name", true, false}, {"abstract", false, true}, {"parent", false, false}};
inline constexpr RecordSpec kEntitySpec{"struct EntityTypeDef",
                                        "struct EntityTypeDef with 3 elements", kEntityFields};

// `semantic` may be left off the end of a sequence but `inverse` may not, so four elements are the
// minimum.
inline constexpr FieldSpec kRelationFields[] = {{"name", true, false},
                                                {"src", true, false},
                                                {"dst", true, false},
                                                {"inverse", false, false},
                                                {"semantic", false, true}};
inline constexpr RecordSpec kRelationSpec{"struct RelationTypeDef",
                                          "struct RelationTypeDef with 5 elements",
                                          kRelationFields};

// `nullable` and `multivalued` have sequence defaults, but `default_json` after them does not, so
// a sequence needs all six elements; one with three is reported as "invalid length 5".
inline constexpr FieldSpec kPropertyFields[] = {
    {"owner", true, false},     {"name", true, false},        {"type", true, false},
    {"nullable", false, true},  {"multivalued", false, true}, {"default_json", false, false}};
inline constexpr RecordSpec kPropertySpec{"struct PropertyDef",
                                          "struct PropertyDef with 6 elements", kPropertyFields};

// `expr_json` may be absent from a mapping, but a sequence has to include it.
inline constexpr FieldSpec kConstraintFields[] = {
    {"owner", true, false}, {"kind", true, false}, {"expr_json", false, false}};
inline constexpr RecordSpec kConstraintSpec{
    "struct ConstraintDef", "struct ConstraintDef with 3 elements", kConstraintFields};

// Both optional fields lack a sequence default, so a sequence needs all five elements while a
// mapping needs the first three.
inline constexpr FieldSpec kMigrationFields[] = {{"from_version", true, false},
                                                 {"to_version", true, false},
                                                 {"transform_kind", true, false},
                                                 {"script_ref", false, false},
                                                 {"checksum", false, false}};
inline constexpr RecordSpec kMigrationSpec{"struct MigrationDef",
                                           "struct MigrationDef with 5 elements", kMigrationFields};

// Only the id and the version are mandatory; a sequence of two strings is already a complete
// document with empty lists.
inline constexpr FieldSpec kDocFields[] = {
    {"ontology_id", true, false},    {"version", true, false},     {"entity_types", false, true},
    {"relation_types", false, true}, {"properties", false, true},  {"constraints", false, true},
    {"migrations", false, true}};
inline constexpr RecordSpec kDocSpec{"struct OntologyDoc", "struct OntologyDoc with 7 elements",
                                     kDocFields};

// Parameters of this type take no part in template deduction, so `D` is settled by the decoder
// argument alone.
template <typename D>
using NodeOf = typename D::Node;

// Assigns only on success: after a failure the target keeps its earlier value and the error is
// passed on.
template <typename T, typename R>
ReadResult<void> store(T& target, R&& result) {
  if (!result) return std::unexpected(result.error());
  target = std::move(*result);
  return {};
}

template <typename D>
ReadResult<SemanticFlags> read_semantic(D& d, const NodeOf<D>& node) {
  SemanticFlags s;
  // Maps a field index straight to its member, in the order of `kSemanticFields`. A flag that is
  // not written keeps the value `SemanticFlags` starts with.
  bool* const flags[] = {&s.transitive, &s.symmetric,          &s.reflexive,
                         &s.functional, &s.inverse_functional, &s.acyclic};
  auto r = read_record(d, node, kSemanticSpec, [&](size_t f, const NodeOf<D>& v) {
    return store(*flags[f], d.flag(v));
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

// Like the other record readers, it starts from a default-constructed struct, so fields not
// written keep their defaults, and `default` in the switch takes the last index of the table.
template <typename D>
ReadResult<EntityTypeDef> read_entity(D& d, const NodeOf<D>& node) {
  EntityTypeDef e;
  auto r = read_record(d, node, kEntitySpec, [&](size_t f, const NodeOf<D>& v) -> ReadResult<void> {
    switch (f) {
      case 0: return store(e.name, d.text(v));
      case 1: return store(e.abstract, d.flag(v));
      default: return store(e.parent, d.optional_text(v));
    }
  });
  if (!r) return std::unexpected(r.error());
  return e;
}

template <typename D>
ReadResult<RelationTypeDef> read_relation(D& d, const NodeOf<D>& node) {
  RelationTypeDef rel;
  auto r =
      read_record(d, node, kRelationSpec, [&](size_t f, const NodeOf<D>& v) -> ReadResult<void> {
        switch (f) {
          case 0: return store(rel.name, d.text(v));
          case 1: return store(rel.src, d.text(v));
          case 2: return store(rel.dst, d.text(v));
          case 3: return store(rel.inverse, d.optional_text(v));
          // A nested record: `read_record` runs again on the same decoder, whose path still
          // includes `semantic`, so an error in a flag names both levels.
          default: return store(rel.semantic, read_semantic(d, v));
        }
      });
  if (!r) return std::unexpected(r.error());
  return rel;
}

template <typename D>
ReadResult<PropertyDef> read_property(D& d, const NodeOf<D>& node) {
  PropertyDef p;
  auto r =
      read_record(d, node, kPropertySpec, [&](size_t f, const NodeOf<D>& v) -> ReadResult<void> {
        switch (f) {
          case 0: return store(p.owner, d.text(v));
          case 1: return store(p.name, d.text(v));
          case 2: {
            // Yields a position in the name array, which the cast below turns into the enumerator.
            // This holds only while the array lists the names in enumerator order, counted from
            // zero.
            auto index = d.enumeration(v, kPropertyValueTypeNames);
            if (!index) return std::unexpected(index.error());
            p.type = static_cast<PropertyValueType>(*index);
            return {};
          }
          case 3: return store(p.nullable, d.flag(v));
          case 4: return store(p.multivalued, d.flag(v));
          default: return store(p.default_json, d.optional_text(v));
        }
      });
  if (!r) return std::unexpected(r.error());
  return p;
}

template <typename D>
ReadResult<ConstraintDef> read_constraint(D& d, const NodeOf<D>& node) {
  ConstraintDef c;
  auto r =
      read_record(d, node, kConstraintSpec, [&](size_t f, const NodeOf<D>& v) -> ReadResult<void> {
        switch (f) {
          case 0: return store(c.owner, d.text(v));
          case 1: {
            // The same index-to-enum cast as for a property's type, so `kConstraintKindNames` must
            // follow the order of `ConstraintKind`.
            auto index = d.enumeration(v, kConstraintKindNames);
            if (!index) return std::unexpected(index.error());
            c.kind = static_cast<ConstraintKind>(*index);
            return {};
          }
          default: return store(c.expr_json, d.optional_text(v));
        }
      });
  if (!r) return std::unexpected(r.error());
  return c;
}

template <typename D>
ReadResult<MigrationDef> read_migration(D& d, const NodeOf<D>& node) {
  // The versions and `transform_kind` are taken as free text; no check is made here that they name
  // anything.
  MigrationDef m;
  auto r =
      read_record(d, node, kMigrationSpec, [&](size_t f, const NodeOf<D>& v) -> ReadResult<void> {
        switch (f) {
          case 0: return store(m.from_version, d.text(v));
          case 1: return store(m.to_version, d.text(v));
          case 2: return store(m.transform_kind, d.text(v));
          case 3: return store(m.script_ref, d.optional_text(v));
          default: return store(m.checksum, d.optional_text(v));
        }
      });
  if (!r) return std::unexpected(r.error());
  return m;
}

// Into a document the caller holds, so that it outlives anything thrown while it is read.
template <typename D>
ReadResult<void> read_document_into(D& d, const NodeOf<D>& node, OntologyDoc& doc) {
  // Each list is built in full before `store` puts it into `doc`. After a failure, `doc` keeps the
  // fields read before it, while the list that failed is not stored.
  return read_record(d, node, kDocSpec, [&](size_t f, const NodeOf<D>& v) -> ReadResult<void> {
    switch (f) {
      case 0: return store(doc.ontology_id, d.text(v));
      case 1: return store(doc.version, d.text(v));
      case 2:
        // `template` is required because `d` has a dependent type; without it `<` would parse as a
        // comparison. The callback reads one element with the same decoder, so path and position
        // carry through.
        return store(doc.entity_types,
                     d.template list<EntityTypeDef>(v, [&](auto& n) { return read_entity(d, n); }));
      case 3:
        return store(doc.relation_types, d.template list<RelationTypeDef>(
                                             v, [&](auto& n) { return read_relation(d, n); }));
      case 4:
        return store(doc.properties, d.template list<PropertyDef>(
                                         v, [&](auto& n) { return read_property(d, n); }));
      case 5:
        return store(doc.constraints, d.template list<ConstraintDef>(
                                          v, [&](auto& n) { return read_constraint(d, n); }));
      default:
        return store(doc.migrations, d.template list<MigrationDef>(
                                         v, [&](auto& n) { return read_migration(d, n); }));
    }
  });
}

// Entry point for the format readers. A partly filled document is dropped on failure, so the
// caller gets either a whole document or an error.
template <typename D>
ReadResult<OntologyDoc> read_document(D& d, const NodeOf<D>& node) {
  OntologyDoc doc;
  auto r = read_document_into(d, node, doc);
  if (!r) return std::unexpected(r.error());
  return doc;
}

// "unknown variant `x`, expected one of `a`, `b`, ..."
template <size_t N>
std::string unknown_variant(std::string_view found, const std::string_view (&names)[N]) {
  // Lists the names in array order, which is also the order that gives an enum its index. `N` is
  // deduced, so `names` must be a real array and not a pointer or span.
  std::string out = "unknown variant `";
  out.append(found);
  out.append("`, expected one of ");
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) out.append(", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

}  // namespace kw::ontology::detail
