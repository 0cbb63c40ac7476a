// The source form of an ontology: entity types, relation types, properties, constraints and
// migrations, as read from a document file or built by the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Appends the compact JSON text of `doc`: members in declaration order, absent optional texts
// left out, no white space. The ontology checksum is taken over exactly these bytes.
void write_compact_ontology_json(const OntologyDoc& doc, std::string& out);

}  // namespace kw::ontology
