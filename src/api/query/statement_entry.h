// `execute`: a Cypher text and its parameters become a bound statement, run and finished.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/engine/engine.h"
#include "api/query/statement_cache.h"
#include "api/query/statement_executor.h"
#include "cypher/ast.h"
#include "ir/binder/binder.h"
#include "ir/graph_plan.h"

namespace kw::api {

struct QueryResult {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  int64_t row_count = 0;
  std::optional<WriteSummary> summary;
};

Result<QueryResult> execute(const KnotWright& engine, std::string_view text);
Result<QueryResult> execute_with_params(const KnotWright& engine, std::string_view text,
                                        const ir::ParameterMap& params);
// The same for a statement that creates one relationship between `endpoints` (source, then
// target): its provenance names them in that order.
Result<QueryResult> execute_ordered_edge(const KnotWright& engine, std::string_view text,
                                         const ir::ParameterMap& params,
                                         const std::vector<Uuid>& endpoints);
// The read-only road of checkpoint views: no parameters, and a statement that writes anywhere
// is refused before it runs.
Result<QueryResult> run_internal_query(const KnotWright& engine, std::string_view text);

// Whether the operations, or a plan nested in one of them (optional match, existence test,
// pattern comprehension, union input), aggregate: such a statement has its parameter values
// inlined before it is planned.
bool plan_contains_aggregate(std::span<const ir::GraphOp> ops);

// Which road a statement is prepared for.
enum class StatementRoad : uint8_t { kExecute, kInternal, kStream };

// Parse, bind and check a statement on one of the engine's workers, whatever the stack of the
// calling thread.
Result<ir::GraphPlan> prepare_statement(const KnotWright& engine, std::string_view text,
                                        const ir::ParameterMap& params, StatementRoad road);

// `prepare_statement` through the engine's statement cache: a read prepared before in the
// engine's present state, with the same text and kinds of parameter values, is taken from it.
Result<std::shared_ptr<const PreparedStatement>> prepare_cached_statement(
    const KnotWright& engine, std::string_view text, const ir::ParameterMap& params,
    StatementRoad road);

// A private copy of the procedure registry for one bind.
Result<std::shared_ptr<const ir::binder::ProcedureTable>> lock_procedure_registry(
    const KnotWright& engine);

bool value_contains_uuid(const ir::LiteralValue& value);

// Binds against a private copy of the catalog when a parameter holds a UUID, so that a misused
// typed UUID parameter is reported as such.
Status check_uuid_parameter_usage(const cypher::AstQuery& query, const ir::ParameterMap& params,
                                  const KnotWright& engine,
                                  std::shared_ptr<const ir::binder::ProcedureTable> procedures);

// Drops the engine's own id columns, hands heterogeneous values out in their readable form
// and sets the statement metadata.
Result<QueryResult> finish_query_result(StatementOutcome outcome, const ir::GraphPlan& plan,
                                        ir::OntologyMode mode,
                                        const ontology::SharedOntologyHandle& ontology);

}  // namespace kw::api
