// The one-row receipt of a composite transaction, built from the request alone: a publication
// and every replay of it answer equal receipts.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>

#include "composite/composite_request.h"
#include "contract/error.h"

namespace kw::composite {

// The frozen schema, built afresh on each call.
std::shared_ptr<arrow::Schema> composite_receipt_schema();

Result<std::shared_ptr<arrow::RecordBatch>> build_composite_receipt(
    const CompositeTransactionRequest& request);
// The same with the identity already computed.
Result<std::shared_ptr<arrow::RecordBatch>> build_composite_receipt(
    const CompositeTransactionRequest& request, const Sha256Digest& identity);

// A recorded receipt must have the frozen schema and exactly one row.
Status check_prior_composite_receipt(const arrow::RecordBatch& batch);

}  // namespace kw::composite
