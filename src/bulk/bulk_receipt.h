// The receipt of a bulk publication: one row per input row telling the entity it became.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>

#include "bulk/bulk_contract.h"
#include "contract/error.h"

namespace kw::bulk {

const std::shared_ptr<arrow::Schema>& bulk_receipt_schema();

Result<std::shared_ptr<arrow::RecordBatch>> build_bulk_node_receipt(
    const BulkRows& rows, const Uuid& operation_uuid, const Uuid& publication_generation_uuid);
Result<std::shared_ptr<arrow::RecordBatch>> build_bulk_edge_receipt(
    const BulkRows& rows, const Uuid& operation_uuid, const Uuid& publication_generation_uuid);
// The same, the receipt's identity column taking the derived identities out of `rows` (left
// without them, of size zero) instead of copying them: for the last reader of those rows.
Result<std::shared_ptr<arrow::RecordBatch>> build_bulk_node_receipt_taking_identities(
    BulkRows& rows, const Uuid& operation_uuid, const Uuid& publication_generation_uuid);
Result<std::shared_ptr<arrow::RecordBatch>> build_bulk_edge_receipt_taking_identities(
    BulkRows& rows, const Uuid& operation_uuid, const Uuid& publication_generation_uuid);

// Frees the endpoint identities of edge rows where the receipt takes the input's own columns
// instead, so they are not held while the receipt is built.
void release_shared_endpoint_identities(BulkRows& rows);

// The generation UUID a bulk operation publishes: derived from the operation and every
// validated row, so the same input under the same operation always names the same generation.
// The rows' text may be rendered by two workers; it is hashed in row order either way.
Result<Uuid> derive_bulk_publication_uuid(EntityKind kind, const Uuid& operation_uuid,
                                          const BulkRows& rows, const BulkWorkers& workers = {});

}  // namespace kw::bulk
