// The paging frame of the recorded-run reads.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <span>

#include "contract/error.h"
#include "contract/uuid.h"
#include "invocation/page_tokens.h"

namespace kw::api {

// The window of `rows` (one-row batches of `schema`) that the request asks for, with a
// "kw-page-v1:" token for the rest in `knotwright.next_page_token` unless it is the last page.
Result<std::shared_ptr<arrow::RecordBatch>> page_algorithm_run_records(
    std::span<const std::shared_ptr<arrow::RecordBatch>> rows,
    const std::shared_ptr<arrow::Schema>& schema, const Uuid& generation,
    const invocation::PageRequest& page);

}  // namespace kw::api
