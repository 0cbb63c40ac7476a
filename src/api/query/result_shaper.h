// Every query result leaves the engine through the shaper: the engine's own dense id columns are
// dropped and the schema carries the statement's metadata.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "contract/error.h"
#include "ir/graph_plan.h"
#include "ir/ids.h"
#include "ontology/ontology_handle.h"

namespace kw::api {

struct QueryResultShaper {
  std::vector<size_t> source_indices;
  std::shared_ptr<arrow::Schema> schema;
  // Per kept column: whether it leaves in its readable form (heterogeneous values as unions).
  std::vector<bool> readable;
};

// The output names the statement's own projection gives; a `node_id` or `edge_id` column among
// them is the caller's and stays in the result.
std::set<std::string, std::less<>> projected_names(const ir::GraphPlan& plan);

// Drops the columns named `node_id` or `edge_id` unless they are in `user_columns`; columns
// holding heterogeneous values are handed out in their readable form.
QueryResultShaper build_result_shaper(const arrow::Schema& schema, ir::OntologyMode mode,
                                      const ontology::SharedOntologyHandle& ontology,
                                      const std::set<std::string, std::less<>>& user_columns);

Result<std::shared_ptr<arrow::RecordBatch>> shape_result_batch(
    const QueryResultShaper& shaper, const std::shared_ptr<arrow::RecordBatch>& batch);

}  // namespace kw::api
