/*
 * Streams rows already held in memory, or an empty or single all-null row result, as the leaves of
 * a physical plan, and holds two parts that operators share: the plan properties set up by
 * BaseExec and the pull step of FnStream. MemoryExec::execute gathers one partition's batches and
 * moves them into a closure, which the consumer then drives through FnStream::next until a null
 * batch marks the end. The read position and the rows left under the limit live in that closure,
 * so running a plan node leaves the node unchanged.
 */
#include <arrow/api.h>

#include <algorithm>

#include "contract/cancellation.h"
#include "relational/physical/operators.h"

namespace kw::relational {

BaseExec::BaseExec(std::shared_ptr<arrow::Schema> schema, std::vector<ExecPlanPtr> children,
                   size_t partitions, EmissionType emission)
    : children_(std::move(children)) {
  auto props = std::make_shared<PlanProperties>();
  props->schema = std::move(schema);
  props->partitioning = Partitioning::unknown(partitions);
  props->emission = emission;
  props_ = std::move(props);
}

// This is a lower bound: with n = 2, three children pass and one fails.
RelStatus BaseExec::expect_children(const std::vector<ExecPlanPtr>& children, size_t n) const {
  if (children.size() < n) {
    return rel_fail(EngineError::internal(name() + " needs " + std::to_string(n) + " children, got " +
                                          std::to_string(children.size())));
  }
  return {};
}

// End of stream and failure are both final. Dropping next_ releases whatever the closure captured,
// such as batches, without waiting for the stream to be destroyed. An error is reported once and
// later calls return null, so the caller must act on the first one.
RelResult<std::shared_ptr<arrow::RecordBatch>> FnStream::next() {
  if (done_) return nullptr;
  // Every operator's batch passes here, which makes it the place where a cancelled call stops.
  if (CallCancellationScope::requested()) {
    done_ = true;
    next_ = nullptr;
    return rel_fail(EngineError::external(call_cancelled_error()));
  }
  auto r = next_();
  if (!r || !*r) {
    done_ = true;
    next_ = nullptr;
  }
  return r;
}

StreamPtr batch_slices(std::shared_ptr<arrow::Schema> schema,
                       std::shared_ptr<arrow::RecordBatch> batch, int64_t batch_size) {
  // A size of 0 would make n 0 below, so the position would never advance and empty slices would
  // come out forever.
  batch_size = std::max<int64_t>(1, batch_size);
  int64_t at = 0;
  return std::make_unique<FnStream>(
      std::move(schema),
      [batch = std::move(batch), at, batch_size]() mutable -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        if (at >= batch->num_rows()) return std::shared_ptr<arrow::RecordBatch>();
        // Ten rows with a batch size of 4 come out as 4, 4 and 2.
        const int64_t n = std::min(batch_size, batch->num_rows() - at);
        auto slice = batch->Slice(at, n);
        at += n;
        return slice;
      });
}

namespace {

// The projection lists field positions in output order, so [2, 0] also reorders. Schema metadata
// is carried over.
std::shared_ptr<arrow::Schema> project_schema(const std::shared_ptr<arrow::Schema>& schema,
                                              const std::optional<std::vector<size_t>>& projection) {
  if (!projection) return schema;
  arrow::FieldVector fields;
  for (size_t i : *projection) fields.push_back(schema->field(static_cast<int>(i)));
  return arrow::schema(std::move(fields), schema->metadata());
}

}  // namespace

// A table without partitions still reports one, and execute answers it with an empty stream. The
// base is initialized first, so the projected schema is worked out before table_schema is moved
// from.
MemoryExec::MemoryExec(std::shared_ptr<arrow::Schema> table_schema,
                       std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>> partitions,
                       std::optional<std::vector<size_t>> projection, std::optional<size_t> fetch)
    : BaseExec(project_schema(table_schema, projection), {}, std::max<size_t>(partitions.size(), 1)),
      table_schema_(std::move(table_schema)),
      partitions_(std::move(partitions)),
      projection_(std::move(projection)),
      fetch_(fetch) {}

// The unprojected table schema is passed on because the constructor applies the projection again.
RelResult<ExecPlanPtr> MemoryExec::with_new_children(std::vector<ExecPlanPtr>) const {
  return std::make_shared<MemoryExec>(table_schema_, partitions_, projection_, fetch_);
}

// The new limit replaces the old one, even when it is larger; nullopt removes it.
ExecPlanPtr MemoryExec::with_fetch(std::optional<size_t> limit) const {
  return std::make_shared<MemoryExec>(table_schema_, partitions_, projection_, limit);
}

