// Write statements: the working rows between clauses, the write state, the clause-by-clause
// driver and the commit of what a statement changed.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "contract/error.h"
#include "exec/driver/read_statement.h"
#include "exec/driver/write_summary.h"
#include "exec/property_accumulators.h"
#include "ir/graph_plan.h"
#include "rel/expr/lower_context.h"
#include "rel/lowerer/lowerer.h"
#include "relational/plan_schema.h"
#include "storage/topology/staged_files.h"
#include "storage/topology/topology_builder.h"

namespace kw::exec {
class AdjacencyState;
}  // namespace kw::exec

namespace kw::exec::driver {

// The rows of a write statement between its clauses: qualified fields and their batches.
struct WorkingRows {
  relational::SchemaPtr schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  uint64_t row_count() const;
};

enum class GraphEventKind : uint8_t {
  kCreateNode = 0,
  kCreateEdge = 1,
  kMergeCreate = 2,
  kMergeMatchedNoop = 3,
  kSetProperty = 4,
  kRemoveProperty = 5,
  kAddLabel = 6,
  kRemoveLabel = 7,
  kDelete = 8,
  kDetachDelete = 9,
  kOntologyInference = 10,
};

// An entity kind (node 0, edge 1) and its UUID.
using LedgerSubject = std::pair<uint8_t, storage::EntityUuid>;

struct LedgerEntry {
  GraphEventKind kind = GraphEventKind::kCreateNode;
  std::vector<LedgerSubject> inputs;
  std::vector<LedgerSubject> outputs;
  bool operator==(const LedgerEntry&) const = default;
};

// Everything one write statement has changed so far. New entities wait in `topology`; the
// tables the clauses rewrote wait in `staged`, where later clauses of the statement read them
// (a MATCH between write clauses or a MERGE lookup through a view of the workspace with the
// staged tables in place). Nothing is published before `commit_write_state`.
struct WriteState {
  std::filesystem::path root;
  bool typed_topology = false;
  // Set in strict mode with an adopted ontology: the staged property tables are checked against
  // its declared value types before they are published.
  std::shared_ptr<const ir::binder::OntologyLookup> strict_ontology;
  // The statement's adjacency, dropped whenever the clauses change the stored topology.
  std::shared_ptr<AdjacencyState> adjacency;
  std::optional<storage::TopologyBuilder> topology;
  storage::StagedList staged;
  // A stored node or relationship went: the new generation's edges cannot be a delta over the
  // old adjacency.
  bool deleted_stored = false;
  WriteSummary summary;
  std::set<storage::EntityUuid> deleted;
  // The nodes and relationships this statement created (by CREATE or MERGE): deleting one
  // removes no stored property value.
  std::unordered_set<storage::EntityUuid, storage::UuidHasher> created;
  // Per event kind, the inputs and the outputs as recorded, repeats and all: a write of many
  // entities appends here, and the export sorts and folds each list once.
  std::map<uint8_t, std::pair<std::vector<LedgerSubject>, std::vector<LedgerSubject>>> ledger;
  // Set while a MERGE creates what it did not find: the MERGE records the creation itself.
  bool merge_creating = false;
  // A CREATE made its nodes as whole columns: their encoding freed the size of the batch several
  // times over, which the commit hands back to the system.
  bool made_columns = false;
  // While a clause goes in runs: per (variable, property name) the entities its SET items
  // wrote and one of the items' values, staged once after the last run from the rows that hold
  // the entities' last values, so the property tables are rewritten once, not once a run.
  struct DeferredSet {
    ir::ExprId value;
    // Where its item stands among the clause's items, for two items writing one entity's
    // property in one row: the later item's value is the one left.
    size_t order = 0;
    std::unordered_set<storage::EntityUuid, storage::UuidHasher> entities;
  };
  std::optional<std::map<std::pair<uint32_t, std::string>, DeferredSet>> deferred_sets;
  // The values SET has counted so far, when more than one pass may set one value (several
  // setting clauses, MERGE actions, a clause in runs or in parts): a value counts once a
  // statement. None where a single pass sets each value once.
  std::optional<CountedValues> counted_values;
  CountedValues* counted() { return counted_values ? &*counted_values : nullptr; }
  // The values SET has written so far of entities created in the statement, counted yet or not
  // (a clause in runs counts after its last run).
  CountedValues written_values;
  // Values that entities created in the statement were created with: the creation counted them,
  // so a SET that replaces one counts nothing. A value removed leaves this set.
  CountedValues created_values;

  // The first variable the runs of a clause may take for values they make for themselves.
  uint32_t spare_variable = 0;

