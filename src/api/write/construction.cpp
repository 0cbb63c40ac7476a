/*
 * Creates one node or one edge per call by writing a CREATE statement, running it through the
 * query engine and reading the new entity's UUID out of the returned struct column. Labels,
 * relationship types and property names go into the statement text between backticks, so each
 * passes the identifier check first, while property values and endpoint UUIDs travel as
 * parameters. The handle from a node creation carries the engine's instance token, and edge
 * creation compares that token before it looks the endpoints up in the stored topology. Input
 * checks come before execution, and checks on the result's shape come after it.
 */
#include "api/write/construction.h"

#include <arrow/api.h>

#include <cstring>

#include "api/engine/ontology_adapters.h"
#include "api/query/statement_entry.h"
#include "contract/hashing/fingerprint.h"
#include "contract/text_join.h"
#include "contract/unicode_text.h"
#include "ir/binder/strict_property.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/reserved_names.h"

namespace kw::api {

namespace {

// The identifier grammar is tested first, so the storage rule, which also depends on whether the
// owner is an edge, sees only well-formed names.
Status check_property_name(std::string_view name, bool edge) {
  KW_TRY(validate_graph_identifier("property", name));
  return storage::check_property_name(name, edge);
}

// The one value of the struct column `column`'s child `field`, which must be a 16-byte UUID.
Result<Uuid> read_created_uuid(const QueryResult& result, std::string_view column,
                               std::string_view field) {
  std::optional<Uuid> found;
  size_t rows = 0;
  for (const auto& batch : result.batches) {
    // Rows are counted before the column checks, so a batch without the wanted column still adds
    // to the total. An empty batch beside a one-row batch is accepted, since the sum is still 1.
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
  // A single row whose UUID is null or of the wrong width leaves `found` empty and fails here, as
  // does a result without rows.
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
  // The test runs on code points rather than bytes, so a letter encoded in several bytes counts as
  // one character. Text that does not decode is refused like an empty name.
  const auto code_points = decode_utf8(text);
  if (!code_points || code_points->empty()) return false;
  const char32_t first = code_points->front();
  if (first != U'_' && !is_alphabetic(first)) return false;
  // The wider alphanumeric test starts at the second character: "a1" passes, while "1a" has
  // already failed on its first.
  for (size_t i = 1; i < code_points->size(); ++i) {
    const char32_t c = (*code_points)[i];
    if (c != U'_' && !is_alphanumeric(c)) return false;
  }
  return true;
}

Status validate_graph_identifier(std::string_view kind, std::string_view name) {
  if (!is_graph_identifier(name)) {
    return fail(KwError::validation("invalid node " + std::string(kind) + " " +
                                    quote_literal(name)));
  }
  return ok();
}

// Stricter than `read_created_uuid`: the counts must report exactly one node and one row, and only
// the first batch is looked at, so the row has to be there.
Result<Uuid> decode_add_node_result(const QueryResult& outcome) {
  if (!outcome.summary || outcome.summary->nodes_created != 1 || outcome.row_count != 1) {
    return fail(KwError::execution("add_node CREATE did not produce exactly one node"));
  }
  if (outcome.batches.empty()) return fail(KwError::execution("add_node CREATE returned no batch"));
  const auto column = outcome.batches.front()->GetColumnByName("node");
  if (column == nullptr || column->type_id() != arrow::Type::STRUCT) {
    return fail(KwError::execution("add_node CREATE returned malformed node data"));
  }
  const auto malformed = [] {
    return fail(KwError::execution("add_node CREATE returned malformed UUID data"));
  };
  const auto child = static_cast<const arrow::StructArray&>(*column).GetFieldByName("node_uuid");
  // The length and null tests must precede `GetValue(0)` below, which does no checking of its own.
  if (child == nullptr || child->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      child->length() != 1 || child->IsNull(0)) {
    return malformed();
  }
  const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*child);
  if (uuids.byte_width() != 16) return malformed();
  const auto uuid = Uuid::from_bytes(std::span<const uint8_t>(uuids.GetValue(0), 16));
  if (!uuid) return malformed();
  return *uuid;
}

// Scans linearly and stops at the first match. The topology is read again on each call, so the
// cost grows with the number of nodes.
Status resolve_edge_endpoint(const std::filesystem::path& workspace, const Uuid& endpoint) {
  auto batches = storage::read_topology_nodes(workspace);
  if (!batches) {
    return fail(KwError::storage("failed to read node topology: " + batches.error().message()));
  }
  for (const auto& batch : *batches) {
    const auto uuids = batch->GetColumnByName("node_uuid");
    if (uuids == nullptr || uuids->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      return fail(KwError::storage("node topology has malformed UUID column"));
    }
    const auto ids = batch->GetColumnByName("node_id");
    if (ids == nullptr || ids->type_id() != arrow::Type::UINT64) {
      return fail(KwError::storage("node topology has malformed ID column"));
    }
    const auto& values = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids);
    // The comparison below reads 16 bytes per value, so a batch of another width is passed over.
    if (values.byte_width() != 16) continue;
    for (int64_t i = 0; i < values.length(); ++i) {
      if (std::memcmp(values.GetValue(i), endpoint.bytes().data(), 16) == 0) return ok();
    }
  }
  return fail(KwError::validation("edge endpoint is not present in this graph"));
}

Result<NodeCreateStatement> build_node_create(const KnotWright& engine, std::string_view label,
                                              const PropertyValueMap& props) {
  KW_TRY(validate_graph_identifier("label", label));
  // A label the ontology does not declare, and a name two declarations fit, are left to the
  // statement, which refuses them in its own words.
  auto strict = strict_ontology_lookup(engine.live_ontology.mode, engine.live_ontology.handle);
  if (strict && !strict->entity_type_id(label)) strict.reset();
  using Owner = ir::binder::EntityType;
  const Owner owner{Owner::Kind::kNode, std::string(label), {}};
  NodeCreateStatement out;
  std::vector<std::string> assignments;
  size_t index = 0;
  // The map is ordered by name bytewise, so the first offending name is always the same one.
  for (const auto& [name, value] : props) {
    KW_TRY(check_property_name(name, false));
    // Without a strict ontology there is no refusal, and the name goes on to the statement.
    const auto refusal =
        strict ? ir::binder::strict_property_refusal(strict.get(), name, owner) : std::nullopt;
    if (refusal && !refusal->ambiguous) {
      return fail(KwError::validation("property " + quote_literal(name) +
                                      " is not declared for strict entity type " +
                                      quote_literal(label)));
    }
    // Numbered names keep the parameters distinct whatever the properties are called. For label
    // Person with `age` and `name`, the text becomes CREATE (node:`Person` {`age`: $kw_add_node_0,
    // `name`: $kw_add_node_1}) RETURN node.
    const std::string param = "kw_add_node_" + std::to_string(index++);
    out.params.emplace(param, value);
    assignments.push_back("`" + name + "`: $" + param);
  }
  out.text = "CREATE (node:`" + std::string(label) + "`";
  if (!assignments.empty()) out.text += " {" + join_strings(assignments, ", ") + "}";
  // The alias `node` is the column name that `decode_add_node_result` looks up, so the two must
  // change together.
  out.text += ") RETURN node";
  return out;
}

Result<NodeRef> add_node(const KnotWright& engine, std::string_view label,
                         const PropertyValueMap& props) {
  KW_ASSIGN_OR_RETURN(auto statement, build_node_create(engine, label, props));
  KW_ASSIGN_OR_RETURN(auto result, execute_with_params(engine, statement.text, statement.params));
  KW_ASSIGN_OR_RETURN(Uuid uuid, decode_add_node_result(result));
  return NodeRef{std::string(label), engine.instance_token, uuid};
}

Result<EdgeRef> add_edge(const KnotWright& engine, const NodeRef& src, std::string_view rel_type,
                         const NodeRef& dst, const PropertyValueMap& props) {
  KW_TRY(validate_graph_identifier("relationship type", rel_type));
  ir::ParameterMap params;
  // The endpoints share one map with the property values. Property parameters end in a number, so
  // they cannot collide with the `src` and `dst` names, which matters because `emplace` keeps an
  // existing entry.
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
  // The source is tested before the target, so its error is the one reported when both are
  // unusable.
  for (const NodeRef* end : {&src, &dst}) {
    // Compares token pointers, so the handle must hold the same token object as this engine; an
    // equal UUID is not enough.
    if (end->token != engine.instance_token) {
      return fail(KwError::validation("node handle belongs to another graph instance"));
    }
    // An absent endpoint would make the MATCH below find no row and create nothing; checking here
    // gives a validation error that says why.
    KW_TRY(resolve_edge_endpoint(engine.graph_workspace_path, end->uuid));
  }
  std::string text =
      "MATCH (src), (dst) WHERE src.node_uuid = $kw_add_edge_src AND dst.node_uuid = "
      "$kw_add_edge_dst CREATE (src)-[edge:`" +
      std::string(rel_type) + "`";
  if (!assignments.empty()) text += " {" + join_strings(assignments, ", ") + "}";
  text += "]->(dst) RETURN edge";
  // The UUID pair is given in the edge's direction, source first, matching the pattern in the
  // text.
  KW_ASSIGN_OR_RETURN(auto result,
                      execute_ordered_edge(engine, text, params, {src.uuid, dst.uuid}));
  if (!result.summary || result.summary->edges_created != 1) {
    return fail(KwError::execution("add_edge did not create exactly one edge"));
  }
  // "edge" is the alias returned by the statement above, and `edge_uuid` is the struct child
  // holding the identity.
  KW_ASSIGN_OR_RETURN(Uuid uuid, read_created_uuid(result, "edge", "edge_uuid"));
  return EdgeRef{std::string(rel_type), uuid};
}

}  // namespace kw::api
