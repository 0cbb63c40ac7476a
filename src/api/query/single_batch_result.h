// The result form of verbs that answer with one ready record batch rather than a statement's
// stream.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>

#include "api/query/statement_entry.h"

namespace kw::api {

// The batch's schema is shared, not copied; no write summary.
QueryResult single_batch_result(std::shared_ptr<arrow::RecordBatch> batch);

}  // namespace kw::api
