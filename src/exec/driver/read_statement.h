// Read statements: bound SKIP/LIMIT expressions, lowering, planning and execution.
#pragma once

#include <arrow/type_fwd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "contract/error.h"
#include "exec/driver/lowered_read_slot.h"
#include "exec/physical_planner.h"
#include "exec/plan_bindings.h"
#include "ir/graph_plan.h"
#include "rel/lowerer/lowerer.h"
#include "relational/physical/execution_plan.h"

namespace kw::ir::binder {
struct SharedRuntimeCatalog;
class OntologyLookup;
}

namespace kw::exec::driver {

// What one statement runs against: the query execution context plus what lowering needs.
struct StatementSession {
  ExecutorSession exec;
  std::filesystem::path target_dir;  // empty without a project directory
  bool typed_topology = false;
  ir::OntologyMode mode = ir::OntologyMode::kExploratory;
  std::shared_ptr<ir::binder::SharedRuntimeCatalog> runtime_catalog;
  bool join_expansion = false;
  // When set, the statement's lowering is taken from here, or left here for the next execution.
  std::shared_ptr<LoweredReadSlot> lowered;
  // The adopted ontology as the binder asks it; strict mode checks with it the map keys that
  // only the running statement knows.
  std::shared_ptr<const ir::binder::OntologyLookup> ontology_lookup;
};

struct StatementRows {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::shared_ptr<arrow::Schema> schema;
  uint64_t row_count = 0;
};

struct LoweredRead {
  relational::ExecPlanPtr plan;
  std::shared_ptr<arrow::Schema> schema;
  // Held while the plan runs when it is the statement's kept plan.
  std::optional<KeptPhysicalPlan::Lease> lease;
};

bool op_reads_persisted_graph(const ir::GraphOp& op);
bool plan_reads_persisted_graph(const ir::GraphPlan& plan);

// A lowerer over the session's catalog; with a target directory it reads and writes there.
Result<rel::Lowerer> make_statement_lowerer(const StatementSession& session, bool writes);

// Engine errors keep a wrapped engine error as it was; others carry the engine's text.
KwError plan_error(const relational::EngineError& error);
KwError execution_error(const relational::EngineError& error);

Result<ir::GraphPlan> resolve_skip_limit_expressions(const StatementSession& session,
                                                     const ir::GraphPlan& plan,
                                                     const ParameterBindings& params);
// With `keep_plan`, the physical plan may be the statement's kept one, run before the result
// is handed out.
Result<LoweredRead> lower_read_statement(const StatementSession& session,
                                         const ir::GraphPlan& plan,
                                         const ParameterBindings& params, bool keep_plan = false);
Result<StatementRows> run_read_statement(const StatementSession& session,
                                         const ir::GraphPlan& plan,
                                         const ParameterBindings& params);

}  // namespace kw::exec::driver
