// Bulk construction: one Arrow input of nodes or of edges becomes exactly one new generation,
// idempotently by the caller's operation UUID, and a receipt tells each row's entity.
#pragma once

#include <arrow/type_fwd.h>

#include <expected>
#include <memory>
#include <span>

#include "api/engine/engine.h"
#include "bulk/bulk_errors.h"

namespace kw::api {

using BulkPublicationResult = std::expected<std::shared_ptr<arrow::RecordBatch>, bulk::BulkError>;

BulkPublicationResult publish_bulk_nodes(const KnotWright& engine, const Uuid& operation_uuid,
                                         std::span<const std::shared_ptr<arrow::RecordBatch>> batches);
BulkPublicationResult publish_bulk_edges(const KnotWright& engine, const Uuid& operation_uuid,
                                         std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

}  // namespace kw::api
