/*
 * Implements the plan nodes that create, set, delete and remove graph data; here they are only
 * described and rewritten, not executed. They share an input, a directory and an ontology mode,
 * which the base class compares and hashes. An optimizer reads a node's expressions and hands back
 * replacements as a flat list, so the order of reading and of putting back must agree. When the
 * number of replacements does not fit, the nodes keep their current expressions. Rewrites return a
 * new node and leave the old one as it was.
 */
#include "plan/write_nodes.h"

#include <arrow/api.h>

#include <initializer_list>

#include "plan/graph_node_util.h"

namespace kw::plan {

using relational::Expr;
using relational::LogicalPlan;
using relational::RelResult;
using relational::UserDefinedLogicalNode;

namespace {

// Each name becomes one unqualified, non-nullable unsigned 64-bit counter, in the order given. The
// result is dereferenced without a check, so the names passed in must be distinct.
relational::SchemaPtr summary_schema(std::initializer_list<const char*> names) {
  std::vector<relational::QualifiedField> fields;
  for (const char* n : names) {
    fields.push_back({std::nullopt, arrow::field(n, arrow::uint64(), false)});
  }
  // Distinct unqualified names always make a valid schema.
  return *relational::PlanSchema::make(std::move(fields));
}

// Appends computed property expressions spec by spec, in stored order. replace_computed walks the
// same way, so a change to one order must be made to the other.
template <typename Spec>
void append_computed(const std::vector<Spec>& specs, std::vector<Expr>& out) {
  for (const auto& s : specs) {
    for (const auto& [name, e] : s.computed_properties) out.push_back(e);
  }
}

// `next` is shared between calls: if the nodes hold 2 computed properties and the edges 1, the
// node call uses expressions 0 and 1 and leaves `next` at 2 for the edge call. There is no bounds
// check here; the caller compares the counts first.
template <typename Spec>
void replace_computed(std::vector<Spec>& specs, std::vector<Expr>& exprs, size_t& next) {
  for (auto& s : specs) {
    for (auto& entry : s.computed_properties) entry.second = std::move(exprs[next++]);
  }
}

template <typename Spec>
size_t count_computed(const std::vector<Spec>& specs) {
  size_t n = 0;
  for (const auto& s : specs) n += s.computed_properties.size();
  return n;
}

// Plain properties contribute their names but not their values, so specs differing only in such a
// value share a hash and equality has to separate them. Computed properties contribute both name
// and expression.
template <typename Spec>
void hash_specs(size_t& seed, const std::vector<Spec>& specs) {
  hash_mix(seed, specs.size());
  for (const auto& s : specs) {
    hash_add(seed, s.var.value);
    hash_mix(seed, s.properties.size());
    for (const auto& [name, v] : s.properties) hash_add(seed, name);
    for (const auto& [name, e] : s.computed_properties) {
      hash_add(seed, name);
      hash_mix(seed, e.hash());
    }
  }
}

bool same_type_map(const TypeIdToEntityName& a, const TypeIdToEntityName& b) { return a == b; }

}  // namespace

relational::SchemaPtr graph_create_summary_schema() {
  return summary_schema({"nodes_created", "edges_created", "properties_set", "labels_added"});
}
relational::SchemaPtr graph_set_summary_schema() { return summary_schema({"properties_set"}); }
relational::SchemaPtr graph_delete_summary_schema() {
  return summary_schema({"nodes_deleted", "edges_deleted"});
}
relational::SchemaPtr graph_remove_summary_schema() {
  return summary_schema({"properties_removed"});
}

std::vector<relational::Column> GraphWriteNode::prevent_predicate_push_down_columns() const {
  return all_columns(*schema_);
}

// The directory is compared with same_path because base_hash uses path_hash, and the two agree on
// which spellings are equal.
bool GraphWriteNode::same_base(const GraphWriteNode& other) const {
  return input == other.input && same_path(dir, other.dir) && mode == other.mode;
}

size_t GraphWriteNode::base_hash() const {
  size_t seed = 0;
  hash_mix(seed, input.hash());
  hash_mix(seed, path_hash(dir));
  hash_mix(seed, static_cast<size_t>(mode));
  return seed;
}

// Moves the first input out of the caller's vector, so it is to be called once per rewrite. With
// no inputs, the node's current one is copied.
LogicalPlan GraphWriteNode::input_or_current(std::vector<LogicalPlan>& inputs) const {
  return inputs.empty() ? input : std::move(inputs.front());
}

// ---- CREATE

std::shared_ptr<const GraphCreateNode> GraphCreateNode::make(LogicalPlan input,
                                                             std::vector<ResolvedNodeSpec> nodes,
                                                             std::vector<ResolvedEdgeSpec> edges,
                                                             std::filesystem::path dir,
                                                             ir::OntologyMode mode) {
  // A node made here reports the summary counters and has `emit_rows` off. A node that emits rows
  // has a schema of its own and is built through the constructor instead.
  return std::make_shared<const GraphCreateNode>(std::move(input), std::move(nodes),
                                                 std::move(edges), std::move(dir), mode,
                                                 graph_create_summary_schema(), false);
}

std::vector<Expr> GraphCreateNode::expressions() const {
  std::vector<Expr> out;
  // Node expressions come before edge expressions; with_exprs_and_inputs puts them back in that
  // order.
  append_computed(nodes, out);
  append_computed(edges, out);
  return out;
}

std::string GraphCreateNode::explain_line() const {
  return "GraphCreate: nodes=" + std::to_string(nodes.size()) +
         ", edges=" + std::to_string(edges.size());
}

RelResult<std::shared_ptr<const UserDefinedLogicalNode>> GraphCreateNode::with_exprs_and_inputs(
    std::vector<Expr> exprs, std::vector<LogicalPlan> inputs) const {
  auto new_input = input_or_current(inputs);
  auto new_nodes = nodes;
  auto new_edges = edges;
  // The copies already hold the current expressions, so a list of another length leaves them in
  // force instead of being applied in part.
  if (exprs.size() == count_computed(nodes) + count_computed(edges)) {
    size_t next = 0;
    replace_computed(new_nodes, exprs, next);
    replace_computed(new_edges, exprs, next);
  }
  // make would install the summary schema and turn `emit_rows` off, so a row-emitting node is
  // rebuilt directly with its own schema.
  if (emit_rows) {
    return std::shared_ptr<const UserDefinedLogicalNode>(std::make_shared<const GraphCreateNode>(
        std::move(new_input), std::move(new_nodes), std::move(new_edges), dir, mode, schema_,
        true));
  }
  return std::shared_ptr<const UserDefinedLogicalNode>(
      make(std::move(new_input), std::move(new_nodes), std::move(new_edges), dir, mode));
}

bool GraphCreateNode::equals(const UserDefinedLogicalNode& other) const {
  const auto* o = dynamic_cast<const GraphCreateNode*>(&other);
  return o && input == o->input && nodes == o->nodes && edges == o->edges &&
         same_path(dir, o->dir) && mode == o->mode && emit_rows == o->emit_rows;
}

// `emit_rows` is part of the identity: the same creation yields different output with it on or
// off.
size_t GraphCreateNode::hash_value() const {
  size_t seed = base_hash();
  hash_specs(seed, nodes);
  hash_specs(seed, edges);
  hash_mix(seed, emit_rows);
  return seed;
}

// ---- SET

std::vector<Expr> GraphSetNode::expressions() const {
  std::vector<Expr> out;
  out.reserve(targets.size());
  // One expression per target, in target order, so that expression i belongs to target i when it
  // comes back.
  for (const auto& t : targets) out.push_back(t.value);
  return out;
}

std::string GraphSetNode::explain_line() const {
  return "GraphSet: targets=" + std::to_string(targets.size());
}

RelResult<std::shared_ptr<const UserDefinedLogicalNode>> GraphSetNode::with_exprs_and_inputs(
    std::vector<Expr> exprs, std::vector<LogicalPlan> inputs) const {
  auto new_targets = targets;
  // Only the value of a target can be replaced; its variable and property name stay. With a
  // different count, the copied targets keep their values.
  if (exprs.size() == targets.size()) {
    for (size_t i = 0; i < exprs.size(); ++i) new_targets[i].value = std::move(exprs[i]);
  }
  return std::shared_ptr<const UserDefinedLogicalNode>(std::make_shared<const GraphSetNode>(
      input_or_current(inputs), std::move(new_targets), type_id_to_entity_name, dir, mode));
}

bool GraphSetNode::equals(const UserDefinedLogicalNode& other) const {
  const auto* o = dynamic_cast<const GraphSetNode*>(&other);
  return o && input == o->input && targets == o->targets && same_path(dir, o->dir) &&
         mode == o->mode && same_type_map(type_id_to_entity_name, o->type_id_to_entity_name);
}

// The assigned values and the type map are not hashed. Nodes that differ only there collide, which
// is allowed, and equals compares the targets and the map.
size_t GraphSetNode::hash_value() const {
  size_t seed = base_hash();
  hash_mix(seed, targets.size());
  for (const auto& t : targets) {
    hash_add(seed, t.var.value);
    hash_mix(seed, t.is_edge);
    hash_add(seed, t.prop_name);
  }
  return seed;
}

// ---- DELETE

std::string GraphDeleteNode::explain_line() const {
  // Counts both kinds of target: 2 variables and 1 expression print as targets=3.
  return "GraphDelete: targets=" + std::to_string(targets.size() + target_exprs.size()) +
         ", detach=" + (detach ? "true" : "false");
}

RelResult<std::shared_ptr<const UserDefinedLogicalNode>> GraphDeleteNode::with_exprs_and_inputs(
    std::vector<Expr> exprs, std::vector<LogicalPlan> inputs) const {
  // Restores the current expressions when the count does not match. The variable targets are not
  // expressions and are carried over unchanged.
  if (exprs.size() != target_exprs.size()) exprs = target_exprs;
  return std::shared_ptr<const UserDefinedLogicalNode>(std::make_shared<const GraphDeleteNode>(
      input_or_current(inputs), targets, detach, dir, mode, std::move(exprs)));
}

bool GraphDeleteNode::equals(const UserDefinedLogicalNode& other) const {
  const auto* o = dynamic_cast<const GraphDeleteNode*>(&other);
  return o && same_base(*o) && targets == o->targets && target_exprs == o->target_exprs &&
         detach == o->detach;
}

// Target expressions enter by count only, so two deletes of different expressions may share a
// hash; equals compares the expressions themselves.
size_t GraphDeleteNode::hash_value() const {
  size_t seed = base_hash();
  hash_mix(seed, targets.size());
  for (const auto& t : targets) {
    hash_add(seed, t.var.value);
    hash_mix(seed, t.is_edge);
  }
  hash_mix(seed, target_exprs.size());
  hash_mix(seed, detach);
  return seed;
}

// ---- REMOVE

std::string GraphRemoveNode::explain_line() const {
  return "GraphRemove: targets=" + std::to_string(targets.size());
}

// Expressions handed in are ignored: removal works on variables and property names, so only the
// input can change.
RelResult<std::shared_ptr<const UserDefinedLogicalNode>> GraphRemoveNode::with_exprs_and_inputs(
    std::vector<Expr>, std::vector<LogicalPlan> inputs) const {
  return std::shared_ptr<const UserDefinedLogicalNode>(std::make_shared<const GraphRemoveNode>(
      input_or_current(inputs), targets, type_id_to_entity_name, dir, mode));
}

bool GraphRemoveNode::equals(const UserDefinedLogicalNode& other) const {
  const auto* o = dynamic_cast<const GraphRemoveNode*>(&other);
  return o && same_base(*o) && targets == o->targets &&
         same_type_map(type_id_to_entity_name, o->type_id_to_entity_name);
}

// The type map is left to equals. Adding a field here is right only if equals compares it too, or
// equal nodes could get different hashes.
size_t GraphRemoveNode::hash_value() const {
  size_t seed = base_hash();
  hash_mix(seed, targets.size());
  for (const auto& t : targets) {
    hash_add(seed, t.var.value);
    hash_mix(seed, t.is_edge);
    hash_add(seed, t.prop_name);
  }
  return seed;
}

}  // namespace kw::plan