RelResult<StreamPtr> MemoryExec::execute(size_t partition, TaskContextPtr context) const {
  if (partition >= output_partitions()) {
    return rel_fail(EngineError::internal("MemoryExec has no partition " + std::to_string(partition)));
  }
  // A table held as one large batch is handed on in slices of the batch size, so the operators
  // above it can work on several slices at once.
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // Without a context, batches stay whole. The minimum of 1 keeps the slicing loop below moving.
  const auto slice = context == nullptr
                         ? INT64_MAX
                         : static_cast<int64_t>(std::max<size_t>(context->batch_size(), 1));
  if (partition < partitions_.size()) {
    for (const auto& b : partitions_[partition]) {
      if (b->num_rows() <= slice) {
        batches.push_back(b);
        continue;
      }
      for (int64_t at = 0; at < b->num_rows(); at += slice) batches.push_back(b->Slice(at, slice));
    }
  }
  const auto out_schema = schema();
  auto proj = projection_;
  // Each stream starts with its own copy of the limit, so it counts rows per partition: fetch = 5
  // over two partitions can give up to 10 rows.
  auto remaining = fetch_;
  size_t pos = 0;
  return StreamPtr(std::make_unique<FnStream>(
      out_schema,
      [batches = std::move(batches), out_schema, proj, remaining,
       pos]() mutable -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        while (pos < batches.size()) {
          if (remaining && *remaining == 0) return nullptr;
          auto b = batches[pos++];
          if (proj) {
            arrow::ArrayVector cols;
            // Projection positions refer to the columns of the table, so stored batches must have
            // the table's column layout.
            for (size_t i : *proj) cols.push_back(b->column(static_cast<int>(i)));
            // The row count is passed explicitly, so an empty projection still reports how many
            // rows there are.
            b = arrow::RecordBatch::Make(out_schema, b->num_rows(), std::move(cols));
          } else if (!b->schema()->Equals(*out_schema, false)) {
            // The same columns are put under the declared schema without a cast.
            b = arrow::RecordBatch::Make(out_schema, b->num_rows(), b->columns());
          }
          if (remaining) {
            const auto n = std::min<int64_t>(b->num_rows(), static_cast<int64_t>(*remaining));
            // With a limit of 5 and two batches of 4 rows, this gives 4 rows, then 1; the next
            // pull ends the stream.
            b = b->Slice(0, n);
            *remaining -= static_cast<size_t>(n);
          }
          if (b->num_rows() == 0) continue;
          return b;
        }
        return nullptr;
      }));
}

// The partition sizes are counts of batches, not rows.
std::string MemoryExec::explain_line(DisplayFormat) const {
  std::string out = "MemoryExec: partitions=" + std::to_string(partitions_.size()) +
                    ", partition_sizes=[";
  for (size_t i = 0; i < partitions_.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(partitions_[i].size());
  }
  out += "]";
  if (projection_) {
    out += ", projection=[";
    const auto s = schema();
    for (int i = 0; i < s->num_fields(); ++i) {
      if (i) out += ", ";
      out += s->field(i)->name();
    }
    out += "]";
  }
  if (fetch_) out += ", fetch=" + std::to_string(*fetch_);
  return out;
}

EmptyExec::EmptyExec(std::shared_ptr<arrow::Schema> schema, bool one_row)
    : BaseExec(std::move(schema), {}), one_row_(one_row) {}

RelResult<ExecPlanPtr> EmptyExec::with_new_children(std::vector<ExecPlanPtr>) const {
  return std::make_shared<EmptyExec>(schema(), one_row_);
}

RelResult<StreamPtr> EmptyExec::execute(size_t partition, TaskContextPtr) const {
  KW_TRY(check_single_partition(*this, partition));
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  if (one_row_) {
    // One row: every column null (there are usually none).
    arrow::ArrayVector cols;
    for (const auto& f : schema()->fields()) {
      auto a = arrow::MakeArrayOfNull(f->type(), 1);
      if (!a.ok()) return rel_fail(from_arrow_status(a.status()));
      cols.push_back(*a);
    }
    // The explicit count of 1 keeps the row even when the schema has no fields.
    batches.push_back(arrow::RecordBatch::Make(schema(), 1, std::move(cols)));
  }
  return make_memory_stream(schema(), std::move(batches));
}

}  // namespace kw::relational
