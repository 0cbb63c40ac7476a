/*
 * Wraps one non-null record batch as a complete query result.
 */
#include "api/query/single_batch_result.h"

#include <arrow/record_batch.h>

#include <utility>

namespace kw::api {

QueryResult single_batch_result(std::shared_ptr<arrow::RecordBatch> batch) {
  QueryResult result;
  // Schema and row count are read before the move below empties `batch`.
  result.schema = batch->schema();
  result.row_count = batch->num_rows();
  result.batches.push_back(std::move(batch));
  return result;
}

}  // namespace kw::api
