/*
 * Declares the logical plan nodes that carry graph writes through a relational plan, with the
 * target and pattern descriptions they hold. Each of the four final nodes wraps one input plan,
 * and a shared base keeps that input, the project directory, the mode and the output schema. A
 * planner pass reads a node's expressions through expressions() and rebuilds the node through
 * with_exprs_and_inputs(), so the two have to agree on the order of the expressions. Three nodes
 * fix their summary schema in the constructor, while the create node takes its schema from the
 * caller because it can also output rows.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ir/ids.h"
#include "ir/literal_value.h"
#include "ir/plan_items.h"
#include "relational/logical_plan.h"

namespace kw::plan {

// SET v.prop = value.
struct SetTarget {
  ir::VarId var;
  // Tells a relationship variable from a node variable; left alone, the target counts as a node.
  bool is_edge = false;
  std::string prop_name;
  // Held as an expression and not as a literal, so the value can depend on the input row.
  relational::Expr value;
  // Memberwise, so a field added to the struct joins the comparison by itself.
  bool operator==(const SetTarget&) const = default;
};

// REMOVE v.prop.
struct RemoveTarget {
  ir::VarId var;
  bool is_edge = false;
  std::string prop_name;
  bool operator==(const RemoveTarget&) const = default;
};

// DELETE v, for a variable bound to a whole node or relationship. Targets that are not plain
// variables go into GraphDeleteNode::target_exprs instead.
struct DeleteTarget {
  ir::VarId var;
  bool is_edge = false;
  bool operator==(const DeleteTarget&) const = default;
};

using LiteralProperties = std::vector<std::pair<std::string, ir::LiteralValue>>;
using ComputedProperties = std::vector<std::pair<std::string, relational::Expr>>;

// One node of a CREATE pattern. `label_names` holds the names known for `label_ids` (ids
// without a name are skipped), none when the first label has no name: the first names the
// node's property table. `properties` are fixed while lowering; `computed_properties`
// are evaluated per input row.
struct ResolvedNodeSpec {
  ir::VarId var;
  std::vector<uint32_t> label_ids;
  // Cannot be paired with label_ids by position. With ids 4, 7 and 9 where only 7 has no name,
  // this holds two names; where 4 has no name, it is empty.
  std::vector<std::string> label_names;
  LiteralProperties properties;
  ComputedProperties computed_properties;
  bool is_reference = false;  // names an already bound node, which is not created
  bool operator==(const ResolvedNodeSpec&) const = default;
};

// One relationship of a CREATE pattern, running between the variables src and dst. As with nodes,
// properties fixed while lowering are kept apart from those evaluated per input row.
struct ResolvedEdgeSpec {
  ir::VarId var;
  ir::VarId src;
  ir::VarId dst;
  // The id and the name are optional independently of each other, so code that reads them has to
  // test each one.
  std::optional<uint32_t> rel_type_id;
  std::optional<std::string> rel_type_name;
  ir::Direction direction = ir::Direction::kOut;
  LiteralProperties properties;
  ComputedProperties computed_properties;
  bool operator==(const ResolvedEdgeSpec&) const = default;
};

using TypeIdToEntityName = std::unordered_map<uint32_t, std::string>;

// The write summaries: UInt64 counters, not nullable, unqualified.
relational::SchemaPtr graph_create_summary_schema();
relational::SchemaPtr graph_set_summary_schema();
relational::SchemaPtr graph_delete_summary_schema();
relational::SchemaPtr graph_remove_summary_schema();

// Fields and behaviour shared by the write nodes: one input, the project directory and mode,
// every output column protected from predicate push-down.
class GraphWriteNode : public relational::UserDefinedLogicalNode {
 public:
  // The arguments are taken by value and moved into the fields, so a caller that still needs its
  // plan or path passes a copy.
  GraphWriteNode(relational::LogicalPlan input_plan, std::filesystem::path dir_path,
                 ir::OntologyMode write_mode, relational::SchemaPtr schema)
      : input(std::move(input_plan)), dir(std::move(dir_path)), mode(write_mode),
        schema_(std::move(schema)) {}

  relational::LogicalPlan input;
  std::filesystem::path dir;
  ir::OntologyMode mode;
  // Handed out by schema() as it stands and not derived again from the input. A create node that
  // emits rows therefore needs a schema that fits the input it is given.
  relational::SchemaPtr schema_;

  std::vector<relational::LogicalPlan> inputs() const override { return {input}; }
  relational::SchemaPtr schema() const override { return schema_; }
  // A filter above a write must stay above it: moved below, it would cut down the rows that cause
  // writes and not just the rows that are shown.
  std::vector<relational::Column> prevent_predicate_push_down_columns() const override;

 protected:
  // The base's share of comparison and hashing, for derived nodes to combine with their own
  // fields. Nodes that compare equal must hash equal, so nothing may enter a hash that equality
  // ignores.
  bool same_base(const GraphWriteNode& other) const;
  size_t base_hash() const;
  // Treat the vector as used up after the call, since the non-const reference allows a plan to be
  // moved out of it.
  relational::LogicalPlan input_or_current(std::vector<relational::LogicalPlan>& inputs) const;
};

// Creates the nodes and relationships of a pattern. It has two output forms, the summary and the
// extended input rows; make() builds the first, and the constructor serves either.
class GraphCreateNode final : public GraphWriteNode {
 public:
  // The summary form.
  static std::shared_ptr<const GraphCreateNode> make(relational::LogicalPlan input,
                                                     std::vector<ResolvedNodeSpec> nodes,
                                                     std::vector<ResolvedEdgeSpec> edges,
                                                     std::filesystem::path dir,
                                                     ir::OntologyMode mode);
  // The schema and the emit flag have to describe the same form: the summary schema goes with
  // false, the extended input columns go with true. The caller keeps them in step.
  GraphCreateNode(relational::LogicalPlan input_plan, std::vector<ResolvedNodeSpec> node_specs,
                  std::vector<ResolvedEdgeSpec> edge_specs, std::filesystem::path dir_path,
                  ir::OntologyMode write_mode, relational::SchemaPtr schema, bool emit)
      : GraphWriteNode(std::move(input_plan), std::move(dir_path), write_mode, std::move(schema)),
        nodes(std::move(node_specs)), edges(std::move(edge_specs)), emit_rows(emit) {}

  // References to bound nodes stand here as well, marked by is_reference, so the size is not the
  // number of nodes created.
  std::vector<ResolvedNodeSpec> nodes;
  // An edge names its ends by variable, not by position in the node list.
  std::vector<ResolvedEdgeSpec> edges;
  // Outputs the input rows extended with the created nodes instead of the summary.
  bool emit_rows = false;

  std::string name() const override { return "GraphCreate"; }
  // The order is part of the contract: a rewrite hands the expressions back as one flat list,
  // which has to be dealt out to the same properties again.
  std::vector<relational::Expr> expressions() const override;
  std::string explain_line() const override;
  relational::RelResult<std::shared_ptr<const relational::UserDefinedLogicalNode>>
  with_exprs_and_inputs(std::vector<relational::Expr> exprs,
                        std::vector<relational::LogicalPlan> inputs) const override;
  bool equals(const relational::UserDefinedLogicalNode& other) const override;
  size_t hash_value() const override;
};

// Writes property values to bound variables. Its schema is the set summary in each case, so unlike
// the create node it has no form that passes rows on.
class GraphSetNode final : public GraphWriteNode {
 public:
  GraphSetNode(relational::LogicalPlan input_plan, std::vector<SetTarget> set_targets,
               TypeIdToEntityName type_names, std::filesystem::path dir_path,
               ir::OntologyMode write_mode)
      : GraphWriteNode(std::move(input_plan), std::move(dir_path), write_mode,
                       graph_set_summary_schema()),
        targets(std::move(set_targets)), type_id_to_entity_name(std::move(type_names)) {}

  std::vector<SetTarget> targets;
  // An unordered map has no fixed iteration order, and two equal maps may list their entries
  // differently, so a hash or a printed line made from it must not depend on that order.
  TypeIdToEntityName type_id_to_entity_name;

  std::string name() const override { return "GraphSet"; }
  std::vector<relational::Expr> expressions() const override;
  std::string explain_line() const override;
  relational::RelResult<std::shared_ptr<const relational::UserDefinedLogicalNode>>
  with_exprs_and_inputs(std::vector<relational::Expr> exprs,
                        std::vector<relational::LogicalPlan> inputs) const override;
  bool equals(const relational::UserDefinedLogicalNode& other) const override;
  size_t hash_value() const override;
};

class GraphDeleteNode final : public GraphWriteNode {
 public:
  // The expression targets can be left out when each target is a plain variable.
  GraphDeleteNode(relational::LogicalPlan input_plan, std::vector<DeleteTarget> delete_targets,
                  bool detach_flag, std::filesystem::path dir_path, ir::OntologyMode write_mode,
                  std::vector<relational::Expr> value_targets = {})
      : GraphWriteNode(std::move(input_plan), std::move(dir_path), write_mode,
                       graph_delete_summary_schema()),
        targets(std::move(delete_targets)), target_exprs(std::move(value_targets)),
        detach(detach_flag) {}

  std::vector<DeleteTarget> targets;
  // Targets given as expressions: each row's value names nodes, relationships or paths.
  std::vector<relational::Expr> target_exprs;
  // The DETACH of DETACH DELETE, under which a node's relationships are deleted along with it.
  bool detach = false;

  std::string name() const override { return "GraphDelete"; }
  // Covers the expression targets alone; plain variable targets do not appear in this list, so a
  // rewrite must not expect one entry for each deleted variable.
  std::vector<relational::Expr> expressions() const override { return target_exprs; }
  std::string explain_line() const override;
  relational::RelResult<std::shared_ptr<const relational::UserDefinedLogicalNode>>
  with_exprs_and_inputs(std::vector<relational::Expr> exprs,
                        std::vector<relational::LogicalPlan> inputs) const override;
  bool equals(const relational::UserDefinedLogicalNode& other) const override;
  size_t hash_value() const override;
};

class GraphRemoveNode final : public GraphWriteNode {
 public:
  GraphRemoveNode(relational::LogicalPlan input_plan, std::vector<RemoveTarget> remove_targets,
                  TypeIdToEntityName type_names, std::filesystem::path dir_path,
                  ir::OntologyMode write_mode)
      : GraphWriteNode(std::move(input_plan), std::move(dir_path), write_mode,
                       graph_remove_summary_schema()),
        targets(std::move(remove_targets)), type_id_to_entity_name(std::move(type_names)) {}

  std::vector<RemoveTarget> targets;
  TypeIdToEntityName type_id_to_entity_name;

  std::string name() const override { return "GraphRemove"; }
  // A property is removed by its name, with no value to compute, so a rewrite has only the input
  // to replace.
  std::vector<relational::Expr> expressions() const override { return {}; }
  std::string explain_line() const override;
  relational::RelResult<std::shared_ptr<const relational::UserDefinedLogicalNode>>
  with_exprs_and_inputs(std::vector<relational::Expr> exprs,
                        std::vector<relational::LogicalPlan> inputs) const override;
  bool equals(const relational::UserDefinedLogicalNode& other) const override;
  size_t hash_value() const override;
};

}  // namespace kw::plan
