#include "api/write/construction.h"

#include <arrow/api.h>

#include "api/query/statement_entry.h"
#include "api/engine/verb_helpers.h"
#include "contract/fingerprint.h"
#include "contract/text_join.h"
#include "cypher/char_class.h"
#include "storage/properties/reserved_names.h"

namespace kw::api {

namespace {

Status check_property_name(std::string_view name, bool edge) {
  if (!is_graph_identifier(name)) {
    return fail(KwError::validation((edge ? "invalid edge property " : "invalid node property ") +
                                    quote_literal(name)));
  }
  return storage::check_property_name(name, edge);
}

// The one value of the struct column `column`'s child `field`, which must be a 16-byte UUID.
Result<Uuid> read_created_uuid(const QueryResult& result, std::string_view column,
                               std::string_view field) {
  std::optional<Uuid> found;
  size_t rows = 0;
  for (const auto& batch : result.batches) {
    rows += static_cast<size_t>(batch->num_rows());
    auto array = batch->GetColumnByName(std::string(column));
    if (array == nullptr || array->type_id() != arrow::Type::STRUCT) continue;
    auto child = static_cast<const arrow::StructArray&>(*array).GetFieldByName(std::string(field));
    if (child == nullptr || child->type_id() != arrow::Type::FIXED_SIZE_BINARY) continue;
    const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*child);
    if (uuids.byte_width() != 16) continue;
    for (int64_t i = 0; i < uuids.length(); ++i) {
      if (uuids.IsNull(i)) continue;
      if (found) return fail(KwError::execution("created entity result holds more than one UUID"));
      found = Uuid::from_bytes(std::span<const uint8_t>(uuids.GetValue(i), 16));
    }
  }
  if (rows != 1 || !found) {
    return fail(KwError::execution("created entity result does not hold exactly one " +
                                   std::string(field) + " value"));
  }
  return *found;
}

}  // namespace

std::string NodeRef::to_string() const { return label + "(uuid=" + uuid.to_string() + ")"; }
std::string EdgeRef::to_string() const { return rel_type + "(uuid=" + uuid.to_string() + ")"; }

bool is_graph_identifier(std::string_view text) {
  if (text.empty() || cypher::find_invalid_utf8(text)) return false;
  size_t pos = 0;
  if (!cypher::is_identifier_start(cypher::decode_utf8(text, pos))) return false;
  while (pos < text.size()) {
    if (!cypher::is_identifier_char(cypher::decode_utf8(text, pos))) return false;
  }
  return true;
}

Result<NodeCreateStatement> build_node_create(const KnotWright& engine, std::string_view label,
                                              const PropertyValueMap& props) {
  if (!is_graph_identifier(label)) {
    return fail(KwError::validation("invalid node label " + quote_literal(label)));
  }
  std::optional<uint32_t> strict_type;
  if (engine.live_ontology.handle != nullptr &&
      engine.live_ontology.mode == ir::OntologyMode::kStrict) {
    strict_type = engine.live_ontology.handle->entity_type_id(label);
  }
  NodeCreateStatement out;
  std::vector<std::string> assignments;
  size_t index = 0;
  // The map is ordered by name bytewise, so the first offending name is always the same one.
  for (const auto& [name, value] : props) {
    KW_TRY(check_property_name(name, false));
    if (strict_type && !engine.live_ontology.handle->entity_has_property(*strict_type, name)) {
      return fail(KwError::validation("property " + quote_literal(name) +
                                      " is not declared for strict entity type " +
                                      quote_literal(label)));
    }
    const std::string param = "kw_add_node_" + std::to_string(index++);
    out.params.emplace(param, value);
    assignments.push_back("`" + name + "`: $" + param);
  }
  out.text = "CREATE (node:`" + std::string(label) + "`";
  if (!assignments.empty()) out.text += " {" + join_strings(assignments, ", ") + "}";
  out.text += ") RETURN node";
  return out;
}

Result<NodeRef> add_node(const KnotWright& engine, std::string_view label,
                         const PropertyValueMap& props) {
  KW_ASSIGN_OR_RETURN(auto statement, build_node_create(engine, label, props));
  KW_ASSIGN_OR_RETURN(auto result, execute_with_params(engine, statement.text, statement.params));
  if (!result.summary || result.summary->nodes_created != 1) {
    return fail(KwError::execution("add_node did not create exactly one node"));
  }
  KW_ASSIGN_OR_RETURN(Uuid uuid, read_created_uuid(result, "node", "node_uuid"));
  return NodeRef{std::string(label), engine.instance_token, uuid};
}

Result<EdgeRef> add_edge(const KnotWright& engine, const NodeRef& src, std::string_view rel_type,
                         const NodeRef& dst, const PropertyValueMap& props) {
  if (!is_graph_identifier(rel_type)) {
    return fail(KwError::validation("invalid node relationship type " + quote_literal(rel_type)));
  }
  for (const NodeRef* end : {&src, &dst}) {
    if (end->token != engine.instance_token) {
      return fail(KwError::validation("node handle belongs to another graph instance"));
    }
    if (!find_node_uuid(engine, end->uuid)) {
      return fail(KwError::validation("edge endpoint is not present in this graph"));
    }
  }
  ir::ParameterMap params;
  params.emplace("kw_add_edge_src", ir::LiteralValue::Uuid{src.uuid.bytes()});
  params.emplace("kw_add_edge_dst", ir::LiteralValue::Uuid{dst.uuid.bytes()});
  std::vector<std::string> assignments;
  size_t index = 0;
  for (const auto& [name, value] : props) {
    KW_TRY(check_property_name(name, true));
    const std::string param = "kw_add_edge_" + std::to_string(index++);
    params.emplace(param, value);
    assignments.push_back("`" + name + "`: $" + param);
  }
  std::string text =
      "MATCH (src), (dst) WHERE src.node_uuid = $kw_add_edge_src AND dst.node_uuid = "
      "$kw_add_edge_dst CREATE (src)-[edge:`" +
      std::string(rel_type) + "`";
  if (!assignments.empty()) text += " {" + join_strings(assignments, ", ") + "}";
  text += "]->(dst) RETURN edge";
  KW_ASSIGN_OR_RETURN(auto result,
                      execute_ordered_edge(engine, text, params, {src.uuid, dst.uuid}));
  if (!result.summary || result.summary->edges_created != 1) {
    return fail(KwError::execution("add_edge did not create exactly one edge"));
  }
  KW_ASSIGN_OR_RETURN(Uuid uuid, read_created_uuid(result, "edge", "edge_uuid"));
  return EdgeRef{std::string(rel_type), uuid};
}

}  // namespace kw::api
