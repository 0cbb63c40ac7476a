// Attaching a label's node properties to rank and cluster result tables.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "algorithms/framework/algorithm_error.h"
#include "storage/catalog/parquet_reading.h"

namespace kw::algorithms {

// Appends every property column of the labels' property tables, sorted by (label, name),
// matched by `node_uuid`, always nullable. `labels` come in the order their values win: a node's
// value in an earlier table stands, a later table fills in what it lacks, and tables that hold a
// property as different kinds give one column of mixed kinds, as a query does. A property named
// like a result column is not attached: the fresh result column holds. `distinct_result_uuids`
// says that no two result rows share a node UUID, as when the selected nodes hold none twice.
std::expected<std::shared_ptr<arrow::RecordBatch>, AlgorithmError> materialize_algorithm_property(
    const std::filesystem::path& workspace, const std::vector<std::string>& labels,
    std::shared_ptr<arrow::RecordBatch> result, bool distinct_result_uuids = false);

// The same in two steps, so that the tables can be read beside the algorithm's run: the labels'
// property tables in the order given, then their columns attached to a result.
struct AttachedPropertyTable {
  std::string label;
  storage::BatchList batches;
};
using AttachedPropertyTables = std::vector<AttachedPropertyTable>;
std::expected<AttachedPropertyTables, AlgorithmError> read_attached_property_tables(
    const std::filesystem::path& workspace, const std::vector<std::string>& labels);
std::expected<std::shared_ptr<arrow::RecordBatch>, AlgorithmError> attach_property_tables(
    const AttachedPropertyTables& tables, std::shared_ptr<arrow::RecordBatch> result,
    bool distinct_result_uuids = false);
// Whether the tables are worth reading beside the run: every one a small file, whose read costs
// a call mostly its fixed steps and holds little memory meanwhile, and not all of them decoded
// before.
bool property_tables_read_aside(const std::filesystem::path& workspace,
                                const std::vector<std::string>& labels);

}  // namespace kw::algorithms
