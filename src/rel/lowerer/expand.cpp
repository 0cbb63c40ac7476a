/*
 * Lowers the relationship steps of a graph pattern into logical plans. `lower_expand` picks the
 * route: a variable-length walk, a single-hop plan node that reads the project directory, or
 * joins, where an undirected step is joined once per direction and the two results are united.
 * Each route extends the plan built so far and records the aliases of the edge and the new end in
 * `bindings`, which later steps read. On the two plan-node routes an end that was already bound is
 * produced again under a temporary variable, matched with the earlier node and dropped.
 * `lower_relationship_unique` then filters on the edge being disjoint from prior ones.
 */
#include <arrow/api.h>

#include <algorithm>
#include <map>
#include <set>

#include "plan/edge_property_names.h"
#include "plan/expand_nodes.h"
#include "plan/ontology_infer_node.h"
#include "plan/read_node_schemas.h"
#include "rel/expr/lower_expr.h"
#include "rel/lowerer/lowering_steps.h"
#include "rel/values/mixed_values.h"
#include "storage/catalog/table_sources.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/table_schemas.h"

namespace kw::rel {

using relational::Expr;
using relational::LogicalPlanBuilder;

namespace {

// Gives a second variable id for a node that is already bound, so that its fresh copy gets an
// alias of its own. Flipping the bits never returns the input, and two different ids never share a
// result; 0 becomes the value with every bit set. This holds apart from real variables as long as
// no two of them are each other's complement.
ir::VarId complement(ir::VarId v) { return ir::VarId{~v.value}; }

// An unreadable edge property directory fails the statement: reading it as empty would drop
// every relationship property without a word.
LowerResult<std::vector<std::string>> edge_property_table_names(
    const Lowerer& lowerer, const std::optional<std::string>& rel_name) {
  // A named type yields its one name without touching the directory, so whether that table has
  // been written is not checked here.
  if (rel_name) return std::vector<std::string>{*rel_name};
  auto names = storage::list_edge_property_tables(lowerer.project_dir->dir);
  if (!names) return std::unexpected(LowerError::carried(names.error()));
  // The caller lets the first table that holds a property fix its column position, so the names
  // need a stable order that does not hang on how the directory was listed.
  std::sort(names->begin(), names->end(),
            [](const std::string& a, const std::string& b) { return a < b; });
  return std::move(*names);
}

// Property fields of the edge property tables, first occurrence of a name winning. With
// `keep_shadowed`, a property named like a skipped topology column is kept under its own column.
LowerResult<plan::FieldList> edge_property_fields(const Lowerer& lowerer,
                                                  const std::optional<std::string>& rel_name,
                                                  const std::set<std::string>& skipped,
                                                  bool keep_shadowed) {
  plan::FieldList out;
  std::map<std::string, std::vector<std::shared_ptr<arrow::DataType>>> kinds;
  KW_ASSIGN_OR_RETURN(auto table_names, edge_property_table_names(lowerer, rel_name));
  for (const auto& name : table_names) {
    auto table = storage::EdgePropertyTable::open(lowerer.project_dir->dir, name);
    for (const auto& f : table->schema()->fields()) {
      auto field = f;
      if (skipped.contains(f->name())) {
        // Two conditions must hold for a skipped name to survive: the caller asked for shadowed
        // properties, and the name is a topology column. A skipped name of another sort is dropped
        // in either case.
        if (!keep_shadowed || !plan::is_topology_edge_field(f->name())) continue;
        field = f->WithName(plan::edge_property_column(f->name()));
      }
      // Kinds are gathered under the output name, after the renaming above, so a shadowed property
      // is merged only with others that land in the same column. The first table to bring a name
      // places the field in `out`; later tables add just their type.
      auto& seen = kinds[field->name()];
      seen.push_back(field->type());
      if (seen.size() == 1) out.push_back(std::move(field));
    }
  }
  // Types of relationships that hold a property with different kinds share one column of mixed
  // kinds; a relationship without the property reads null there.
  for (auto& field : out) {
    const auto& seen = kinds[field->name()];
    // A property found in a single table keeps its field as declared, nullability included.
    if (seen.size() < 2) continue;
    const auto shape = mixed_shape(seen);
    // The field is replaced only when the shared type differs from the first one seen. With
    // `since` an integer in one table and a string in the next, `out` still has one `since`, now
    // nullable and of the type `mixed_shape` gives for the two.
    if (!shape.type->Equals(*field->type())) field = arrow::field(field->name(), shape.type, true);
  }
  return out;
}

// Both a missing type and a type id without a known name give "*". `lower_expand` sends a typed
// step to `expand_node` only when its name is known, so on that route "*" stands for an untyped
// step alone.
std::string rel_name_or_star(const Lowerer& lowerer, std::optional<ir::TypeId> rel_ty) {
  if (!rel_ty) return "*";
  auto it = lowerer.relation_type_names.find(rel_ty->value);
  return it == lowerer.relation_type_names.end() ? std::string("*") : it->second;
}

// The destination was bound before the step: keep the rows whose new end is that node and drop
// the node's second copy.
PlanResult join_bound_destination(LogicalPlan plan, ir::VarId m, const std::string& alias) {
  // `m` is the temporary id of the new end, not the variable of the pattern; `alias` is the name
  // the earlier node is bound to.
  const std::string tmp = var_alias(m);
  KW_ASSIGN_OR_RETURN(LogicalPlan filtered,
                      built(LogicalPlanBuilder(std::move(plan))
                                .filter(relational::eq(qcol(tmp, "node_uuid"),
                                                       qcol(alias, "node_uuid")))));
  const auto& schema = *filtered.schema();
  // The projection is built from the filtered plan's own schema and leaves out just the columns
  // qualified by the temporary alias. Columns without a qualifier stay, as do those of the edge.
  // `schema` refers into `filtered`, so the list has to be complete before that plan is moved.
  std::vector<Expr> keep;
  for (size_t i = 0; i < schema.size(); ++i) {
    const auto& q = schema.at(i).qualifier;
    if (q && *q == tmp) continue;
    keep.push_back(relational::col(schema.column(i)));
  }
  return built(LogicalPlanBuilder(std::move(filtered)).project(std::move(keep)));
}

plan::FieldList schema_fields(const std::shared_ptr<arrow::Schema>& schema) {
  return schema->fields();
}

// Builds the single-hop plan node. `lower_expand` has already made sure that a project directory
// is set, that the edge is not bound yet and that a given type has a name; this method relies on
// all three.
PlanResult expand_node(const Lowerer& lowerer, const ir::GraphOp::Expand& op, LogicalPlan plan,
                       VarNames& bindings) {
  // The earlier alias is taken before `bindings` is written, since it decides both the id the node
  // produces and whether a matching filter follows.
  std::optional<std::string> bound_dst;
  if (auto it = bindings.find(op.dst); it != bindings.end()) bound_dst = it->second;
  const ir::VarId node_dst = bound_dst ? complement(op.dst) : op.dst;
  const auto& target = *lowerer.project_dir;
  // The typed edge layout is used only for a step with a type outside exploratory mode. An untyped
  // step, or a typed one in exploratory mode, takes the union layout, and the list of shadowed
  // names below follows that choice.
  const bool typed_table = op.rel_ty && target.mode != ir::OntologyMode::kExploratory;
  auto edge_fields = schema_fields(typed_table ? storage::topology_edge_schema()
                                               : storage::topology_union_edge_schema());
  std::set<std::string> skipped = {"edge_uuid"};
  for (const auto& f : edge_fields) skipped.insert(f->name());
  std::optional<std::string> rel_name;
  if (op.rel_ty) rel_name = rel_name_or_star(lowerer, op.rel_ty);
  // Shadowed properties are kept here because edge columns and properties sit side by side in one
  // row: a property named like a topology column needs a column name of its own.
  KW_ASSIGN_OR_RETURN(auto props, edge_property_fields(lowerer, rel_name, skipped, true));

  auto node = std::make_shared<plan::ExpandNode>(plan);
  node->rel_type_name = rel_name_or_star(lowerer, op.rel_ty);
  node->src_var = op.src;
  node->dst_var = node_dst;
  node->edge_var = op.edge;
  node->direction = op.dir;
  if (op.rel_ty) node->rel_ty = op.rel_ty->value;
  node->dir = target.dir;
  node->mode = target.mode;
  // The count is taken before `props` is moved into the schema call below.
  node->edge_prop_count = props.size();
  KW_ASSIGN_OR_RETURN(node->schema_,
                      engine(plan::expand_node_schema(
                          plan, node_dst, op.edge, std::move(edge_fields), std::move(props),
                          schema_fields(storage::topology_node_schema()))));
  KW_ASSIGN_OR_RETURN(LogicalPlan out, built(LogicalPlanBuilder::extension(std::move(node))));
  bindings[op.edge] = var_alias(op.edge);
  if (!bound_dst) {
    bindings[op.dst] = var_alias(op.dst);
    return out;
  }
  // `bindings[op.dst]` is left as it was: after the filter the pattern variable still means the
  // earlier node, and the temporary copy has no columns left.
  return join_bound_destination(std::move(out), node_dst, *bound_dst);
}

// Renames the columns by position, so three columns become `__u0`, `__u1` and `__u2` with no
// regard to their former names or qualifiers. Both branches of the undirected expand pass through
// here, which gives the union the same names on each side.
PlanResult project_positionally(LogicalPlan plan) {
  const auto& schema = *plan.schema();
  std::vector<Expr> exprs;
  for (size_t i = 0; i < schema.size(); ++i) {
    exprs.push_back(relational::col(schema.column(i)).alias("__u" + std::to_string(i)));
  }
  return built(LogicalPlanBuilder(std::move(plan)).project(std::move(exprs)));
}

PlanResult expand_undirected_by_joins(const Lowerer& lowerer, const ir::GraphOp::Expand& op,
                                      const std::string& src_alias, LogicalPlan plan,
                                      VarNames& bindings) {
  // Each direction gets its own copy of the bindings. With a shared map the incoming branch would
  // find the edge and the new end already bound by the outgoing one.
  VarNames out_bindings = bindings;
  VarNames in_bindings = bindings;
  KW_ASSIGN_OR_RETURN(LogicalPlan a, expand_by_joins(lowerer, op.edge, op.dst, op.rel_ty, src_alias,
                                                     true, plan, out_bindings));
  KW_ASSIGN_OR_RETURN(LogicalPlan b, expand_by_joins(lowerer, op.edge, op.dst, op.rel_ty, src_alias,
                                                     false, std::move(plan), in_bindings));
  // Only the two variables of this step are carried back, with the aliases of the outgoing branch,
  // because the final projection restores that branch's column names.
  for (ir::VarId v : {op.edge, op.dst}) {
    if (auto it = out_bindings.find(v); it != out_bindings.end()) bindings[v] = it->second;
  }
  const std::string e = var_alias(op.edge);
  // A self-loop is found by both directions; the incoming branch leaves it to the outgoing one.
  KW_ASSIGN_OR_RETURN(
      b, built(LogicalPlanBuilder(std::move(b))
                   .filter(relational::binary(qcol(e, "src_id"), relational::Operator::kNotEq,
                                              qcol(e, "dst_id")))));
  // The outgoing schema is held on to before `a` is moved, as the positional names erase the
  // qualifiers that the last projection puts back. Columns pair up by index, so both branches must
  // yield the same columns in the same order.
  const auto a_schema = a.schema();
  KW_ASSIGN_OR_RETURN(LogicalPlan pa, project_positionally(std::move(a)));
  KW_ASSIGN_OR_RETURN(LogicalPlan pb, project_positionally(std::move(b)));
  std::vector<Expr> named;
  for (size_t i = 0; i < a_schema->size(); ++i) {
    named.push_back(bare_col("__u" + std::to_string(i))
                        .alias_qualified(a_schema->at(i).qualifier, a_schema->field_name(i)));
  }
  // The union keeps duplicates. For edges 1->2 and 3->3, node 1 finds the first edge by the
  // outgoing branch and node 2 by the incoming one, while the loop at 3 comes from the outgoing
  // branch alone thanks to the filter above.
  return built(
      LogicalPlanBuilder(std::move(pa)).union_all(std::move(pb)).project(std::move(named)));
}

PlanResult var_len_expand(const Lowerer& lowerer, const ir::GraphOp::Expand& op, LogicalPlan plan,
                          VarNames& bindings) {
  std::optional<std::string> prior_edge;
  std::optional<std::string> bound_dst;
  // Both lookups come before `bindings` changes: the edge entry is overwritten below, and its old
  // alias is still needed for the comparison with the walked list.
  if (auto it = bindings.find(op.edge); it != bindings.end()) prior_edge = it->second;
  if (auto it = bindings.find(op.dst); it != bindings.end()) bound_dst = it->second;
  std::string rel_name = "*";
  std::vector<std::pair<std::string, std::string>> rules;
  if (op.rel_ty) {
    auto it = lowerer.relation_type_names.find(op.rel_ty->value);
    // An unknown type is an error rather than "*", which would turn a typed walk into an untyped
    // one. A known type without inference rules is fine and leaves `rules` empty.
    if (it == lowerer.relation_type_names.end()) {
      return lower_fail(LowerError::unsupported(
          "VarLenExpand: TypeId(" + std::to_string(op.rel_ty->value) +
          ") has no known relation name; ontology may be incomplete or stale"));
    }
    rel_name = it->second;
    auto r = lowerer.inference_rules.find(op.rel_ty->value);
    if (r != lowerer.inference_rules.end()) rules = r->second;
  }
  // This has to precede `edge_property_fields`, which reads the directory without checking that it
  // is set.
  if (!lowerer.project_dir) {
    return lower_fail(LowerError::unsupported(
        "variable-length expand requires a project directory; lower via new_for_writes or "
        "new_with_dir"));
  }
  const std::set<std::string> reserved = {"edge_uuid", "src_uuid", "dst_uuid", "rel_type"};
  std::optional<std::string> table;
  if (op.rel_ty) table = rel_name;
  // Unlike in `expand_node`, a property with a reserved name is dropped rather than renamed: the
  // remaining ones become part of the single list field that describes the walked relationships.
  KW_ASSIGN_OR_RETURN(auto props, edge_property_fields(lowerer, table, reserved, false));
  const ir::VarId node_dst = bound_dst ? complement(op.dst) : op.dst;
  const auto& target = *lowerer.project_dir;

  auto node = std::make_shared<plan::VarLenExpandNode>(plan);
  node->rel_type_name = rel_name;
  node->min_hops = op.min_hops;
  node->max_hops = op.max_hops;
  node->src_var = op.src;
  node->dst_var = node_dst;
  node->edge_var = op.edge;
  node->direction = op.dir;
  if (op.rel_ty) node->rel_ty = op.rel_ty->value;
  node->dir = target.dir;
  node->mode = target.mode;
  KW_ASSIGN_OR_RETURN(node->schema_, engine(plan::var_len_expand_node_schema(
                                         plan, node_dst, op.edge,
                                         schema_fields(storage::topology_node_schema()),
                                         plan::var_len_edge_list_field(props))));
  KW_ASSIGN_OR_RETURN(LogicalPlan out, built(LogicalPlanBuilder::extension(std::move(node))));
  if (!bound_dst) bindings[op.dst] = var_alias(op.dst);
  // The edge variable of a walk stands for one list column, not for a set of edge columns. The
  // `rels` ending is what `relationship_reference` later tells the two forms apart by.
  const std::string rels = var_alias(op.edge) + ".rels";
  bindings[op.edge] = rels;
  if (bound_dst) {
    KW_ASSIGN_OR_RETURN(out, join_bound_destination(std::move(out), node_dst, *bound_dst));
  }
  if (prior_edge) {
    // The bound list and the walked one are compared relationship by relationship on their
    // identities: their structs may differ in fields and nullability.
    KW_ASSIGN_OR_RETURN(Expr same,
                        call_registered("cypher_eq", {col_text(*prior_edge), col_text(rels)}));
    KW_ASSIGN_OR_RETURN(out, built(LogicalPlanBuilder(std::move(out)).filter(std::move(same))));
  }
  // Each rule wraps the plan in one more node, on top of the filters above. The rules come in the
  // order the lowerer stored them, so for a type that is both transitive and symmetric the
  // transitive node is the inner one.
  for (const auto& [rule_id, confidence] : rules) {
    auto infer = std::make_shared<plan::OntologyInferNode>(std::move(out), rel_name, rule_id,
                                                           confidence);
    KW_ASSIGN_OR_RETURN(out, built(LogicalPlanBuilder::extension(std::move(infer))));
  }
  return out;
}

// A relationship variable an earlier clause bound to a list of relationships ([r1, r2] AS x,
// then -[x*1..1]->) is walked as the list it holds, whatever its bounds.
bool holds_relationship_list(const PlanSchema& schema, const VarNames& bindings, ir::VarId edge) {
  const auto it = bindings.find(edge);
  if (it == bindings.end()) return false;
  // The alias is first tried as a plain column name, then as a qualified one, so that `x.rels` is
  // also found as column `rels` of `x`. No match, or a column of another type, means the variable
  // holds no list.
  std::optional<size_t> at = schema.index_of(std::nullopt, it->second);
  if (!at) at = schema.maybe_index_of_column(relational::Column::from_qualified_name(it->second));
  return at && schema.field(*at)->type()->id() == arrow::Type::LIST;
}

// The alias text alone decides: one ending in `rels` names a whole list column, any other is a
// qualifier whose `edge_uuid` identifies a single relationship.
LowerResult<Expr> relationship_reference(const std::string& alias) {
  if (alias.ends_with("rels")) return col_text(alias);
  return qcol(alias, "edge_uuid");
}

// Either side may be a single relationship or a list, so a fixed step can be compared with a
// variable-length one. The prior edge must already be bound.
LowerResult<Expr> relationship_disjoint_predicate(const VarNames& bindings,
                                                  const std::string& edge_alias, ir::VarId prior) {
  auto it = bindings.find(prior);
  if (it == bindings.end()) return lower_fail(LowerError::unbound_variable(prior));
  KW_ASSIGN_OR_RETURN(Expr a, relationship_reference(edge_alias));
  KW_ASSIGN_OR_RETURN(Expr b, relationship_reference(it->second));
  return call_registered("cypher_relationship_disjoint", {std::move(a), std::move(b)});
}

}  // namespace

PlanResult lower_expand(const Lowerer& lowerer, const ir::GraphOp::Expand& op, LogicalPlan plan,
                        VarNames& bindings) {
  // An absent upper bound is not equal to 1, so an open-ended walk is never single. `*1..1` counts
  // as single, `*0..1` and `*1..3` do not.
  const bool single = op.min_hops == 1 && op.max_hops == std::optional<uint16_t>(1);
  if (!single || holds_relationship_list(*plan.schema(), bindings, op.edge)) {
    return var_len_expand(lowerer, op, std::move(plan), bindings);
  }
  auto src = bindings.find(op.src);
  if (src == bindings.end()) return lower_fail(LowerError::unbound_variable(op.src));
  // The alias is copied because the calls below may add to `bindings` while they still use it.
  const std::string src_alias = src->second;
  const bool named = !op.rel_ty || lowerer.relation_type_names.contains(op.rel_ty->value);
  // The plan node serves only a step that has a directory to read, an edge not bound before and a
  // usable type name, and only while `join_expansion` is off. If one of these fails, the step is
  // lowered to joins.
  if (!lowerer.join_expansion && lowerer.project_dir && !bindings.contains(op.edge) && named) {
    return expand_node(lowerer, op, std::move(plan), bindings);
  }
  switch (op.dir) {
    case ir::Direction::kOut:
      return expand_by_joins(lowerer, op.edge, op.dst, op.rel_ty, src_alias, true, std::move(plan),
                             bindings);
    case ir::Direction::kIn:
      return expand_by_joins(lowerer, op.edge, op.dst, op.rel_ty, src_alias, false,
                             std::move(plan), bindings);
    case ir::Direction::kUndirected:
      break;
  }
  return expand_undirected_by_joins(lowerer, op, src_alias, std::move(plan), bindings);
}

// Keeps the rows in which the edge is disjoint from each prior one. For an edge r3 with priors r1
// and r2 the filter is disjoint(r3, r1) AND disjoint(r3, r2). The edge itself must be bound even
// if there are no priors, since that check comes first.
PlanResult lower_relationship_unique(const ir::GraphOp::RelationshipUnique& op, LogicalPlan plan,
                                     const VarNames& bindings) {
  auto edge = bindings.find(op.edge);
  if (edge == bindings.end()) return lower_fail(LowerError::unbound_variable(op.edge));
  // Without priors there is no predicate to filter by; the early return also guarantees that
  // `predicate` is set when it is dereferenced below.
  if (op.prior_edges.empty()) return plan;
  std::optional<Expr> predicate;
  for (ir::VarId prior : op.prior_edges) {
    KW_ASSIGN_OR_RETURN(Expr p, relationship_disjoint_predicate(bindings, edge->second, prior));
    predicate = predicate ? relational::and_(std::move(*predicate), std::move(p)) : std::move(p);
  }
  return built(LogicalPlanBuilder(std::move(plan)).filter(std::move(*predicate)));
}

}  // namespace kw::rel
