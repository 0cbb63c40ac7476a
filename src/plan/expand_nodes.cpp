/*
 * Gives the two expansion nodes of the logical plan, one for a single hop and one for a range of
 * hops, the hooks an optimizer needs: taking over filters, naming the input columns they read,
 * dropping unused outputs, and comparing and hashing. The hooks that change a node work on a copy
 * and leave the original untouched. Both nodes put the input's columns first in their schema and
 * the added edge and destination columns after them, and the index arithmetic relies on that. When
 * the input or the outputs change, the schema is built again from the fields that remain.
 */
#include "plan/expand_nodes.h"

#include <arrow/api.h>

#include <algorithm>
#include <set>

#include "plan/graph_node_util.h"
#include "relational/functions/function.h"
#include "plan/read_node_schemas.h"

namespace kw::plan {

using relational::LogicalPlan;
using relational::RelResult;
using relational::UserDefinedLogicalNode;

namespace {

// Moves the first replacement input out of the vector, or copies the present input when none was
// given, so a caller can rebuild a node without naming its input again.
LogicalPlan first_or(std::vector<LogicalPlan>& inputs, const LogicalPlan& current) {
  return inputs.empty() ? current : std::move(inputs.front());
}

// Each input row expands on its own, so a filter over the input's columns alone commutes with an
// expansion: only the columns the expansion adds hold a filter above it.
std::vector<relational::Column> columns_added_to(const LogicalPlan& input,
                                                 const relational::PlanSchema& output) {
  const auto in = input.schema();
  std::vector<relational::Column> added;
  for (auto& column : all_columns(output)) {
    if (!in->has_column(column)) added.push_back(std::move(column));
  }
  return added;
}

}  // namespace

namespace {

// Whether `column` is one of the columns the node adds to its input.
bool adds_column(const LogicalPlan& input, const relational::PlanSchema& output,
                 const relational::Column& column) {
  return output.maybe_index_of_column(column).has_value() &&
         !input.schema()->maybe_index_of_column(column).has_value();
}

}  // namespace

std::string ExpandNode::explain_line() const {
  return "Expand: rel=" + rel_type_name + ", dir=" + std::string(direction_arrow(direction)) +
         ", edge=var_" + std::to_string(edge_var.value);
}

// Moves the filters this node can test while expanding into a copy of it and returns that copy
// with the conjuncts left over. Two shapes are taken: a label test on the destination node and a
// test that this edge differs from an earlier relationship. The result is nullopt when nothing was
// taken, so the caller can tell that the plan is unchanged.
RelResult<std::optional<std::pair<std::shared_ptr<const UserDefinedLogicalNode>,
                                  std::vector<relational::Expr>>>>
ExpandNode::absorb_conjuncts(const std::vector<relational::Expr>& conjuncts) const {
  const auto dst_alias = var_alias(dst_var);
  const auto edge_alias = var_alias(edge_var);
  const auto& in = *input.schema();
  auto node = std::make_shared<ExpandNode>(*this);
  std::vector<relational::Expr> remaining;
  bool taken = false;
  for (const auto& c : conjuncts) {
    const auto* call = c.as<relational::ScalarFunctionExpr>();
    if (call != nullptr && call->func != nullptr && call->args.size() == 2) {
      const auto* first = call->args[0].as<relational::Column>();
      const auto* second = call->args[1].as<relational::Column>();
      // Matches array_has(destination.type_ids, label). If the input already supplies that column,
      // the destination was bound before this node, and the conjunct stays a filter.
      if (call->func->name() == "array_has" && first != nullptr && first->relation == dst_alias &&
          first->name == "type_ids" && adds_column(input, *schema_, *first)) {
        const auto* label = call->args[1].as<relational::Literal>();
        // A null label or one of another type than UINT32 falls through to the remaining
        // conjuncts, which also guards the cast below.
        if (label != nullptr && label->value != nullptr && label->value->is_valid &&
            label->value->type->id() == arrow::Type::UINT32) {
          // Labels add up: each conjunct taken appends one to those the node already had, and all
          // of them came from filters joined by AND.
          node->dst_labels.push_back(static_cast<const arrow::UInt32Scalar&>(*label->value).value);
          taken = true;
          continue;
        }
      }
      if (call->func->name() == "cypher_relationship_disjoint" && first != nullptr &&
          second != nullptr) {
        const relational::Column own{edge_alias, "edge_uuid"};
        // The node's own edge may stand on either side of the call. With neither side its own,
        // other is null and the conjunct remains. With both sides its own, other is the edge
        // itself, which the input lacks if this node adds it, so the conjunct remains as well.
        const relational::Column* other = *first == own ? second : *second == own ? first : nullptr;
        const auto at = other != nullptr ? in.maybe_index_of_column(*other) : std::nullopt;
        const auto& type = at ? in.field(*at)->type() : nullptr;
        // The test of at must come first, since type is null without it. Only a 16-byte identity
        // column of the input qualifies.
        if (at && adds_column(input, *schema_, own) && type->id() == arrow::Type::FIXED_SIZE_BINARY &&
            static_cast<const arrow::FixedSizeBinaryType&>(*type).byte_width() == 16) {
          // The other relationship's dense id, where its rows carry it, is compared instead of
          // its identity: eight bytes in the row against the id the adjacency lists, with no
          // look-up of the listed relationship's row.
          const relational::Column id{other->relation, "edge_id"};
          const auto id_at = in.maybe_index_of_column(id);
          const bool by_id = id_at && in.field(*id_at)->type()->id() == arrow::Type::UINT64;
          node->distinct_from.push_back(by_id ? id : *other);
          taken = true;
          continue;
        }
      }
    }
    // Reached by each conjunct not taken above; dropping one here would lose a filter and let
    // extra rows through.
    remaining.push_back(c);
  }
  if (!taken) return std::nullopt;
  return std::make_pair(std::shared_ptr<const UserDefinedLogicalNode>(std::move(node)),
                        std::move(remaining));
}

// Rebuilds the node over a new input. The expressions passed in are ignored; the edge and
// destination fields are read from the present schema and laid out again behind the new input's
// columns.
RelResult<std::shared_ptr<const UserDefinedLogicalNode>> ExpandNode::with_exprs_and_inputs(
    std::vector<relational::Expr>, std::vector<LogicalPlan> inputs) const {
  auto edge = fields_qualified_by(*schema_, var_alias(edge_var));
  auto dst = fields_qualified_by(*schema_, var_alias(dst_var));
  const size_t m = edge.size();
  // Properties are the last edge_prop_count of the edge fields. With five edge fields and a count
  // of two, the first three are edge columns and the last two properties. The minimum keeps m -
  // props from wrapping below zero.
  const size_t props = std::min(m, edge_prop_count);
  FieldList edge_part(edge.begin(), edge.begin() + static_cast<std::ptrdiff_t>(m - props));
  FieldList prop_part(edge.begin() + static_cast<std::ptrdiff_t>(m - props), edge.end());
  auto node = std::make_shared<ExpandNode>(*this);
  // Must be set before the schema is built, which reads the input from the node.
  node->input = first_or(inputs, input);
  node->edge_prop_count = props;
  KW_ASSIGN_OR_RETURN(node->schema_, expand_node_schema(node->input, dst_var, edge_var,
                                                        std::move(edge_part), std::move(prop_part),
                                                        std::move(dst)));
  return std::shared_ptr<const UserDefinedLogicalNode>(std::move(node));
}

std::vector<relational::Column> ExpandNode::prevent_predicate_push_down_columns() const {
  return columns_added_to(input, *schema_);
}

// Names the input columns needed to produce the given outputs, as one index list for the single
// input. It returns nullopt if a column the expansion itself reads cannot be found.
std::optional<std::vector<std::vector<size_t>>> ExpandNode::necessary_children_exprs(
    const std::vector<size_t>& output_columns) const {
  const auto& in = *input.schema();
  const auto source = in.index_of(var_alias(src_var), "node_id");
  if (!source) return std::nullopt;
  // The source node's id is needed even when no output asks for it, as the expansion starts from
  // it.
  std::set<size_t> used = {*source};
  for (const size_t i : output_columns) {
    // Input columns keep their index in the output, so a smaller index passes straight through and
    // a larger one is added here and asks nothing of the input. With four input columns, node_id
    // at 0 and outputs 1 and 5, the result is 0 and 1.
    if (i < in.size()) used.insert(i);
  }
  // Columns compared for distinctness are read during expansion, so they must survive even if
  // nothing above uses them.
  for (const auto& column : distinct_from) {
    const auto at = in.maybe_index_of_column(column);
    if (!at) return std::nullopt;
    used.insert(*at);
  }
  return std::vector<std::vector<size_t>>{{used.begin(), used.end()}};
}

// Rebuilds the node with just the added columns that are in use. The input columns are not
// filtered here; they follow from the input handed in.
RelResult<std::shared_ptr<const UserDefinedLogicalNode>> ExpandNode::with_used_outputs(
    const std::vector<size_t>& output_columns, std::vector<LogicalPlan> inputs) const {
  const std::set<size_t> used(output_columns.begin(), output_columns.end());
  const auto& schema = *schema_;
  const size_t in_size = input.schema()->size();
  const auto edge_alias = var_alias(edge_var);
  const auto dst_alias = var_alias(dst_var);
  // The edge fields are counted first because properties are recognised only by being the last
  // ones among them.
  size_t edge_total = 0;
  for (size_t i = in_size; i < schema.size(); ++i) {
    if (schema.at(i).qualifier == edge_alias) ++edge_total;
  }
  const size_t props = std::min(edge_total, edge_prop_count);
  FieldList edge_part;
  FieldList prop_part;
  FieldList dst_part;
  size_t edge_seen = 0;
  for (size_t i = in_size; i < schema.size(); ++i) {
    const auto& q = schema.at(i).qualifier;
    const bool is_edge = q == edge_alias;
    // Counts each edge field, used or not, and so must run before unused columns are skipped. With
    // five edge fields and two properties, positions 0 to 2 are edge columns and 3 and 4
    // properties, whichever of them are kept.
    const bool is_prop = is_edge && edge_seen++ >= edge_total - props;
    if (!used.contains(i)) continue;
    if (is_prop) {
      prop_part.push_back(schema.field(i));
    } else if (is_edge) {
      edge_part.push_back(schema.field(i));
    } else if (q == dst_alias) {
      dst_part.push_back(schema.field(i));
    }
  }
  auto node = std::make_shared<ExpandNode>(*this);
  node->input = first_or(inputs, input);
  // The count must match the properties kept, or the next rebuild would split the edge fields in
  // the wrong place.
  node->edge_prop_count = prop_part.size();
  KW_ASSIGN_OR_RETURN(node->schema_, expand_node_schema(node->input, dst_var, edge_var,
                                                        std::move(edge_part), std::move(prop_part),
                                                        std::move(dst_part)));
  return std::shared_ptr<const UserDefinedLogicalNode>(std::move(node));
}

// A node of another type makes the cast yield null, and the test of o then ends the comparison
// before any field is read.
bool ExpandNode::equals(const UserDefinedLogicalNode& other) const {
  const auto* o = dynamic_cast<const ExpandNode*>(&other);
  return o && input == o->input && rel_type_name == o->rel_type_name &&
         src_var == o->src_var && dst_var == o->dst_var && edge_var == o->edge_var &&
         direction == o->direction && rel_ty == o->rel_ty && same_path(dir, o->dir) &&
         mode == o->mode && edge_prop_count == o->edge_prop_count &&
         dst_labels == o->dst_labels && distinct_from == o->distinct_from &&
         same_schema(schema_, o->schema_);
}

// Mixes in the fields that equals compares, so equal nodes hash alike. A field added to equals may
// be added here, but one that equals ignores must not be.
size_t ExpandNode::hash_value() const {
  size_t seed = 0;
  hash_mix(seed, input.hash());
  hash_add(seed, rel_type_name);
  hash_add(seed, src_var.value);
  hash_add(seed, dst_var.value);
  hash_add(seed, edge_var.value);
  hash_mix(seed, static_cast<size_t>(direction));
  hash_add_optional(seed, rel_ty);
  hash_mix(seed, path_hash(dir));
  hash_mix(seed, static_cast<size_t>(mode));
  hash_mix(seed, edge_prop_count);
  for (const uint32_t label : dst_labels) hash_mix(seed, label);
  for (const auto& column : distinct_from) hash_add(seed, column.flat_name());
  hash_mix(seed, schema_hash(schema_));
  return seed;
}

std::string VarLenExpandNode::explain_line() const {
  // Without an upper bound the range prints as "2..*", with one as "1..3".
  const std::string upper = max_hops ? std::to_string(*max_hops) : std::string("*");
  return "VarLenExpand: rel=" + rel_type_name + ", hops=" + std::to_string(min_hops) + ".." +
         upper + ", dir=" + std::string(direction_arrow(direction)) +
         ", edge=var_" + std::to_string(edge_var.value);
}

RelResult<std::shared_ptr<const UserDefinedLogicalNode>> VarLenExpandNode::with_exprs_and_inputs(
    std::vector<relational::Expr>, std::vector<LogicalPlan> inputs) const {
  auto dst = fields_qualified_by(*schema_, var_alias(dst_var));
  auto edges = fields_qualified_by(*schema_, var_alias(edge_var));
  // The default list field stands in when the schema has no edge field; the next line then clears
  // the field for a node that does not emit relationships, so the order of the two matters.
  auto edge_field = edges.empty() ? var_len_edge_list_field({}) : edges.front();
  if (!emits_rels) edge_field = nullptr;
  auto node = std::make_shared<VarLenExpandNode>(*this);
  node->input = first_or(inputs, input);
  KW_ASSIGN_OR_RETURN(node->schema_, var_len_expand_node_schema(node->input, dst_var, edge_var,
                                                                std::move(dst),
                                                                std::move(edge_field)));
  return std::shared_ptr<const UserDefinedLogicalNode>(std::move(node));
}

std::vector<relational::Column> VarLenExpandNode::prevent_predicate_push_down_columns() const {
  return columns_added_to(input, *schema_);
}

// Works as for the single hop, except that this node has no columns to compare for distinctness,
// so the source id and the passed-through columns suffice.
std::optional<std::vector<std::vector<size_t>>> VarLenExpandNode::necessary_children_exprs(
    const std::vector<size_t>& output_columns) const {
  const auto& in = *input.schema();
  const auto source = in.index_of(var_alias(src_var), "node_id");
  if (!source) return std::nullopt;
  std::set<size_t> used = {*source};
  for (const size_t i : output_columns) {
    if (i < in.size()) used.insert(i);
  }
  return std::vector<std::vector<size_t>>{{used.begin(), used.end()}};
}

RelResult<std::shared_ptr<const UserDefinedLogicalNode>> VarLenExpandNode::with_used_outputs(
    const std::vector<size_t>& output_columns, std::vector<LogicalPlan> inputs) const {
  const std::set<size_t> used(output_columns.begin(), output_columns.end());
  const auto& schema = *schema_;
  const size_t in_size = input.schema()->size();
  const auto dst_alias = var_alias(dst_var);
  const auto edge_alias = var_alias(edge_var);
  FieldList dst_part;
  // Stays null if the relationship list is not among the used outputs.
  std::shared_ptr<arrow::Field> rels;
  for (size_t i = in_size; i < schema.size(); ++i) {
    if (!used.contains(i)) continue;
    const auto& q = schema.at(i).qualifier;
    if (q == edge_alias) {
      rels = schema.field(i);
    } else if (q == dst_alias) {
      dst_part.push_back(schema.field(i));
    }
  }
  auto node = std::make_shared<VarLenExpandNode>(*this);
  node->input = first_or(inputs, input);
  // Records that the list was dropped. Without this, a later rebuild through with_exprs_and_inputs
  // would add the default list field back to the schema.
  node->emits_rels = rels != nullptr;
  KW_ASSIGN_OR_RETURN(node->schema_, var_len_expand_node_schema(node->input, dst_var, edge_var,
                                                                std::move(dst_part),
                                                                std::move(rels)));
  return std::shared_ptr<const UserDefinedLogicalNode>(std::move(node));
}

bool VarLenExpandNode::equals(const UserDefinedLogicalNode& other) const {
  const auto* o = dynamic_cast<const VarLenExpandNode*>(&other);
  return o && input == o->input && rel_type_name == o->rel_type_name &&
         min_hops == o->min_hops && max_hops == o->max_hops && src_var == o->src_var &&
         dst_var == o->dst_var && edge_var == o->edge_var && direction == o->direction &&
         rel_ty == o->rel_ty && same_path(dir, o->dir) && mode == o->mode &&
         emits_rels == o->emits_rels && same_schema(schema_, o->schema_);
}

size_t VarLenExpandNode::hash_value() const {
  size_t seed = 0;
  hash_mix(seed, input.hash());
  hash_add(seed, rel_type_name);
  hash_mix(seed, min_hops);
  hash_add_optional(seed, max_hops);
  hash_add(seed, src_var.value);
  hash_add(seed, dst_var.value);
  hash_add(seed, edge_var.value);
  hash_mix(seed, static_cast<size_t>(direction));
  hash_add_optional(seed, rel_ty);
  hash_mix(seed, path_hash(dir));
  hash_mix(seed, static_cast<size_t>(mode));
  // emits_rels is compared by equals but not mixed in here; nodes that are equal still hash alike,
  // which is all a hash has to guarantee.
  hash_mix(seed, schema_hash(schema_));
  return seed;
}

}  // namespace kw::plan
