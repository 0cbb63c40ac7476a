#pragma once

// The kind of a value in the words a query uses for it ("Integer", "Node", "Map"), for
// messages that would otherwise show the columns' types.

#include <arrow/type_fwd.h>

#include <optional>
#include <string>

namespace kw::rel {

// Integer, Float, String, Boolean, Null, List<kind of its items>, Date, Time, LocalTime,
// DateTime, LocalDateTime, Duration, Node, Relationship, Path or Map; the type's own name for
// a type that is none of these.
std::string value_kind_text(const arrow::DataType& type);

// The type of a value as a refusal that quotes types names it: the engine's layouts of the
// query's kinds by the kind ("Node", "Date", "List(Relationship)"), every other type as its
// Arrow type ("List(Int64)", "Struct(a: Int64)" of a map).
std::string value_type_text(const arrow::DataType& type);

// A value whose columns are a layout of the engine's own (a temporal value, a map, an entity):
// a message names its kind, never the columns.
bool is_layout_value_type(const arrow::DataType& type);

// A node value, or a relationship value: a struct carrying the entity's own fields. A map that
// merely holds keys of those names is none.
bool is_node_value_type(const arrow::DataType& type);
bool is_relationship_value_type(const arrow::DataType& type);

// The field of an entity value that holds its 16-byte identity (`node_uuid` of a node,
// `edge_uuid` of a relationship): the first of either, or only the kind asked for. A user's map
// holds none, whatever its keys and values.
struct EntityIdentityField {
  int index = -1;
  bool edge = false;
};
enum class IdentityOf { kEither, kNode, kRelationship };
std::optional<EntityIdentityField> entity_identity_field(const arrow::DataType& type,
                                                         IdentityOf kind = IdentityOf::kEither);

// A path: a list of nodes under `nodes` beside its `relationships`. A map that merely holds
// those two keys is none.
bool is_path_type(const arrow::DataType& type);

}  // namespace kw::rel
