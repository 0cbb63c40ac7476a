#pragma once

#include <deque>
#include <memory>

#include <arrow/type_fwd.h>

#include "relational/physical/execution_plan.h"

namespace kw::relational {

// A stream read ahead up to its first batch with rows, so that a join can tell that a side
// holds no row before it builds the other one; the batches come out as the stream gave them.
class PeekedStream final : public RecordBatchStream {
 public:
  static RelResult<std::unique_ptr<PeekedStream>> open(StreamPtr stream);
  // Not read ahead yet: `open` reads it.
  explicit PeekedStream(StreamPtr stream) : stream_(std::move(stream)) {}

  // Whether the stream ended without a row.
  bool empty() const { return empty_; }
  // The first batch with rows, until `next` hands it on; null when there is none.
  std::shared_ptr<arrow::RecordBatch> first_rows() const {
    return empty_ || ahead_.empty() ? nullptr : ahead_.back();
  }
  std::shared_ptr<arrow::Schema> schema() const override { return stream_->schema(); }
  RelResult<std::shared_ptr<arrow::RecordBatch>> next() override;

 private:
  StreamPtr stream_;
  std::deque<std::shared_ptr<arrow::RecordBatch>> ahead_;
  bool empty_ = true;
  bool ended_ = false;
};

}  // namespace kw::relational
