/*
 * Sets up the lowering context of a statement and drives its operations, one after another, into a
 * logical plan. The factories fill a `Lowerer` with names and inference rules from the ontology
 * and the graph catalog, and with the directories to read and write. An entry point such as
 * `lower_plan` first records which properties each scanned node variable has, then feeds the plan
 * through `lower_op` for each operation while `bindings` collects variable aliases. The `Lowerer`
 * is passed as const throughout; node shapes and value kinds still change during lowering, each
 * group behind its own lock.
 */
#include "rel/lowerer/lowerer.h"

#include <arrow/api.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "ir/runtime_catalog.h"
#include "ontology/ontology_handle.h"
#include "rel/expr/value_shapes.h"
#include "rel/lowerer/lowering_steps.h"
#include "relational/config.h"
#include "relational/optimizer.h"
#include "storage/catalog/graph_catalog.h"
#include "storage/catalog/label_first_types.h"
#include "storage/catalog/table_sources.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/node_property_order.h"
#include "storage/properties/property_files.h"

namespace kw::rel {

namespace {

Lowerer build(std::shared_ptr<const StatementGraphCatalog> catalog,
              std::shared_ptr<const ontology::OntologyHandle> ontology) {
  // `make` with two null arguments returns a plain `Lowerer` and does not come back here, so the
  // two functions do not recurse.
  Lowerer lowerer = Lowerer::make(nullptr, nullptr);
  if (ontology) {
    // A name for which the ontology has no id is passed over, here and in the loops below.
    for (auto name : ontology->relation_type_names()) {
      if (auto id = ontology->relation_type_id(name)) {
        lowerer.relation_type_names[*id] = std::string(name);
      }
    }
    for (auto name : ontology->entity_type_names()) {
      if (auto id = ontology->entity_type_id(name)) lowerer.label_names[*id] = std::string(name);
    }
    for (auto name : ontology->relation_type_names()) {
      auto id = ontology->relation_type_id(name);
      if (!id) continue;
      const auto flags = ontology->semantic_flags(*id);
      std::vector<std::pair<std::string, std::string>> rules;
      if (flags.transitive) {
        // Rule ids join the property and the type name, as in "transitive:KNOWS". The order of the
        // two checks is the order in which a variable-length expand stacks its inference nodes.
        rules.emplace_back("transitive:" + std::string(name), "conservative_min");
      }
      if (flags.symmetric) {
        rules.emplace_back("symmetric:" + std::string(name), "conservative_min");
      }
      // A type without either flag gets no entry, which the expand reads as having no rules.
      if (!rules.empty()) lowerer.inference_rules[*id] = std::move(rules);
    }
  }
  if (catalog) {
    for (const auto& [runtime_id, name] : catalog->relation_type_names) {
      // Runtime relation ids are encoded before they share the map with ontology ids. Should a key
      // be present already, the catalog's name replaces it. Catalog labels are not merged:
      // `label_name` looks them up in `graph_catalog` after the ontology's.
      lowerer.relation_type_names[ir::encode_runtime_relation_type_id(runtime_id)] = name;
    }
  }
  lowerer.graph_catalog = std::move(catalog);
  return lowerer;
}

// Walks the operations and, for those that hold nested plans, their children, filling one map for
// all levels. A variable scanned more than once ends with the shape of the last scan visited.
void collect_shapes(const Lowerer& lowerer, std::span<const ir::GraphOp> ops, NodeShapes& out) {
  for (const auto& op : ops) {
    if (const auto* scan = op.get_if<ir::GraphOp::NodeScan>()) {
      // The shape lists what `attach_node_properties` gives the variable: every column of the
      // tables it reads. A table that cannot be listed fails the scan's lowering instead.
      std::vector<std::string> names;
      if (lowerer.project_dir) {
        auto tables = lowerer.node_property_table_names(scan->ty);
        for (const auto& table : tables ? *tables : std::vector<std::string>{}) {
          auto source = storage::PropertyTable::open(lowerer.project_dir->dir, table);
          // The key column is no property: a shape lists property columns only.
          for (const auto& f : source->schema()->fields()) {
            // A name is added once, at its first appearance, so the shape follows the order in
            // which the tables are read. With tables {name, age} and {age, city} it is name, age,
            // city.
            if (!is_topology_node_field(f->name()) &&
                std::find(names.begin(), names.end(), f->name()) == names.end()) {
              names.push_back(f->name());
            }
          }
        }
      }
      // The entry is written even if no table was read, so without a project directory a scanned
      // variable has an empty shape rather than none.
      out[scan->var] = std::move(names);
    } else if (const auto* o = op.get_if<ir::GraphOp::Optional>()) {
      collect_shapes(lowerer, o->child->ops, out);
    } else if (const auto* e = op.get_if<ir::GraphOp::Exists>()) {
      collect_shapes(lowerer, e->child->ops, out);
    } else if (const auto* p = op.get_if<ir::GraphOp::PatternComprehension>()) {
      collect_shapes(lowerer, p->child->ops, out);
    } else if (const auto* l = op.get_if<ir::GraphOp::ListElementPatternComprehension>()) {
      collect_shapes(lowerer, l->child->ops, out);
    } else if (const auto* u = op.get_if<ir::GraphOp::Union>()) {
      for (const auto& input : u->inputs) collect_shapes(lowerer, input.ops, out);
    }
  }
}

// Looks only at the first operation, since that is where the plan's rows begin. An empty list
// gives false, so `lower_ops` then passes true to the empty start plan, as it does for an
// operation not listed here.
bool starts_without_rows(std::span<const ir::GraphOp> ops) {
  if (ops.empty()) return false;
  const auto& v = ops.front().value;
  return std::holds_alternative<ir::GraphOp::NodeScan>(v) ||
         std::holds_alternative<ir::GraphOp::EdgeScan>(v) ||
         std::holds_alternative<ir::GraphOp::TypedEdgeScan>(v) ||
         std::holds_alternative<ir::GraphOp::Expand>(v);
}

// The boundary between the two error types: lowering steps pass their own error among themselves,
// and the public entry points convert it here.
Result<relational::LogicalPlan> as_kw(PlanResult r) {
  if (!r) return std::unexpected(r.error().to_kw_error());
  return std::move(*r);
}

}  // namespace

// Without a table schema every name counts as absent.
bool StatementGraphCatalog::has_table(std::string_view name) const {
  return tables && tables->table_exist(name);
}

StatementGraphCatalog StatementGraphCatalog::from_runtime_catalog(
    std::shared_ptr<const storage::GraphSchema> tables, const ir::RuntimeCatalog& runtime) {
  StatementGraphCatalog out;
  out.tables = std::move(tables);
  // Entries are split by kind, so equal ids of different kinds do not clash. Within a kind the
  // first name for an id stays, as `emplace` does not overwrite. Ids are stored as they come;
  // those of relation types are encoded only when a `Lowerer` is built.
  for (const auto& entry : runtime.entries()) {
    switch (entry.kind) {
      case ir::RuntimeEntryKind::kEntityType:
        out.label_names.emplace(entry.runtime_id, entry.name);
        break;
      case ir::RuntimeEntryKind::kRelationType:
        out.relation_type_names.emplace(entry.runtime_id, entry.name);
        break;
      case ir::RuntimeEntryKind::kProperty:
        out.property_names.emplace(entry.runtime_id, entry.name);
        break;
    }
  }
  return out;
}

// Written out by hand because the locks cannot be moved: the new object starts with fresh ones. A
// field added to the class must be added here too, or a moved `Lowerer` silently has its default
// value. The source's locks are not taken, so no other thread may be using it during the move.
Lowerer::Lowerer(Lowerer&& other) noexcept
    : write_target(std::move(other.write_target)),
      project_dir(std::move(other.project_dir)),
      relation_type_names(std::move(other.relation_type_names)),
      label_names(std::move(other.label_names)),
      inference_rules(std::move(other.inference_rules)),
      graph_catalog(std::move(other.graph_catalog)),
      join_expansion(other.join_expansion),
      clock(std::move(other.clock)),
      parameter_types(std::move(other.parameter_types)),
      parameter_values(std::move(other.parameter_values)),
      variable_names(std::move(other.variable_names)),
      node_shapes_(std::move(other.node_shapes_)),
      entity_values_(std::move(other.entity_values_)),
      null_values_(std::move(other.null_values_)) {}

Lowerer Lowerer::make(std::shared_ptr<const StatementGraphCatalog> catalog,
                      std::shared_ptr<const ontology::OntologyHandle> ontology) {
  // `build` relies on this shortcut for its starting object.
  if (!catalog && !ontology) return Lowerer();
  return build(std::move(catalog), std::move(ontology));
}

Lowerer Lowerer::make_with_dir(std::shared_ptr<const StatementGraphCatalog> catalog,
                               std::shared_ptr<const ontology::OntologyHandle> ontology,
                               std::filesystem::path dir, ir::OntologyMode mode) {
  Lowerer lowerer = make(std::move(catalog), std::move(ontology));
  // `write_target` stays unset here; `make_for_writes` sets both.
  lowerer.project_dir = StorageTarget{std::move(dir), mode};
  return lowerer;
}

Lowerer Lowerer::make_for_writes(std::shared_ptr<const StatementGraphCatalog> catalog,
                                 std::shared_ptr<const ontology::OntologyHandle> ontology,
                                 std::filesystem::path dir, ir::OntologyMode mode) {
  Lowerer lowerer = make(std::move(catalog), std::move(ontology));
  // The path is copied for the first target and moved into the second. In the other order the
  // write target would receive an emptied path.
  lowerer.write_target = StorageTarget{dir, mode};
  lowerer.project_dir = StorageTarget{std::move(dir), mode};
  return lowerer;
}

// Returns a copy made under the shared lock, so a caller can go on reading it while another thread
// changes the shapes. Later changes do not show in it.
NodeShapes Lowerer::node_shapes() const {
  std::shared_lock lock(node_shapes_lock_);
  return node_shapes_;
}

void Lowerer::replace_node_shapes(NodeShapes shapes) const {
  std::unique_lock lock(node_shapes_lock_);
  node_shapes_ = std::move(shapes);
}

// Replaces the whole shape of the variable; `add_node_shape_property` extends it instead.
void Lowerer::set_node_shape(ir::VarId var, std::vector<std::string> shape) const {
  std::unique_lock lock(node_shapes_lock_);
  node_shapes_[var] = std::move(shape);
}

// Entity values and null values share one lock, separate from that of the node shapes.
EntityValues Lowerer::entity_values() const {
  std::shared_lock lock(value_kinds_lock_);
  return entity_values_;
}

void Lowerer::add_entity_value(ir::VarId var) const {
  std::unique_lock lock(value_kinds_lock_);
  entity_values_.insert(var);
}

NullValues Lowerer::null_values() const {
  std::shared_lock lock(value_kinds_lock_);
  return null_values_;
}

void Lowerer::add_null_value(ir::VarId var) const {
  std::unique_lock lock(value_kinds_lock_);
  null_values_.values.insert(var);
}

void Lowerer::add_null_list(ir::VarId var) const {
  std::unique_lock lock(value_kinds_lock_);
  null_values_.lists.insert(var);
}

void Lowerer::add_node_shape_property(ir::VarId var, const std::string& name) const {
  std::unique_lock lock(node_shapes_lock_);
  // A variable without a shape gets an empty one here and then its first property.
  auto& shape = node_shapes_[var];
  // A name already present leaves the shape as it is, order included. A new one sorts the whole
  // list: [name, age] with city added becomes [age, city, name].
  if (std::find(shape.begin(), shape.end(), name) != shape.end()) return;
  shape.push_back(name);
  std::sort(shape.begin(), shape.end(),
            [](const std::string& a, const std::string& b) { return a < b; });
}

// A variable without a recorded name gives an empty string, with no backticks, which callers can
// test for.
std::string Lowerer::quoted_variable(ir::VarId var) const {
  const auto it = variable_names.find(var);
  return it == variable_names.end() ? std::string() : "`" + it->second + "`";
}

// Names from the ontology win over those of the graph catalog when both know the id.
std::optional<std::string> Lowerer::label_name(ir::TypeId label) const {
  if (auto it = label_names.find(label.value); it != label_names.end()) return it->second;
  if (graph_catalog) {
    if (auto it = graph_catalog->label_names.find(label.value);
        it != graph_catalog->label_names.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

// One label can have several ids, for instance one from the ontology and one given at run time. If
// 7 and 12 are both named Person, asking for either gives [7, 12]. The requested id is in the
// result even when it has no name, and the list is ascending without repeats.
std::vector<uint32_t> Lowerer::label_ids(ir::TypeId label) const {
  std::vector<uint32_t> ids{label.value};
  const auto name = label_name(label);
  if (!name) return ids;
  const auto add_named = [&](const std::map<uint32_t, std::string>& names) {
    for (const auto& [id, n] : names) {
      if (n == *name && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  };
  add_named(label_names);
  if (graph_catalog) add_named(graph_catalog->label_names);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Ontology labels, plus the catalog ids whose name the ontology also declares. With {1: Person}
// here and {5: Person, 6: Pet} in the catalog the result is {1: Person, 5: Person}. Without
// ontology labels it is empty, whatever the catalog holds.
std::map<uint32_t, std::string> Lowerer::written_label_names() const {
  std::map<uint32_t, std::string> out = label_names;
  if (!graph_catalog || label_names.empty()) return out;
  // The views point into `label_names`, which does not change while they are in use.
  std::set<std::string_view> declared;
  for (const auto& [id, name] : label_names) declared.insert(name);
  for (const auto& [id, name] : graph_catalog->label_names) {
    if (declared.contains(name)) out.emplace(id, name);
  }
  return out;
}

Result<std::vector<std::string>> Lowerer::node_property_table_names(
    std::optional<ir::TypeId> label) const {
  std::vector<std::string> out;
  std::optional<std::string> own;
  if (label) own = label_name(*label);
  if (own) out.push_back(*own);
  // With no directory to list, a labelled read names its own table, if the label has a name, and
  // the untyped one; an unlabelled read names none.
  if (!project_dir) {
    if (label) out.emplace_back(storage::kUntypedTableKey);
    return storage::node_property_read_order(std::move(out), own);
  }
  KW_ASSIGN_OR_RETURN(auto stems, storage::list_property_tables(project_dir->dir));
  // Under an ontology a node's properties sit in the table of the label it was created with (or
  // in "_untyped" for what was written before), not in that of every label it carries: a node of
  // labels L and M keeps them in L's table, also when read through M. A labelled scan reads the
  // tables of the first labels its nodes have; an unlabelled one every table, in the one order
  // every reader of a node's properties takes.
  std::set<std::string, std::less<>> holders;
  if (label) {
    KW_ASSIGN_OR_RETURN(const auto firsts, storage::label_first_types(project_dir->dir));
    // All ids of the label are looked up, as nodes may have been stored under any of them. An id
    // without an entry adds nothing.
    for (const uint32_t id : label_ids(*label)) {
      const auto found = firsts->find(id);
      if (found == firsts->end()) continue;
      for (const uint32_t first : found->second) {
        // A first label may be known to the ontology, to the catalog or to both, possibly under
        // different names, so each name found is taken as a holder.
        if (auto it = label_names.find(first); it != label_names.end()) holders.insert(it->second);
        if (!graph_catalog) continue;
        if (auto it = graph_catalog->label_names.find(first);
            it != graph_catalog->label_names.end()) {
          holders.insert(it->second);
        }
      }
    }
  }
  for (auto& stem : stems) {
    // The untyped table and the label's own table are added separately, so skipping them here
    // keeps each from being listed twice. For label M with tables K, L and M, where nodes carrying
    // M were created as L, the list is M, L and the untyped table; K is left out.
    if (stem == storage::kUntypedTableKey || (own && stem == *own)) continue;
    if (!label || holders.contains(stem)) out.push_back(std::move(stem));
  }
  out.emplace_back(storage::kUntypedTableKey);
  // The order built so far is not final: each return passes through the same ordering function, so
  // readers that settle a property by table order agree.
  return storage::node_property_read_order(std::move(out), own);
}

NodeShapes collect_node_shapes(const Lowerer& lowerer, std::span<const ir::GraphOp> ops) {
  NodeShapes out;
  collect_shapes(lowerer, ops, out);
  return out;
}

LowerResult<LogicalPlan> lower_ops_onto(const Lowerer& lowerer, std::span<const ir::GraphOp> ops,
                                        const ir::ExprArena& arena, VarNames& bindings,
                                        LogicalPlan start,
                                        const std::shared_ptr<arrow::RecordBatch>& bound_rows) {
  LogicalPlan plan = std::move(start);
  // Each step consumes the plan and hands back a new one, and the first failure ends the loop.
  // `bindings` then keeps whatever the earlier steps added.
  for (size_t i = 0; i < ops.size(); ++i) {
    // True only for a create with something after it: in [scan, create, project] the create at
    // index 1 gets true, while as the last operation it would get false.
    const bool more_after_create =
        ops[i].get_if<ir::GraphOp::Create>() != nullptr && i + 1 < ops.size();
    KW_ASSIGN_OR_RETURN(plan, lower_op(lowerer, ops[i], std::move(plan), arena, bindings,
                                       more_after_create, /*in_range=*/true, bound_rows));
  }
  return plan;
}

LowerResult<LogicalPlan> lower_ops(const Lowerer& lowerer, std::span<const ir::GraphOp> ops,
                                   const ir::ExprArena& arena, VarNames& bindings) {
  KW_ASSIGN_OR_RETURN(
      LogicalPlan plan,
      built(relational::LogicalPlanBuilder::empty(!starts_without_rows(ops))));
  for (size_t i = 0; i < ops.size(); ++i) {
    const bool more_after_create =
        ops[i].get_if<ir::GraphOp::Create>() != nullptr && i + 1 < ops.size();
    KW_ASSIGN_OR_RETURN(plan, lower_op(lowerer, ops[i], std::move(plan), arena, bindings,
                                       more_after_create, /*in_range=*/false, nullptr));
  }
  return plan;
}

Result<LogicalPlan> lower_graph_plan(const Lowerer& lowerer, const ir::GraphPlan& plan) {
  // Shapes must be in place before the first operation is lowered, and replacing the whole map
  // clears what an earlier plan left in the same `Lowerer`.
  lowerer.replace_node_shapes(collect_node_shapes(lowerer, plan.ops));
  VarNames bindings;
  return as_kw(lower_ops(lowerer, plan.ops, plan.exprs, bindings));
}

// Differs from `lower_graph_plan` in that the caller owns `bindings`: it can pass in known
// variables and read the aliases afterwards.
Result<LogicalPlan> lower_plan(const Lowerer& lowerer, std::span<const ir::GraphOp> ops,
                               const ir::ExprArena& arena, VarNames& bindings) {
  lowerer.replace_node_shapes(collect_node_shapes(lowerer, ops));
  return as_kw(lower_ops(lowerer, ops, arena, bindings));
}

// Lowers part of a statement onto a start plan with the given schema. Unlike the two entry points
// above it does not collect shapes, so the operations see those the `Lowerer` already holds.
Result<LogicalPlan> lower_op_range(const Lowerer& lowerer, std::span<const ir::GraphOp> ops,
                                   const ir::ExprArena& arena, VarNames& bindings,
                                   relational::SchemaPtr schema,
                                   const std::shared_ptr<arrow::RecordBatch>& bound_rows) {
  auto start = built(relational::LogicalPlanBuilder::empty(true, std::move(schema)));
  if (!start) return std::unexpected(start.error().to_kw_error());
  return as_kw(lower_ops_onto(lowerer, ops, arena, bindings, std::move(*start), bound_rows));
}

Result<std::string> lower_plan_for_explain(
    const ir::GraphPlan& plan, std::shared_ptr<const StatementGraphCatalog> catalog,
    std::shared_ptr<const ontology::OntologyHandle> ontology) {
  // No directory is set, so single-hop expands are shown as joins, scanned nodes have empty
  // shapes, and a variable-length expand makes the call fail as unsupported.
  Lowerer lowerer = Lowerer::make(std::move(catalog), std::move(ontology));
  lowerer.variable_names = plan.variable_names;
  KW_ASSIGN_OR_RETURN(LogicalPlan lowered, lower_graph_plan(lowerer, plan));
  auto optimized = relational::Optimizer().optimize(lowered, relational::ConfigOptions{});
  // A failing optimizer does not fail the explain: the plan is then shown as lowered.
  const LogicalPlan& shown = optimized ? *optimized : lowered;
  return shown.display_indent_schema();
}

}  // namespace kw::rel
