// Running a bound statement against the engine's shared state: slot, rollback snapshot,
// catalog, execution, runtime catalog, publication, and the restore of the workspace on failure.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "api/engine/engine.h"
#include "api/query/statement_cache.h"
#include "api/query/statement_executor.h"
#include "api/write/write_coordinator.h"
#include "ir/graph_plan.h"
#include "storage/scoped_thread_hook.h"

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
// `prepared`, when given, names the runtime catalog the plan was bound against.
Result<StatementRequest> engine_statement_request(
    const KnotWright& engine, const ir::GraphPlan& plan, const ir::ParameterMap& params,
    bool is_write, std::shared_ptr<storage::GraphCatalog> catalog = nullptr,
    const PreparedStatement* prepared = nullptr);

// Whether the engine's catalog moved since the statement was bound (or its plan kept): a name
// gained may have taken an id the statement gave a new name, and a clear or reload may have
// given the ids it holds to other names. Then its plan no longer fits the engine's catalog and
// the statement is bound again. Called under the statement's slot.
Result<bool> statement_catalog_moved(const KnotWright& engine, const PreparedStatement& prepared);

// How often a read whose new names lost their ids meanwhile is bound again under a read slot
// held through bind and run before it takes a write slot: a read must not wait in the writers'
// queue, and under its slot only other reads register names, which they seldom do each time.
inline constexpr int kReadRebindTries = 16;

// The test seam of the step that makes the catalog a statement's names join: a hook that fails
// or throws there stands for a catalog lock found poisoned or memory refused.
using StatementNamesHook = std::function<Status()>;
using ScopedStatementNamesHook =
    storage::ScopedThreadHook<StatementNamesHook, struct StatementNamesSeam>;

// Interns the names of a read that succeeded into the engine's catalog: nothing reaches it from
// a statement that was refused. Returns whether the names kept the ids the plan holds. A write's
// names are made into a catalog before it publishes and swapped in after, where nothing fails.
Result<bool> commit_statement_names(const KnotWright& engine, const PreparedStatement& prepared);

// Stores a read bound afresh in the engine's statement cache once it has run, when its names
// kept their ids and nothing else moved since the bind. Called under the statement's slot.
Status keep_prepared_statement(const KnotWright& engine, const PreparedStatement& prepared,
                               bool ids_held);

// What a run tells its caller besides its outcome.
struct RunNotes {
  // Set with the run's failure when `statement_catalog_moved`: bound again, and at the latest
  // under a write slot held throughout, the statement meets no such move.
  bool catalog_moved = false;
};

// Whether lowering the plan reads parameter values: values inlined into aggregates, or counts
// of SKIP and LIMIT, here or in a nested plan. Such a lowering is not kept between executions.
bool lowering_reads_values(const ir::GraphPlan& plan);

// `ordered_edge_inputs`, when given, orders the inputs of the created relationship's provenance.
// `prepared`, when given, is the entry `plan` came from: its kept lowering is used while the
// engine is still in the state the entry was prepared in, and its names join the engine's
// catalog when the statement succeeds. `exclusive`, when it holds a write slot, is the slot the
// statement runs under, read or write; `shared`, when it holds a read slot, is that of a read.
Result<StatementOutcome> run_bound_statement(const KnotWright& engine, const ir::GraphPlan& plan,
                                             const ir::ParameterMap& params,
                                             const std::vector<Uuid>* ordered_edge_inputs = nullptr,
                                             const PreparedStatement* prepared = nullptr,
                                             std::optional<WriteSlot>* exclusive = nullptr,
                                             RunNotes* notes = nullptr,
                                             std::optional<ReadSlot>* shared = nullptr);

}  // namespace kw::api
