// `execute_stream`: a read statement as a lazily pulled, finished record-batch stream.
#pragma once

#include <arrow/result.h>
#include <arrow/type_fwd.h>

#include <memory>
#include <string_view>

#include "api/engine/engine.h"
#include "api/query/result_shaper.h"

namespace kw::api {

struct StatementStream {
  std::shared_ptr<arrow::RecordBatchReader> stream;
  std::shared_ptr<arrow::Schema> schema;
  // Keeps the runtime up while the stream is consumed, also after the engine is gone.
  std::shared_ptr<RuntimeHolder> runtime;
};

// One item of a statement's result stream as the caller sees it: an error passes unchanged, a
// batch is rebuilt under the shaper's schema, and a batch too narrow for the shaper becomes the
// item's error.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> shape_stream_item(
    const QueryResultShaper& shaper, arrow::Result<std::shared_ptr<arrow::RecordBatch>> item);

// Wraps `stream` so its schema and every batch are shaped like the result of `execute`. Each
// pull holds a read slot of `coordinator`, so no pull sees a write half done.
std::shared_ptr<arrow::RecordBatchReader> finish_result_stream(
    std::shared_ptr<arrow::RecordBatchReader> stream, QueryResultShaper shaper,
    std::shared_ptr<WriteCoordinator> coordinator);

Result<std::shared_ptr<arrow::RecordBatchReader>> open_statement_stream(
    const KnotWright& engine, std::string_view text, const ir::ParameterMap& params);

Result<StatementStream> execute_stream(const KnotWright& engine, std::string_view text,
                                       const ir::ParameterMap& params);

// A lower layer's failure as a Storage error carrying its display text.
KwError storage_error_from(const KwError& error);

}  // namespace kw::api
