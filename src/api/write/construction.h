// The single-item construction verbs: one node or one edge per call, each published as one
// write, answered with a handle that names the new entity by UUID.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/engine/engine.h"
#include "api/query/statement_entry.h"
#include "contract/uuid/uuid.h"
#include "ir/literal_value.h"

namespace kw::api {

// Null, Bool, Int, Float, Str or List of these; the Python edge produces no other kinds.
using PropertyValueMap = std::map<std::string, ir::LiteralValue, std::less<>>;

struct NodeRef {
  std::string label;
  std::shared_ptr<const InstanceToken> token;  // the engine that created the node
  Uuid uuid;
  // "Person(uuid=…)".
  std::string to_string() const;
};

struct EdgeRef {
  std::string rel_type;
  Uuid uuid;
  std::string to_string() const;
};

// A non-empty name whose first character is alphabetic or "_" and whose others are
// alphabetic, numeric or "_"; no backtick can pass.
bool is_graph_identifier(std::string_view text);

// `kind` is "label", "relationship type" or "property"; else "invalid node {kind} {quoted
// name}", whatever the kind.
Status validate_graph_identifier(std::string_view kind, std::string_view name);

// The UUID of the one node the CREATE of `add_node` made.
Result<Uuid> decode_add_node_result(const QueryResult& outcome);

// Fails unless the node topology of `workspace` holds the UUID.
Status resolve_edge_endpoint(const std::filesystem::path& workspace, const Uuid& endpoint);

// The CREATE statement and its parameters that `add_node` runs, after every check.
struct NodeCreateStatement {
  std::string text;
  ir::ParameterMap params;
};
Result<NodeCreateStatement> build_node_create(const KnotWright& engine, std::string_view label,
                                              const PropertyValueMap& props);

Result<NodeRef> add_node(const KnotWright& engine, std::string_view label,
                         const PropertyValueMap& props);
Result<EdgeRef> add_edge(const KnotWright& engine, const NodeRef& src, std::string_view rel_type,
                         const NodeRef& dst, const PropertyValueMap& props);

}  // namespace kw::api
