/*
 * Builds the relational plans that read a graph's nodes and edges: scans, label and type filters,
 * property joins and expansion from a node over its edges. A variable is tied to its table alias
 * in the bindings map by the scan functions, and later steps find its columns under that alias.
 * What a bound variable already carries (node_id, node_uuid or edge_uuid) decides whether a step
 * filters the rows, joins in more columns or refuses. Property tables are attached after the
 * topology scan, because they join on its uuid columns. Without a storage directory, the topology
 * scans read empty tables and no property tables are joined.
 */
#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <set>

#include <sys/stat.h>

#include "plan/edge_property_names.h"
#include "rel/expr/lower_expr.h"
#include "rel/functions/mixed_value_function.h"
#include "rel/lowerer/lowering_steps.h"
#include "rel/values/mixed_values.h"
#include "relational/functions/function.h"
#include "storage/catalog/table_sources.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/table_schemas.h"

namespace kw::rel {

using relational::Expr;
using relational::JoinType;
using relational::LogicalPlanBuilder;

namespace {

// Columns with these names are skipped when node property tables are attached, so a property can't
// hide or double a column of the topology scan.
constexpr std::array<std::string_view, 6> kTopologyNodeFields = {
    "node_uuid", "node_id", "type_id", "type_ids", "created_at", "updated_at"};

bool is_topology_field(std::string_view name) {
  return std::find(kTopologyNodeFields.begin(), kTopologyNodeFields.end(), name) !=
         kTopologyNodeFields.end();
}

relational::TableProviderPtr empty_source(std::shared_ptr<arrow::Schema> schema) {
  // One empty partition of a schema always makes a table.
  return *relational::MemTable::make(std::move(schema), {{}});
}

// With no directory, the scan still has the full node schema, so filters and joins over its
// columns can be built and simply see no rows.
relational::TableProviderPtr topology_node_source(const std::optional<StorageTarget>& dir) {
  if (!dir) return empty_source(storage::topology_node_schema());
  return std::make_shared<storage::TopologyNodeTable>(dir->dir);
}

Expr utf8_eq(Expr column, const std::string& value) {
  return relational::eq(std::move(column), relational::lit_str(value));
}

// True when the node carries any of the label's ids (see `Lowerer::label_ids`).
LowerResult<Expr> label_test(const Lowerer& lowerer, const std::string& alias, ir::TypeId label) {
  std::optional<Expr> test;
  // Example: a label with ids 3 and 7 becomes array_has(type_ids, 3) or array_has(type_ids, 7).
  for (const uint32_t id : lowerer.label_ids(label)) {
    auto value = relational::lit(std::make_shared<arrow::UInt32Scalar>(id));
    KW_ASSIGN_OR_RETURN(Expr has, engine(relational::call_builtin(
                                      "array_has", {qcol(alias, "type_ids"), std::move(value)})));
    test = test ? relational::or_(std::move(*test), std::move(has)) : std::move(has);
  }
  // The test is filled only inside the loop, so label_ids must give at least one id for the label.
  return std::move(*test);
}

// The plan must already hold type_ids under the alias. A node carried along by its uuid alone has
// to pass through hydrate_node_identity first.
PlanResult filter_node_label(const Lowerer& lowerer, LogicalPlan plan, const std::string& alias,
                             ir::TypeId label) {
  KW_ASSIGN_OR_RETURN(Expr test, label_test(lowerer, alias, label));
  return built(LogicalPlanBuilder(std::move(plan)).filter(std::move(test)));
}

// Looks a node up again by its node_uuid and adds node_id, type_id and type_ids under the node's
// own alias. The join is an inner one, so a row whose uuid isn't in the topology table is dropped.
PlanResult hydrate_node_identity(LogicalPlan plan, const std::string& alias,
                                 const std::optional<StorageTarget>& dir) {
  // The second scan needs an alias of its own, or its node_uuid would be indistinguishable from
  // the one already in the plan.
  const std::string identity = "__kw_identity_" + alias;
  KW_ASSIGN_OR_RETURN(LogicalPlan scan,
                      built(LogicalPlanBuilder::scan(identity, topology_node_source(dir))));
  // Taken before the plan is moved into the join. The incoming columns come first in the result
  // and keep their order.
  const auto input_schema = plan.schema();
  std::vector<Expr> exprs = columns_of(*input_schema);
  for (const char* name : {"node_id", "type_id", "type_ids"}) {
    exprs.push_back(qcol(identity, name).alias_qualified(alias, name));
  }
  // The projection leaves out the node_uuid of the second scan, so the node's alias ends up with a
  // single one.
  return built(LogicalPlanBuilder(std::move(plan))
                   .join(std::move(scan), JoinType::kInner,
                         {{qcol(alias, "node_uuid"), qcol(identity, "node_uuid")}})
                   .project(std::move(exprs)));
}

// Opens one edge property table and records the columns it adds.
struct EdgePropertyTableUse {
  // Compared with rel_type_name when edges of several types are read together.
  std::string name;
  std::shared_ptr<storage::EdgePropertyTable> table;
  // Not empty for a table that is kept, as tables that add nothing are dropped before they get
  // here.
  std::vector<std::string> columns;
};

// The caller passes the same seen, names and tables for one table after another. They build up the
// union of the properties across tables, while the columns of one entry stay those of its own
// table.
void collect_edge_property_table(const std::filesystem::path& dir,
                                 const std::vector<std::string>& excluded,
                                 std::set<std::string>& seen, std::vector<std::string>& names,
                                 std::vector<EdgePropertyTableUse>& tables,
                                 const std::string& name) {
  auto table = storage::EdgePropertyTable::open(dir, name);
  std::vector<std::string> columns;
  for (const auto& f : table->schema()->fields()) {
    // A property named like a topology column is kept; it gets a column of its own below.
    const bool shadowed = plan::is_topology_edge_field(f->name());
    if (shadowed || std::find(excluded.begin(), excluded.end(), f->name()) == excluded.end()) {
      columns.push_back(f->name());
    }
  }
  // Such a table would cost a join and add no column.
  if (columns.empty()) return;
  for (const auto& c : columns) {
    // The insert succeeds only at a name's first appearance, so names has no duplicates and keeps
    // the order of discovery, which becomes the order of the output columns.
    if (seen.insert(c).second) names.push_back(c);
  }
  tables.push_back({name, std::move(table), std::move(columns)});
}

// Left joins the property tables to the edges, then projects the edge's own columns followed by
// one column for each property found. The edges plan may hold only columns of alias e, since the
// projection rebuilds them all under that alias. The storage directory must be set, as it is read
// without a test.
PlanResult attach_edge_properties(const Lowerer& lowerer, std::optional<ir::TypeId> rel_ty,
                                  const std::string& e, LogicalPlan edges) {
  const auto& dir = lowerer.project_dir->dir;
  const auto schema = edges.schema();
  std::vector<std::string> excluded;
  // Serves twice: as the names that properties may not repeat, and later as the list of edge
  // columns to project.
  for (size_t i = 0; i < schema->size(); ++i) excluded.push_back(schema->field_name(i));
  std::vector<std::string> table_names;
  // With a known type, at most that type's table is opened. A type without a name leaves the list
  // empty, and the edges come back unchanged.
  if (rel_ty) {
    if (auto it = lowerer.relation_type_names.find(rel_ty->value);
        it != lowerer.relation_type_names.end()) {
      table_names.push_back(it->second);
    }
  } else {
    auto listed = storage::list_edge_property_tables(dir);
    if (!listed) return std::unexpected(LowerError::carried(listed.error()));
    table_names = std::move(*listed);
  }
  std::set<std::string> seen;
  std::vector<std::string> names;
  std::vector<EdgePropertyTableUse> tables;
  for (const auto& name : table_names) {
    collect_edge_property_table(dir, excluded, seen, names, tables, name);
  }
  if (tables.empty()) return edges;
  std::map<std::string, std::vector<Expr>> candidates;
  std::map<std::string, std::vector<std::shared_ptr<arrow::DataType>>> kinds;
  LogicalPlan current = std::move(edges);
  for (size_t i = 0; i < tables.size(); ++i) {
    // A number per table keeps equal column names apart: for an alias r, the tables are
    // r__eprops_0, r__eprops_1 and so on.
    const std::string p = e + "__eprops_" + std::to_string(i);
    KW_ASSIGN_OR_RETURN(LogicalPlan scan, built(LogicalPlanBuilder::scan(p, tables[i].table)));
    std::optional<Expr> type_test;
    // With mixed types, a table may fill only edges of its own type. The test is part of the left
    // join and not a filter after it, so an edge of another type stays in the result with nulls
    // for this table. With a fixed type, the caller's scan has already limited the edges.
    if (!rel_ty) type_test = utf8_eq(qcol(e, "rel_type_name"), tables[i].name);
    KW_ASSIGN_OR_RETURN(current, built(LogicalPlanBuilder(std::move(current))
                                           .join(std::move(scan), JoinType::kLeft,
                                                 {{qcol(e, "edge_uuid"), qcol(p, "edge_uuid")}},
                                                 type_test)));
    const auto table_schema = tables[i].table->schema();
    for (const auto& c : tables[i].columns) {
      // Both maps grow in step: entry n of candidates and entry n of kinds come from the same
      // table.
      candidates[c].push_back(qualified_column(p, c));
      kinds[c].push_back(table_schema->GetFieldByName(c)->type());
    }
  }
  std::vector<Expr> exprs;
  for (const auto& f : excluded) exprs.push_back(qcol(e, f));
  for (const auto& c : names) {
    auto& list = candidates[c];
    // Types of relationships that hold the property with different kinds meet in one column of
    // mixed kinds.
    const auto& types = kinds[c];
    // If the common shape differs from the first table's type, all candidates are converted, the
    // first one included, so that coalesce receives arguments of one type. Where the types agree,
    // the columns are used as they are.
    if (!mixed_shape(types).type->Equals(*types.front())) {
      const auto convert = mixed_value_function(types);
      for (auto& candidate : list) candidate = relational::call(convert, {std::move(candidate)});
    }
    Expr value = list.front();
    if (list.size() > 1) {
      // An edge has nulls from the tables that don't match it, so the first present value is the
      // one from its own table.
      KW_ASSIGN_OR_RETURN(value, engine(relational::call_builtin("coalesce", list)));
    }
    // The output name comes from edge_property_column and not from c itself, so a reader of an
    // edge property has to use the same mapping. Node properties keep their plain names.
    exprs.push_back(value.alias_qualified(e, plan::edge_property_column(c)));
  }
  return built(LogicalPlanBuilder(std::move(current)).project(std::move(exprs)));
}

// Returns null for an unbound variable. Otherwise the pointer leads into the map itself and holds
// only while that entry stays there, so callers that go on to change the bindings copy the string.
const std::string* binding_of(const VarNames& bindings, ir::VarId var) {
  auto it = bindings.find(var);
  return it == bindings.end() ? nullptr : &it->second;
}

}  // namespace

// The schema counts only when there is no directory; otherwise the table brings its own. Callers
// pass the union schema with the exploratory stem and the plain edge schema with a type's name, so
// later column lookups work in both cases.
relational::TableProviderPtr edge_table_source(const std::optional<StorageTarget>& project_dir,
                                               const std::string& name,
                                               std::shared_ptr<arrow::Schema> schema) {
  if (!project_dir) return empty_source(std::move(schema));
  // The union reads the typed tables too: they hold what was written under an ontology.
  if (name == storage::kExploratoryStem) {
    return std::make_shared<storage::UnionEdgeTable>(project_dir->dir);
  }
  return storage::TypedEdgeTable::make(project_dir->dir, name);
}

PlanResult lower_combine_with_scan(LogicalPlan plan, LogicalPlan scan, bool in_range) {
  // A plan without columns is taken as the empty start of a query and replaced by the scan. With
  // in_range set, it's kept even without columns, because its row count matters: 3 rows crossed
  // with 4 nodes give 12, and 0 rows give none.
  if (!in_range && plan.schema()->size() == 0) return scan;
  return built(LogicalPlanBuilder(std::move(plan)).cross_join(std::move(scan)));
}

// Binds the variable to its alias, replacing an earlier binding, and scans the nodes without their
// properties. Rows in bound_rows are nodes held in memory that must be visible next to the stored
// ones.
PlanResult scan_node_variable(ir::VarId var, std::optional<ir::TypeId> ty, VarNames& bindings,
                              const Lowerer& lowerer,
                              const std::shared_ptr<arrow::RecordBatch>& bound_rows) {
  const auto& project_dir = lowerer.project_dir;
  const std::string alias = var_alias(var);
  bindings[var] = alias;
  relational::TableProviderPtr source;
  // Null and a batch of zero rows are treated alike: the stored table is scanned directly instead
  // of being read into memory here.
  if (bound_rows && bound_rows->num_rows() > 0) {
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    if (project_dir) {
      auto read = storage::read_topology_nodes(project_dir->dir);
      if (!read) return lower_fail(LowerError::carried(read.error()));
      batches = std::move(*read);
    }
    batches.push_back(bound_rows);
    // Stored and bound batches form one partition under the schema of bound_rows, so the stored
    // batches have to fit that schema. Rows are appended as they come, with no check for a node
    // present in both.
    KW_ASSIGN_OR_RETURN(source, engine(relational::MemTable::make(bound_rows->schema(),
                                                                   {std::move(batches)})));
  } else {
    source = topology_node_source(project_dir);
  }
  auto builder = LogicalPlanBuilder::scan(alias, std::move(source));
  // The filter sits on the scan, so it covers bound rows as well as stored ones.
  if (ty) {
    KW_ASSIGN_OR_RETURN(Expr test, label_test(lowerer, alias, *ty));
    builder = std::move(builder).filter(std::move(test));
  }
  return built(std::move(builder));
}

// Adds the properties of one node variable to a plan that may also hold columns of other
// variables. Those pass through unchanged, and the new columns follow them under the node's alias.
PlanResult attach_node_properties(const Lowerer& lowerer, ir::VarId var,
                                  std::optional<ir::TypeId> ty, LogicalPlan plan) {
  if (!lowerer.project_dir) return plan;
  const std::string alias = var_alias(var);
  // The schema of the incoming plan, kept before the move. Columns are checked against it and not
  // against the growing join, so a property found in a second table is still collected as another
  // candidate.
  const auto schema = plan.schema();
  // A node's properties sit in one table; which one depends on the tables' mode when it was
  // written, so a column found in several tables takes the first value that is present.
  std::vector<std::string> added;
  std::map<std::string, std::vector<Expr>> candidates;
  std::map<std::string, std::vector<std::shared_ptr<arrow::DataType>>> kinds;
  LogicalPlan current = std::move(plan);
  size_t joined = 0;
  auto table_names = lowerer.node_property_table_names(ty);
  if (!table_names) return lower_fail(LowerError::carried(table_names.error()));
  for (const auto& table_name : *table_names) {
    auto table = storage::PropertyTable::open(lowerer.project_dir->dir, table_name);
    std::vector<std::string> columns;
    for (const auto& f : table->schema()->fields()) {
      // Skipping what the alias already has lets this run again for a bound variable. If an
      // earlier match brought in name, a later one adds only what is new, such as age.
      if (is_topology_field(f->name()) || schema->index_of(alias, f->name())) continue;
      columns.push_back(f->name());
    }
    if (columns.empty()) continue;
    // Only tables that are really joined are counted. For an alias n, the first gets n__props, the
    // next n__props_1, even if a table between them had nothing to add.
    const std::string props =
        joined == 0 ? alias + "__props" : alias + "__props_" + std::to_string(joined);
    ++joined;
    KW_ASSIGN_OR_RETURN(LogicalPlan scan, built(LogicalPlanBuilder::scan(props, table)));
    // A left join, so a node without a row in this table is kept with nulls.
    KW_ASSIGN_OR_RETURN(current, built(LogicalPlanBuilder(std::move(current))
                                           .join(std::move(scan), JoinType::kLeft,
                                                 {{qcol(alias, "node_uuid"),
                                                   qcol(props, "node_uuid")}})));
    for (const auto& c : columns) {
      auto& list = candidates[c];
      // An empty list means the first sighting, so added holds a property once, however many
      // tables have it.
      if (list.empty()) added.push_back(c);
      list.push_back(qualified_column(props, c));
      kinds[c].push_back(table->schema()->GetFieldByName(c)->type());
    }
  }
  if (added.empty()) return current;
  std::vector<Expr> exprs;
  // Columns are taken with their qualifiers, because two variables in the plan may have columns of
  // the same name.
  for (size_t i = 0; i < schema->size(); ++i) exprs.push_back(relational::col(schema->column(i)));
  for (const auto& p : added) {
    auto& list = candidates[p];
    // Labels that hold the property with different kinds meet in one column of mixed kinds.
    const auto& types = kinds[p];
    if (!mixed_shape(types).type->Equals(*types.front())) {
      const auto convert = mixed_value_function(types);
      for (auto& candidate : list) candidate = relational::call(convert, {std::move(candidate)});
    }
    Expr value = list.front();
    // With one candidate the column is used directly. With two, a row with null in the first table
    // and 42 in the second yields 42.
    if (list.size() > 1) {
      KW_ASSIGN_OR_RETURN(value, engine(relational::call_builtin("coalesce", list)));
    }
    exprs.push_back(value.alias_qualified(alias, p));
  }
  return built(LogicalPlanBuilder(std::move(current)).project(std::move(exprs)));
}

// A variable that is already bound gets no new scan: its rows are narrowed by the label and
// widened by missing properties. An unbound one is scanned, completed and then combined with the
// plan, and bound_rows is used only on that path.
PlanResult lower_node_scan(const Lowerer& lowerer, const ir::GraphOp::NodeScan& op,
                           LogicalPlan plan, VarNames& bindings, bool in_range,
                           const std::shared_ptr<arrow::RecordBatch>& bound_rows) {
  if (const std::string* bound = binding_of(bindings, op.var)) {
    const std::string alias = *bound;
    const auto& schema = *plan.schema();
    // A variable bound to a value that holds no node (a number passed on by WITH) has no node's
    // columns to match from.
    if (const std::string name = lowerer.quoted_variable(op.var);
        !name.empty() && !has_qualified(schema, alias, "node_uuid")) {
      // An edge_uuid column marks a relationship; anything else without a node_uuid is reported as
      // a value.
      const char* kind = has_qualified(schema, alias, "edge_uuid") ? "a relationship" : "a value";
      // Refused in the binder's words, as it would had it known the value's kind.
      return lower_fail(LowerError::semantic("variable " + name + " is bound as " + kind +
                                             " but used here as a node"));
    }
    // Has to come before the label filter, which reads type_ids, a column this step adds.
    if (has_qualified(schema, alias, "node_uuid") && !has_qualified(schema, alias, "node_id")) {
      KW_ASSIGN_OR_RETURN(plan, hydrate_node_identity(std::move(plan), alias, lowerer.project_dir));
    }
    if (op.ty) {
      KW_ASSIGN_OR_RETURN(plan, filter_node_label(lowerer, std::move(plan), alias, *op.ty));
    }
    return attach_node_properties(lowerer, op.var, op.ty, std::move(plan));
  }
  KW_ASSIGN_OR_RETURN(LogicalPlan scan,
                      scan_node_variable(op.var, op.ty, bindings, lowerer, bound_rows));
  // Properties are joined while the scan holds only this variable, before the combination can
  // multiply its rows.
  KW_ASSIGN_OR_RETURN(scan, attach_node_properties(lowerer, op.var, op.ty, std::move(scan)));
  return lower_combine_with_scan(std::move(plan), std::move(scan), in_range);
}

// Reads edges from the union table, whose rel_type_name column lets one scan serve edges of any
// type. The columns are topology only; properties are attached by the caller.
PlanResult scan_edge_variable(ir::VarId var, std::optional<ir::TypeId> ty, VarNames& bindings,
                              const Lowerer& lowerer) {
  const std::string alias = var_alias(var);
  bindings[var] = alias;
  auto builder = LogicalPlanBuilder::scan(
      alias, edge_table_source(lowerer.project_dir, std::string(storage::kExploratoryStem),
                               storage::topology_union_edge_schema()));
  if (ty) {
    auto it = lowerer.relation_type_names.find(ty->value);
    // A relation type without a name matches no relationship.
    Expr keep = it == lowerer.relation_type_names.end()
                    ? relational::lit_bool(false)
                    : utf8_eq(qcol(alias, "rel_type_name"), it->second);
    builder = std::move(builder).filter(std::move(keep));
  }
  return built(std::move(builder));
}

namespace {

// Tests only that the file's path can be found, not that it holds edges.
bool has_exploratory_edges(const std::optional<StorageTarget>& project_dir) {
  if (!project_dir) return false;
  const auto file = storage::topology_edge_file(project_dir->dir, storage::kExploratoryStem);
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0;
}

}  // namespace

// Chooses between the type's own table and the union table filtered by type name. In contrast to
// scan_edge_variable, a type without a name is an error here and not an empty result.
PlanResult scan_typed_edge_variable(ir::VarId var, ir::TypeId rel_ty, VarNames& bindings,
                                    const Lowerer& lowerer) {
  const std::string alias = var_alias(var);
  bindings[var] = alias;
  auto it = lowerer.relation_type_names.find(rel_ty.value);
  if (it == lowerer.relation_type_names.end()) {
    return lower_fail(LowerError::unsupported(
        "TypedEdgeScan: TypeId(" + std::to_string(rel_ty.value) +
        ") has no known relation name; ontology may be incomplete or stale"));
  }
  const std::string& name = it->second;
  // Edges written while no ontology typed the tables sit in the exploratory table; only
  // without it does the type's own table hold every edge of the type.
  if (lowerer.graph_catalog && lowerer.graph_catalog->has_table("edges_" + name) &&
      !has_exploratory_edges(lowerer.project_dir)) {
    // This table belongs to a single type, so no filter on the name is needed.
    return built(LogicalPlanBuilder::scan(
        alias, edge_table_source(lowerer.project_dir, name, storage::topology_edge_schema())));
  }
  return built(
      LogicalPlanBuilder::scan(alias, edge_table_source(lowerer.project_dir,
                                                        std::string(storage::kExploratoryStem),
                                                        storage::topology_union_edge_schema()))
          .filter(utf8_eq(qcol(alias, "rel_type_name"), name)));
}

// Goes from the node under alias s over an edge to dst. An unbound edge is scanned and joined, a
// bound one is checked by a filter; a destination not yet bound is then joined in by node_id. Take
// an edge from 5 to 9: with outgoing set it matches s at 5 and leads to 9, otherwise it matches s
// at 9 and leads to 5.
PlanResult expand_by_joins(const Lowerer& lowerer, ir::VarId edge, ir::VarId dst,
                           std::optional<ir::TypeId> rel_ty, const std::string& s, bool outgoing,
                           LogicalPlan plan, VarNames& bindings) {
  enum class DstBound { kNo, kById, kByUuid };
  // Settled from the incoming plan, before any join adds columns. node_id is preferred, and
  // node_uuid serves when it's all the destination has.
  DstBound dst_bound = DstBound::kNo;
  std::string dst_alias;
  if (const std::string* a = binding_of(bindings, dst)) {
    dst_alias = *a;
    if (has_qualified(*plan.schema(), dst_alias, "node_id")) {
      dst_bound = DstBound::kById;
    } else if (has_qualified(*plan.schema(), dst_alias, "node_uuid")) {
      dst_bound = DstBound::kByUuid;
    }
  }
  // Scans the destination with no label test, no properties and no bound rows, then reads back the
  // alias that the scan has just bound. As an inner join, it drops edges whose far node isn't in
  // the node table.
  auto join_destination = [&](LogicalPlan joined, Expr far) -> PlanResult {
    KW_ASSIGN_OR_RETURN(LogicalPlan d, scan_node_variable(dst, std::nullopt, bindings,
                                                          lowerer, nullptr));
    const std::string* d_alias = binding_of(bindings, dst);
    if (!d_alias) return lower_fail(LowerError::unbound_variable(dst));
    return built(LogicalPlanBuilder(std::move(joined))
                     .join(std::move(d), JoinType::kInner,
                           {{std::move(far), qcol(*d_alias, "node_id")}}));
  };

  if (const std::string* bound_edge = binding_of(bindings, edge)) {
    const std::string e = *bound_edge;
    const char* near = outgoing ? "src_id" : "dst_id";
    const char* far = outgoing ? "dst_id" : "src_id";
    // The edge's columns are already in each row, so this compares them in place. Another scan
    // would pair the row with edges other than the bound one.
    Expr predicate = relational::eq(qcol(s, "node_id"), qcol(e, near));
    if (rel_ty) {
      auto it = lowerer.relation_type_names.find(rel_ty->value);
      if (it == lowerer.relation_type_names.end()) {
        return lower_fail(LowerError::unsupported(
            "bound edge TypeId(" + std::to_string(rel_ty->value) +
            ") has no known relation name; ontology may be incomplete or stale"));
      }
      if (has_qualified(*plan.schema(), e, "rel_type_name")) {
        predicate = relational::and_(predicate, utf8_eq(qcol(e, "rel_type_name"), it->second));
      }
    }
    KW_ASSIGN_OR_RETURN(LogicalPlan filtered,
                        built(LogicalPlanBuilder(std::move(plan)).filter(std::move(predicate))));
    // With both ends and the edge in the row, a second comparison is enough, and no rows are
    // added.
    if (const std::string* a = binding_of(bindings, dst)) {
      return built(LogicalPlanBuilder(std::move(filtered))
                       .filter(relational::eq(qcol(e, far), qcol(*a, "node_id"))));
    }
    return join_destination(std::move(filtered), qcol(e, far));
  }

  KW_ASSIGN_OR_RETURN(LogicalPlan edges,
                      rel_ty ? scan_typed_edge_variable(edge, *rel_ty, bindings, lowerer)
                             : scan_edge_variable(edge, std::nullopt, bindings, lowerer));
  const std::string* e_alias = binding_of(bindings, edge);
  if (!e_alias) return lower_fail(LowerError::unbound_variable(edge));
  const std::string e = *e_alias;
  if (lowerer.project_dir) {
    // Must run before the join with the plan, because it projects the edge's columns alone and
    // would lose those of other variables.
    KW_ASSIGN_OR_RETURN(edges, attach_edge_properties(lowerer, rel_ty, e, std::move(edges)));
  }
  KW_ASSIGN_OR_RETURN(LogicalPlan joined,
                      built(LogicalPlanBuilder(std::move(plan))
                                .join(std::move(edges), JoinType::kInner,
                                      {{qcol(s, "node_id"),
                                        qcol(e, outgoing ? "src_id" : "dst_id")}})));
  // Comparing uuids spares a lookup of the node_id that the destination lacks.
  if (dst_bound == DstBound::kByUuid) {
    Expr far = qcol(e, outgoing ? "dst_uuid" : "src_uuid");
    return built(LogicalPlanBuilder(std::move(joined))
                     .filter(relational::eq(std::move(far), qcol(dst_alias, "node_uuid"))));
  }
  Expr far = qcol(e, outgoing ? "dst_id" : "src_id");
  if (dst_bound == DstBound::kById) {
    return built(LogicalPlanBuilder(std::move(joined))
                     .filter(relational::eq(std::move(far), qcol(dst_alias, "node_id"))));
  }
  return join_destination(std::move(joined), std::move(far));
}

}  // namespace kw::rel
