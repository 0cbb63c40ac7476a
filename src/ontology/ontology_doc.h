// The source form of an ontology: entity types, relation types, properties, constraints and
// migrations, as read from a document file or built by the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/json/json_writer.h"

namespace kw::ontology {

enum class PropertyValueType : uint8_t {
  kUtf8,
  kInt64,
  kFloat64,
  kBool,
  kDuration,
  kDateTime,
  kList,
  kMap,
};

enum class ConstraintKind : uint8_t {
  kUniqueProperty,
  kRequiredProperty,
  kRangeCheck,
  kCustomExpr,
};

inline constexpr std::string_view kPropertyValueTypeNames[] = {
    "utf8", "int64", "float64", "bool", "duration", "date_time", "list", "map"};
inline constexpr std::string_view kConstraintKindNames[] = {"unique_property", "required_property",
                                                            "range_check", "custom_expr"};

// The document spellings.
std::string_view to_text(PropertyValueType type);
std::string_view to_text(ConstraintKind kind);

struct EntityTypeDef {
  std::string name;
  bool abstract = false;
  std::optional<std::string> parent;

  bool operator==(const EntityTypeDef&) const = default;
};

struct SemanticFlags {
  bool transitive = false;
  bool symmetric = false;
  bool reflexive = false;
  bool functional = false;
  bool inverse_functional = false;
  bool acyclic = false;

  bool operator==(const SemanticFlags&) const = default;
};

struct RelationTypeDef {
  std::string name;
  std::string src;
  std::string dst;
  std::optional<std::string> inverse;
  SemanticFlags semantic;

  bool operator==(const RelationTypeDef&) const = default;
};

struct PropertyDef {
  std::string owner;
  std::string name;
  PropertyValueType type = PropertyValueType::kUtf8;
  bool nullable = true;
  bool multivalued = false;
  std::optional<std::string> default_json;

  bool operator==(const PropertyDef&) const = default;
};

struct ConstraintDef {
  std::string owner;
  ConstraintKind kind = ConstraintKind::kUniqueProperty;
  std::optional<std::string> expr_json;

  bool operator==(const ConstraintDef&) const = default;
};

struct MigrationDef {
  std::string from_version;
  std::string to_version;
  std::string transform_kind;
  std::optional<std::string> script_ref;
  std::optional<std::string> checksum;

  bool operator==(const MigrationDef&) const = default;
};

struct OntologyDoc {
  std::string ontology_id{};
  std::string version{};
  std::vector<EntityTypeDef> entity_types{};
  std::vector<RelationTypeDef> relation_types{};
  std::vector<PropertyDef> properties{};
  std::vector<ConstraintDef> constraints{};
  std::vector<MigrationDef> migrations{};

  bool operator==(const OntologyDoc&) const = default;
};

// The written forms. Each walks the document once, members in declaration order and absent
// optional texts left out; lists keep their order.
// Compact text, no white space: the ontology checksum and the suggestion fingerprint are taken
// over exactly these bytes.
void write_compact_ontology_json(const OntologyDoc& doc, std::string& out);
// Pretty text with two-space indentation and no final line break: the JSON export.
void write_ontology_doc_pretty(const OntologyDoc& doc, std::string& out);
// The same text handed to `emit` in pieces of about `piece_bytes` (whole records), in order,
// through one reused buffer; stops at and returns the first error of `emit`.
Status write_ontology_doc_pretty(const OntologyDoc& doc, size_t piece_bytes,
                                 const std::function<Status(std::string_view)>& emit);
// The same text for a document still being read: its records come through `feed` as they are
// read. False, with the text left incomplete, when the read is abandoned or a list is out of
// canonical order (the caller then writes the canonicalized document instead).
class OntologyRecordFeed;
Result<bool> write_ontology_doc_pretty(std::string_view ontology_id, std::string_view version,
                                       OntologyRecordFeed& feed, size_t piece_bytes,
                                       const std::function<Status(std::string_view)>& emit);
// The canonical value stored when an ontology is adopted; its compact text (members in key
// order) is what the stored digest covers.
JsonValue ontology_doc_to_json_value(const OntologyDoc& doc);
// Block-style YAML ending in a line break: the YAML export. Strings a reader would take for
// something else are quoted, multi-line ones written as literal blocks.
// Fails only on text that is not UTF-8, with the emitter's message.
std::expected<std::string, std::string> write_ontology_doc_yaml(const OntologyDoc& doc);

// Entity types by name; relation types by name, source, target; properties by owner, name;
// constraints by owner, kind, expression (absent first); migrations as given. Stable, bytewise.
OntologyDoc canonicalize_ontology_order(OntologyDoc doc);
// True when canonicalizing would leave the document as it is.
bool in_canonical_ontology_order(const OntologyDoc& doc);

}  // namespace kw::ontology
