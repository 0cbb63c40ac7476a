/*
 * Finds which columns of a plan schema hold the identity of a node or edge variable. The
 * name-based lookup tries its sources in a fixed order and returns the first that fits; the create
 * lookup adds a scan for node structs when that finds nothing. Both use the `var_N` spelling to
 * recognise columns another variable owns. The caller's set of claimed columns is the one piece of
 * state carried between calls, so it has to be passed from one create reference to the next.
 */
#include "exec/variable_columns.h"

#include <arrow/type.h>

#include <charconv>

#include "rel/values/value_kind.h"

namespace kw::exec {
namespace {

using relational::PlanSchema;

constexpr std::string_view kHetValuePrefix = "__het_value_";

// The variable a "var_N" text names, if it is one.
std::optional<uint32_t> variable_of(std::string_view text) {
  if (!text.starts_with("var_") || text.size() == 4) return std::nullopt;
  uint32_t value = 0;
  const auto* first = text.data() + 4;
  const auto* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value);
  // Text left over after the digits, or a number beyond 32 bits, names no variable: `var_7x` and
  // `var_4294967296` both give nothing.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

// Missing text, or text not of the `var_N` form, counts as nobody's: for var 5 the qualifier
// `var_3` is refused but `people` passes.
bool belongs_to_other(const std::optional<std::string>& text, uint32_t var) {
  if (!text) return false;
  const auto owner = variable_of(*text);
  return owner && *owner != var;
}

// The only field of this name, provided it is not another variable's.
std::optional<size_t> unique_unqualified(const PlanSchema& schema, std::string_view name,
                                         uint32_t var) {
  std::optional<size_t> found;
  for (size_t i = 0; i < schema.size(); ++i) {
    if (schema.field_name(i) != name) continue;
    // A second match ends the search before ownership is looked at, so two `node_uuid` fields are
    // ambiguous even if one of them is another variable's.
    if (found) return std::nullopt;
    found = i;
  }
  if (found && belongs_to_other(schema.at(*found).qualifier, var)) return std::nullopt;
  return found;
}

// The node one struct field holds: a node value itself, or one among values of mixed kinds.
std::optional<NodeReferenceColumns> node_struct(const PlanSchema& schema, size_t index,
                                                uint32_t var) {
  const auto& type = schema.field(index)->type();
  // A user's map holding a `node_uuid` key is no node, nor is one among values of mixed kinds.
  const auto node = rel::entity_identity_field(*type, rel::IdentityOf::kNode);
  if (node) {
    return NodeReferenceColumns{NodeReferenceColumns::Kind::kStructChild, index, std::nullopt,
                                static_cast<size_t>(node->index), var};
  }
  if (type->id() != arrow::Type::STRUCT) return std::nullopt;
  for (int c = 0; c < type->num_fields(); ++c) {
    const auto& child = type->field(c);
    if (!child->name().starts_with(kHetValuePrefix)) continue;
    // One node variant is enough; since the variant can differ from row to row, no child position
    // is recorded.
    if (rel::entity_identity_field(*child->type(), rel::IdentityOf::kNode)) {
      return NodeReferenceColumns{NodeReferenceColumns::Kind::kHetStruct, index, std::nullopt,
                                  std::nullopt, var};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string var_qualifier(uint32_t var) { return "var_" + std::to_string(var); }

std::optional<NodeReferenceColumns> resolve_node_variable_columns(const PlanSchema& schema,
                                                                  uint32_t var,
                                                                  std::string_view qualifier) {
  const std::optional<std::string> q(std::in_place, qualifier);
  const auto uuid = schema.index_of(q, "node_uuid");
  const auto id = schema.index_of(q, "node_id");
  // The pair counts only when both halves are there; a lone qualified `node_uuid` waits until the
  // struct column has been tried.
  if (uuid && id) {
    return NodeReferenceColumns{NodeReferenceColumns::Kind::kFlat, *uuid, *id, std::nullopt, var};
  }
  const auto any_uuid = unique_unqualified(schema, "node_uuid", var);
  const auto any_id = unique_unqualified(schema, "node_id", var);
  if (any_uuid && any_id) {
    return NodeReferenceColumns{NodeReferenceColumns::Kind::kFlat, *any_uuid, *any_id,
                                std::nullopt, var};
  }
  for (size_t i = 0; i < schema.size(); ++i) {
    if (schema.field_name(i) != qualifier) continue;
    if (belongs_to_other(schema.at(i).qualifier, var)) continue;
    if (auto found = node_struct(schema, i, var)) return found;
    // The first column of this name that is not another variable's settles it: if it holds no
    // node, later ones of the same name are not tried.
    break;
  }
  // A node unwound from a list carries its UUID without the dense id, which the caller then
  // looks up among the stored nodes.
  if (uuid) {
    return NodeReferenceColumns{NodeReferenceColumns::Kind::kFlat, *uuid, std::nullopt,
                                std::nullopt, var};
  }
  return std::nullopt;
}

// `claimed` is read and extended by the scan alone. With node structs at 0 and 2 and no match by
// name, two references sharing the set get 0 and then 2.
std::optional<NodeReferenceColumns> resolve_create_reference(const PlanSchema& schema,
                                                             std::set<size_t>& claimed,
                                                             uint32_t var) {
  if (auto found = resolve_node_variable_columns(schema, var, var_qualifier(var))) return found;
  for (size_t i = 0; i < schema.size(); ++i) {
    if (claimed.contains(i)) continue;
    if (belongs_to_other(schema.at(i).qualifier, var)) continue;
    // The field's own name can also be a `var_N` text, so it is tested like the qualifier.
    if (belongs_to_other(std::optional<std::string>(schema.field_name(i)), var)) continue;
    if (auto found = node_struct(schema, i, var)) {
      claimed.insert(i);
      return found;
    }
  }
  return std::nullopt;
}

std::optional<size_t> resolve_delete_target(const PlanSchema& schema, uint32_t var,
                                            bool is_edge) {
  return schema.index_of(var_qualifier(var), is_edge ? "edge_uuid" : "node_uuid");
}

}  // namespace kw::exec
