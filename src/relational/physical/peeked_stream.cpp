/*
 * Pulls batches from the wrapped stream until one has rows or it ends, queues what it read, and
 * replays that queue before pulling further.
 */
#include "relational/physical/peeked_stream.h"

#include <arrow/record_batch.h>

namespace kw::relational {

RelResult<std::unique_ptr<PeekedStream>> PeekedStream::open(StreamPtr stream) {
  auto out = std::make_unique<PeekedStream>(std::move(stream));
  while (true) {
    KW_ASSIGN_OR_RETURN(auto batch, out->stream_->next());
    if (batch == nullptr) {
      out->ended_ = true;
      break;
    }
    // Batches without rows are queued too, so `next` gives them in place.
    const bool rows = batch->num_rows() > 0;
    out->ahead_.push_back(std::move(batch));
    if (rows) {
      out->empty_ = false;
      break;
    }
  }
  return out;
}

RelResult<std::shared_ptr<arrow::RecordBatch>> PeekedStream::next() {
  if (!ahead_.empty()) {
    auto batch = std::move(ahead_.front());
    ahead_.pop_front();
    return batch;
  }
  if (ended_) return nullptr;
  return stream_->next();
}

}  // namespace kw::relational
