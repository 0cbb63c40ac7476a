#include "api/query/statement_executor.h"

#include <arrow/api.h>

#include <mutex>

#include "api/engine/ontology_adapters.h"
#include "runtime/fork_safe_mutex.h"
#include "exec/adjacency/adjacency_state.h"
#include "exec/driver/read_statement.h"
#include "exec/driver/write_driver.h"
#include "relational/physical/execution_plan.h"

namespace kw::api {

namespace {

runtime::ForkSafeMutex g_driver_mutex;  // "statement driver lock"
StatementDriver g_driver;
StreamOpener g_opener;

// Reads share the engine's adjacency across statements; a write builds its own, since its
// clauses change the topology under it.
std::shared_ptr<exec::AdjacencyState> statement_adjacency(const StatementRequest& request) {
  if (request.is_write || request.adjacency == nullptr ||
      request.adjacency->workspace() != request.write_target) {
    return nullptr;
  }
  return request.adjacency->current(request.ontology != nullptr, request.writes);
}

exec::driver::StatementSession statement_session(const StatementRequest& request) {
  auto adjacency = statement_adjacency(request);
  const bool refreshed = adjacency != nullptr;
  exec::driver::StatementSession session{
      exec::build_executor_session(request.catalog, request.ontology, request.write_target,
                                   request.ontology != nullptr, std::move(adjacency), refreshed,
                                   request.memory_limit_bytes),
      request.write_target,
      request.ontology_mode != ir::OntologyMode::kExploratory,
      request.ontology_mode,
      request.runtime_catalog,
      false,
      nullptr,
      // Strict mode checks with it the SET map keys only the running statement knows.
      strict_ontology_lookup(request.ontology_mode, request.ontology)};
  if (!request.is_write) session.lowered = request.lowered;
  return session;
}

// The caller's parameters themselves: a copy would cost as much as the largest value.
const exec::ParameterBindings& parameter_bindings(const StatementRequest& request) {
  static const exec::ParameterBindings kNone;
  return request.params != nullptr ? *request.params : kNone;
}

MutationLog mutation_log_of(const std::vector<exec::driver::LedgerEntry>& ledger) {
  MutationLog log;
  for (const auto& entry : ledger) {
    auto& entities = log.by_kind[static_cast<uint8_t>(entry.kind)];
    for (const auto* subjects : {&entry.inputs, &entry.outputs}) {
      for (const auto& [kind, uuid] : *subjects) {
        MutatedEntity entity;
        entity.relationship = kind == 1;
        entity.uuid = Uuid(uuid);
        entity.input = subjects == &entry.inputs;
        entities.push_back(entity);
      }
    }
  }
  return log;
}

Result<StatementOutcome> run_statement(const StatementRequest& request) {
  if (request.plan == nullptr) return fail(KwError::execution("statement has no plan"));
  const auto session = statement_session(request);
  const auto& params = parameter_bindings(request);
  StatementOutcome outcome;
  if (!request.is_write) {
    KW_ASSIGN_OR_RETURN(auto rows, exec::driver::run_read_statement(session, *request.plan, params));
    outcome.schema = std::move(rows.schema);
    outcome.batches = std::move(rows.batches);
    return outcome;
  }
  KW_ASSIGN_OR_RETURN(auto written, exec::driver::run_write_statement(session, *request.plan, params));
  if (request.adjacency) request.adjacency->invalidate();
  outcome.schema = std::move(written.rows.schema);
  outcome.batches = std::move(written.rows.batches);
  const auto& s = written.summary;
  outcome.summary = s;
  // Any change publishes, also one the ledger names no entity for (labels alone), and so does a
  // MERGE that only matched: its provenance records what it read.
  if (!s.all_zero() || !written.ledger.empty()) {
    outcome.mutation_log = mutation_log_of(written.ledger);
  }
  return outcome;
}

// Hands the engine's batches to Arrow readers one at a time.
class StreamReader final : public arrow::RecordBatchReader {
 public:
  StreamReader(std::shared_ptr<arrow::Schema> schema, relational::StreamPtr stream,
               std::shared_ptr<relational::MemoryBudget> run)
      : schema_(std::move(schema)), stream_(std::move(stream)), run_(std::move(run)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    // Each batch is pulled as part of the one run: what the run keeps for its batches (the node
    // tables a startNode call reads) is read once for the whole stream, not once a batch, and
    // what it builds (adjacency lists) counts against the statement's memory limit, as in an
    // execute.
    const relational::MemoryBudgetScope scope(run_);
    auto next = stream_->next();
    if (!next) {
      // The reader's consumer sees only this text: the engine's code and its own words.
      const KwError error = exec::driver::execution_error(next.error());
      return arrow::Status::ExecutionError(std::string(error.code()) + ": " + error.message());
    }
    *batch = std::move(*next);
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  relational::StreamPtr stream_;
  std::shared_ptr<relational::MemoryBudget> run_;
};

Result<std::shared_ptr<arrow::RecordBatchReader>> open_stream(const StatementRequest& request) {
  if (request.plan == nullptr) return fail(KwError::execution("statement has no plan"));
  const auto session = statement_session(request);
  const auto& params = parameter_bindings(request);
  KW_ASSIGN_OR_RETURN(auto resolved,
                      exec::driver::resolve_skip_limit_expressions(session, *request.plan, params));
  KW_ASSIGN_OR_RETURN(auto lowered, exec::driver::lower_read_statement(session, resolved, params));
  const auto task = session.exec.context->task_ctx();
  auto stream = relational::execute_stream(lowered.plan, task);
  if (!stream) return fail(exec::driver::execution_error(stream.error()));
  return std::shared_ptr<arrow::RecordBatchReader>(std::make_shared<StreamReader>(
      lowered.plan->schema(), std::move(*stream), task->memory()));
}

}  // namespace

Result<StatementOutcome> run_engine_statement(const StatementRequest& request) {
  return run_statement(request);
}

Result<StatementOutcome> drive_statement_future(const StatementRequest& request) {
  if (request.is_write && request.write_target.empty()) {
    return fail(KwError::execution(
        "write statements require a write target; build the session with new_with_target"));
  }
  StatementDriver driver;
  {
    std::lock_guard lock(g_driver_mutex);
    driver = g_driver;
  }
  if (driver) return driver(request);
  return run_statement(request);
}

ScopedStatementDriver::ScopedStatementDriver(StatementDriver driver) {
  std::lock_guard lock(g_driver_mutex);
  previous_ = std::exchange(g_driver, std::move(driver));
}

ScopedStatementDriver::~ScopedStatementDriver() {
  std::lock_guard lock(g_driver_mutex);
  g_driver = std::move(previous_);
}

Result<std::shared_ptr<arrow::RecordBatchReader>> open_read_stream(
    const StatementRequest& request) {
  StreamOpener opener;
  {
    std::lock_guard lock(g_driver_mutex);
    opener = g_opener;
  }
  if (opener) return opener(request);
  return open_stream(request);
}

ScopedStreamOpener::ScopedStreamOpener(StreamOpener opener) {
  std::lock_guard lock(g_driver_mutex);
  previous_ = std::exchange(g_opener, std::move(opener));
}

ScopedStreamOpener::~ScopedStreamOpener() {
  std::lock_guard lock(g_driver_mutex);
  g_opener = std::move(previous_);
}

}  // namespace kw::api
