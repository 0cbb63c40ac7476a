// The one seam between the engine and the statement executor: the engine hands over a bound
// plan with everything it needs and receives the statement's rows, counters and mutation log.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "api/engine/engine.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"
#include "exec/driver/lowered_read_slot.h"
#include "exec/driver/write_summary.h"
#include "ir/graph_plan.h"
#include "storage/catalog/graph_catalog.h"

namespace kw::api {

using WriteSummary = exec::driver::WriteSummary;

struct MutatedEntity {
  bool relationship = false;
  Uuid uuid;
  // Read by the change rather than written by it; kinds whose subjects all have one role
  // (deletions, matched merges, a created relationship's endpoints) need not set it.
  bool input = false;
  bool operator==(const MutatedEntity&) const = default;
};

// What a write changed, by kind of change.
struct MutationLog {
  std::map<uint8_t, std::vector<MutatedEntity>> by_kind;
  // When set, the inputs of the created relationship in this order rather than by UUID: the
  // endpoints a caller named, source first.
  std::vector<Uuid> ordered_edge_inputs;
};

struct StatementOutcome {
  std::shared_ptr<arrow::Schema> schema;  // none for a write that ends with a write
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  std::optional<WriteSummary> summary;
  std::optional<MutationLog> mutation_log;
};

// Everything one statement runs against; the write target is the graph workspace.
struct StatementRequest {
  bool is_write = false;
  const ir::GraphPlan* plan = nullptr;
  const ir::ParameterMap* params = nullptr;
  std::shared_ptr<storage::GraphCatalog> catalog;
  std::shared_ptr<ir::binder::SharedRuntimeCatalog> runtime_catalog;
  ontology::SharedOntologyHandle ontology;
  ir::OntologyMode ontology_mode = ir::OntologyMode::kExploratory;
  std::filesystem::path write_target;
  std::shared_ptr<EngineAdjacency> adjacency;
  // The engine's write coordinator count, read under the statement's slot: while it and the
  // adjacency's invalidation count hold, the kept adjacency answers without a look at the files.
  std::optional<uint64_t> writes;
  // The working memory each execution may hold; the machine's default when absent.
  std::optional<uint64_t> memory_limit_bytes;
  // A prepared read's kept lowering, when the engine is still in the state it was prepared in.
  std::shared_ptr<exec::driver::LoweredReadSlot> lowered;
};

using StatementDriver = std::function<Result<StatementOutcome>(const StatementRequest&)>;

// Runs the statement to completion on the calling thread through the statement executor.
Result<StatementOutcome> drive_statement_future(const StatementRequest& request);
// The statement executor itself, whatever driver stands in for it.
Result<StatementOutcome> run_engine_statement(const StatementRequest& request);

using StreamOpener = std::function<Result<std::shared_ptr<arrow::RecordBatchReader>>(
    const StatementRequest&)>;

// Lowers a read statement with its parameters as given and starts it as a record-batch stream.
Result<std::shared_ptr<arrow::RecordBatchReader>> open_read_stream(const StatementRequest& request);

// Replaces the driver for the life of the object (process-wide), so tests can stand in for the
// executor.
class ScopedStatementDriver final {
 public:
  explicit ScopedStatementDriver(StatementDriver driver);
  ~ScopedStatementDriver();
  ScopedStatementDriver(const ScopedStatementDriver&) = delete;
  ScopedStatementDriver& operator=(const ScopedStatementDriver&) = delete;

 private:
  StatementDriver previous_;
};

class ScopedStreamOpener final {
 public:
  explicit ScopedStreamOpener(StreamOpener opener);
  ~ScopedStreamOpener();
  ScopedStreamOpener(const ScopedStreamOpener&) = delete;
  ScopedStreamOpener& operator=(const ScopedStreamOpener&) = delete;

 private:
  StreamOpener previous_;
};

}  // namespace kw::api
