#pragma once

#include <memory>

#include <arrow/type_fwd.h>

#include "contract/error.h"

namespace kw::storage {

// A node batch written before "type_ids" existed gains it (one-element lists of "type_id"),
// rebuilt against `topology_node_schema`; a batch that has it is returned unchanged.
Result<std::shared_ptr<arrow::RecordBatch>> upgrade_legacy_node_batch(
    const std::shared_ptr<arrow::RecordBatch>& batch);

}  // namespace kw::storage
