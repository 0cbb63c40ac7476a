// Attaching a label's node properties to rank and cluster result tables.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "algorithms/framework/algorithm_error.h"

namespace kw::algorithms {

// Appends every property column of the labels' property tables, sorted by (label, name),
// matched by `node_uuid`, always nullable. A property named like a result column is not
// attached: the fresh result column holds. `distinct_result_uuids` says that no two result
// rows share a node UUID, as when the selected nodes hold none twice.
std::expected<std::shared_ptr<arrow::RecordBatch>, AlgorithmError> materialize_algorithm_property(
    const std::filesystem::path& workspace, const std::vector<std::string>& labels,
    std::shared_ptr<arrow::RecordBatch> result, bool distinct_result_uuids = false);

}  // namespace kw::algorithms
