#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "contract/error.h"
#include "ir/graph_plan.h"
#include "rel/expr/lower_context.h"
#include "rel/expr/lower_error.h"
#include "relational/logical_plan.h"

namespace kw::ontology {
class OntologyHandle;
}
namespace kw::storage {
class GraphSchema;
}
namespace kw::ir {
class RuntimeCatalog;
}

namespace kw::rel {

// A project directory with the ontology mode its tables were written under.
struct StorageTarget {
  std::filesystem::path dir;
  ir::OntologyMode mode = ir::OntologyMode::kExploratory;
};

// What one statement knows of its topology generation: the registered tables and the names
// the runtime catalog gives to its ids.
struct StatementGraphCatalog {
  std::shared_ptr<const storage::GraphSchema> tables;
  std::map<uint32_t, std::string> property_names;
  std::map<uint32_t, std::string> relation_type_names;  // runtime ids, not plan-encoded
  std::map<uint32_t, std::string> label_names;

  bool has_table(std::string_view name) const;
  // The names of a runtime catalog's entries by runtime id.
  static StatementGraphCatalog from_runtime_catalog(
      std::shared_ptr<const storage::GraphSchema> tables, const ir::RuntimeCatalog& runtime);
};

using InferenceRules = std::map<uint32_t, std::vector<std::pair<std::string, std::string>>>;

// The per-statement lowering state. Only `node_shapes` and the value kinds change while
// lowering; they are guarded because the write driver extends them between lowering calls.
class Lowerer final {
 public:
  static Lowerer make(std::shared_ptr<const StatementGraphCatalog> catalog,
                      std::shared_ptr<const ontology::OntologyHandle> ontology);
  static Lowerer make_with_dir(std::shared_ptr<const StatementGraphCatalog> catalog,
                               std::shared_ptr<const ontology::OntologyHandle> ontology,
                               std::filesystem::path dir, ir::OntologyMode mode);
  static Lowerer make_for_writes(std::shared_ptr<const StatementGraphCatalog> catalog,
                                 std::shared_ptr<const ontology::OntologyHandle> ontology,
                                 std::filesystem::path dir, ir::OntologyMode mode);

  Lowerer(Lowerer&& other) noexcept;
  Lowerer(const Lowerer&) = delete;
  Lowerer& operator=(const Lowerer&) = delete;

  std::optional<StorageTarget> write_target;
  std::optional<StorageTarget> project_dir;
  std::map<uint32_t, std::string> relation_type_names;
  std::map<uint32_t, std::string> label_names;
  InferenceRules inference_rules;
  std::shared_ptr<const StatementGraphCatalog> graph_catalog;
  bool join_expansion = false;
  // One reading of the clock for the whole statement, shared by every expression context.
  std::shared_ptr<const StatementClock> clock = std::make_shared<StatementClock>();

  // The kinds of the statement's parameter values, when they are known before lowering.
  std::shared_ptr<const ParameterTypes> parameter_types;
  // Their values, where the statement runs as it is lowered: the write checks read them so that
  // a value passed is refused where the same value written out is.
  std::shared_ptr<const std::map<std::string, std::shared_ptr<arrow::Scalar>>> parameter_values;

  // The statement's names of its variables (`GraphPlan::variable_names`), for messages.
  std::map<ir::VarId, std::string> variable_names;

  std::map<uint32_t, std::string> clone_label_names() const { return label_names; }
  // "`name`" for a variable the statement named, so that a message never shows an internal id;
  // empty for one it did not.
  std::string quoted_variable(ir::VarId var) const;

  NodeShapes node_shapes() const;
  // The shapes change under their own lock while the rest of the lowerer stays read-only.
  void replace_node_shapes(NodeShapes shapes) const;
  void set_node_shape(ir::VarId var, std::vector<std::string> shape) const;
  // Adds a property name to a variable's shape, keeping it sorted and free of repeats.
  void add_node_shape_property(ir::VarId var, const std::string& name) const;

  // Variables whose columns hold a node, relationship or path taken apart from a list element
  // (UNWIND); read as a value, such a variable is put back together.
  EntityValues entity_values() const;
  void add_entity_value(ir::VarId var) const;
  // Variables known to hold only nulls (UNWIND [null] AS x), or lists of nulls only
  // (WITH [] AS l), whatever their column's type.
  NullValues null_values() const;
  void add_null_value(ir::VarId var) const;
  void add_null_list(ir::VarId var) const;

  // A label's name, from the ontology or the runtime catalog.
  std::optional<std::string> label_name(ir::TypeId label) const;
  // Every id a stored node may carry for a label: a node written before an ontology was
  // loaded holds the runtime id, one written under it the ontology id, and both stay readable.
  std::vector<uint32_t> label_ids(ir::TypeId label) const;
  // The names a write gives the label ids it meets: the ontology's ids, and the runtime ids of
  // the labels it declares (what writes store), so their properties go to the typed tables.
  std::map<uint32_t, std::string> written_label_names() const;
  // The property tables a node scan reads: for a label its own table, the tables of the first
  // labels of the nodes that carry it, and "_untyped", which holds the properties of nodes
  // written while no ontology typed the tables; for an unlabelled scan every property table.
  Result<std::vector<std::string>> node_property_table_names(
      std::optional<ir::TypeId> label) const;

 private:
  Lowerer() = default;

  mutable std::shared_mutex node_shapes_lock_;  // "node shapes lock"
  mutable NodeShapes node_shapes_;
  mutable std::shared_mutex value_kinds_lock_;  // "value kinds lock"
  mutable EntityValues entity_values_;
  mutable NullValues null_values_;
};

// ---- entry points (lowering errors become plan errors)

Result<relational::LogicalPlan> lower_graph_plan(const Lowerer& lowerer, const ir::GraphPlan& plan);
Result<relational::LogicalPlan> lower_plan(const Lowerer& lowerer, std::span<const ir::GraphOp> ops,
                                           const ir::ExprArena& arena, VarNames& bindings);
Result<relational::LogicalPlan> lower_op_range(
    const Lowerer& lowerer, std::span<const ir::GraphOp> ops, const ir::ExprArena& arena,
    VarNames& bindings, relational::SchemaPtr schema,
    const std::shared_ptr<arrow::RecordBatch>& bound_rows);
Result<std::string> lower_plan_for_explain(
    const ir::GraphPlan& plan, std::shared_ptr<const StatementGraphCatalog> catalog,
    std::shared_ptr<const ontology::OntologyHandle> ontology);

// Sort keys whose values a bound parameter turned into lists or maps, sorted by their Cypher
// order keys as keys of those types are when lowered: the engine's own sort orders neither.
Result<relational::LogicalPlan> order_bound_sort_keys(const relational::LogicalPlan& plan);

// ---- the driver, used again for child plans

LowerResult<relational::LogicalPlan> lower_ops(const Lowerer& lowerer,
                                               std::span<const ir::GraphOp> ops,
                                               const ir::ExprArena& arena, VarNames& bindings);
LowerResult<relational::LogicalPlan> lower_ops_onto(
    const Lowerer& lowerer, std::span<const ir::GraphOp> ops, const ir::ExprArena& arena,
    VarNames& bindings, relational::LogicalPlan start,
    const std::shared_ptr<arrow::RecordBatch>& bound_rows);

// The node shapes of every NodeScan of the plan and of its child plans.
NodeShapes collect_node_shapes(const Lowerer& lowerer, std::span<const ir::GraphOp> ops);

}  // namespace kw::rel
