// Running a bound statement against the engine's shared state: slot, rollback snapshot,
// catalog, execution, runtime catalog, publication, and the restore of the workspace on failure.
#pragma once

#include <vector>

#include "api/engine/engine.h"
#include "api/query/statement_cache.h"
#include "api/query/statement_executor.h"
#include "ir/graph_plan.h"

namespace kw::api {

// Whether a Create, Merge, Delete, Set or Remove occurs in the ops or in any plan nested in them
// (UNION branches, OPTIONAL and EXISTS bodies, pattern comprehensions): a statement that writes
// anywhere must not run on a read slot or a read-only view.
bool plan_writes(const std::vector<ir::GraphOp>& ops);

// Replaces every `SKIP $p` and `LIMIT $p`, nested plans included, by its count.
Status resolve_skip_limit_parameters(std::vector<ir::GraphOp>& ops, const ir::ParameterMap& params);

// The request for one statement on the engine's state: its catalog is `catalog` when given,
// otherwise built from the graph workspace and the declared ontology. The request points at
// `plan` and `params`. Called under the statement's read or write slot.
Result<StatementRequest> engine_statement_request(
    const KnotWright& engine, const ir::GraphPlan& plan, const ir::ParameterMap& params,
    bool is_write, std::shared_ptr<storage::GraphCatalog> catalog = nullptr);

// Whether lowering the plan reads parameter values: values inlined into aggregates, or counts
// of SKIP and LIMIT, here or in a nested plan. Such a lowering is not kept between executions.
bool lowering_reads_values(const ir::GraphPlan& plan);

// `ordered_edge_inputs`, when given, orders the inputs of the created relationship's provenance.
// `prepared`, when given, is the cache entry `plan` came from: its kept lowering is used while
// the engine is still in the state the entry was prepared in.
Result<StatementOutcome> run_bound_statement(const KnotWright& engine, const ir::GraphPlan& plan,
                                             const ir::ParameterMap& params,
                                             const std::vector<Uuid>* ordered_edge_inputs = nullptr,
                                             const PreparedStatement* prepared = nullptr);

}  // namespace kw::api
