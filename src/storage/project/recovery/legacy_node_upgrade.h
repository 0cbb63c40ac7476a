// Node tables written before the label list `type_ids` existed, read in the current form.
#pragma once

#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "relational/error.h"

namespace kw::storage {

// Each batch without "type_ids" gains it after "type_id" (one-element lists) and takes the
// topology node schema; a batch that has it passes unchanged. The first failure ends the read
// and no batch is returned.
relational::RelResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> upgrade_legacy_node_batches(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// The same for one batch, with the engine error converted for storage callers (the topology
// writer appending to an old node table, the query catalog reading one).
Result<std::shared_ptr<arrow::RecordBatch>> upgrade_legacy_node_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch);

}  // namespace kw::storage