  Result<storage::TopologyBuilder*> statement_topology();
  void record(GraphEventKind kind, bool output, LedgerSubject subject);
};

struct WritePlanSplit {
  size_t prefix_len = 0;
  std::vector<size_t> write_op_indices;
  size_t write_end = 0;
  bool has_trailing_ops = false;
};

// Per CREATE clause (by its position among the plan's operations) of a statement whose writes
// are a closing run of CREATE clauses: the variables the later CREATE clauses of the run use.
using CreateLiveVariables = std::map<size_t, std::set<uint32_t>>;

// What every clause of one statement shares.
struct WriteContext {
  const StatementSession* session = nullptr;
  // Reads over pending writes point its project directory at their view for a while.
  rel::Lowerer* lowerer = nullptr;
  // A private copy: clauses may add expressions to its arena.
  ir::GraphPlan* plan = nullptr;
  const ParameterBindings* params = nullptr;
  rel::VarNames* bindings = nullptr;
  // When set, a CREATE keeps in the rows only the created variables later clauses use.
  const CreateLiveVariables* create_live = nullptr;
};

bool is_write_op(const ir::GraphOp& op);
Result<WritePlanSplit> split_write_plan(const ir::GraphPlan& plan);
// None unless the writes are consecutive CREATE clauses that end the statement.
std::optional<CreateLiveVariables> create_only_tail_shape(const ir::GraphPlan& plan,
                                                          const WritePlanSplit& split);
// `plan` (the rows before the writes) without the columns of nodes the closing CREATE clauses
// only connect: of a node referred to without labels or properties, and read by no property
// expression, they keep its identity and dense id, so the matches that find it carry nothing
// more. The plan as it was when the writes are not such clauses.
Result<relational::LogicalPlan> keep_identities_of_linked_nodes(relational::LogicalPlan plan,
                                                               const ir::GraphPlan& graph,
                                                               const WritePlanSplit& split);
// Every variable an expression refers to, its nested expressions included.
void collect_expression_variables(const ir::ExprArena& arena, ir::ExprId expr,
                                  std::set<uint32_t>& out);

// Lowers `ops` onto the working rows (their columns keep their qualifiers), binds the
// parameters and runs the plan. The result is at least one batch.
Result<StatementRows> execute_ops_over_rows(const WriteContext& context,
                                            std::span<const ir::GraphOp> ops,
                                            const WorkingRows& rows);
// The same as the rows' next state: the output schema of the lowered plan kept qualified.
Result<WorkingRows> run_ops_over_rows(const WriteContext& context, std::span<const ir::GraphOp> ops,
                                      const WorkingRows& rows);

// The trailing read part of a write statement, lowered over the working rows' schema with the
// parameters bound; none when nothing follows the last write.
Result<std::optional<relational::LogicalPlan>> plan_write_return_suffix(
    const WriteContext& context, const WritePlanSplit& split, const WorkingRows& rows);

// `position`: the clause's place among the plan's operations, for `WriteContext::create_live`.
Status execute_create_clause(const WriteContext& context, const ir::CreatePattern& pattern,
                             WorkingRows& rows, WriteState& state, size_t position = SIZE_MAX);
Status drive_write_statement(const WriteContext& context, std::span<const size_t> positions,
                             WorkingRows& rows, WriteState& state);
// Drop what the statement holds pending of deleted relationships or nodes (and their property
// records), so none of it is written; each returns how many items went.
size_t purge_deleted_edges(WriteState& state,
                           const std::unordered_set<storage::EntityUuid, storage::UuidHasher>& keys);
size_t purge_deleted_nodes(WriteState& state,
                           const std::unordered_set<storage::EntityUuid, storage::UuidHasher>& keys);
// Publishes everything the statement holds pending as one topology generation; a no-op when
// nothing is pending.
Status commit_write_state(WriteState& state);
// Whether running `ops` over the working rows reads stored tables, so that they must see what
// the statement holds pending.
bool ops_read_stored_graph(std::span<const ir::GraphOp> ops);

// A plan that only counts the working rows (an aggregation without grouping, straight over them,
// whose aggregates are all count() of nothing, a literal or a column), answered from the rows
// without running it; none for any other plan.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> answer_global_count(
    const relational::LogicalPlan& plan, const WorkingRows& rows);

Result<std::shared_ptr<arrow::RecordBatch>> build_write_summary(const WriteSummary& summary);
std::vector<LedgerEntry> export_provenance_ledger(const WriteState& state);

struct WriteOutcome {
  StatementRows rows;
  WriteSummary summary;
  std::vector<LedgerEntry> ledger;
};

// Runs a whole write statement over the session's project directory.
Result<WriteOutcome> run_write_statement(const StatementSession& session, const ir::GraphPlan& plan,
                                         const ParameterBindings& params);

}  // namespace kw::exec::driver
