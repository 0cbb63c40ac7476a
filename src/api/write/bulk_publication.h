// Bulk construction: one Arrow input of nodes or of edges becomes exactly one new generation,
// idempotently by the caller's operation UUID, and a receipt tells each row's entity.
#pragma once

#include <arrow/type_fwd.h>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "api/engine/engine.h"
#include "bulk/bulk_errors.h"

namespace kw::api {

using BulkPublicationResult = std::expected<std::shared_ptr<arrow::RecordBatch>, bulk::BulkError>;

// `named` is the label or relation type the caller gave for every row (add_nodes, add_edges):
// an input without rows is refused for it as its rows would be, and publishes nothing.
BulkPublicationResult publish_bulk_nodes(const KnotWright& engine, const Uuid& operation_uuid,
                                         std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                         std::optional<std::string_view> named = std::nullopt);
BulkPublicationResult publish_bulk_edges(const KnotWright& engine, const Uuid& operation_uuid,
                                         std::span<const std::shared_ptr<arrow::RecordBatch>> batches,
                                         std::optional<std::string_view> named = std::nullopt);

}  // namespace kw::api
