/*
 * Runs physical plans and prints them. `collect` goes through `execute_stream`, which joins a
 * plan's partitions into one pull stream, and then `drain`, which pulls that stream to its end
 * while counting each batch against a memory reservation. Nothing is computed until a stream is
 * pulled, and the first error ends the run. `display_physical_plan` walks the same operator tree
 * to render it as text.
 */
#include "relational/physical/execution_plan.h"

#include <arrow/api.h>

#include <algorithm>

#include "contract/cancellation.h"
#include "runtime/cpu_count.h"
#include "relational/functions/function.h"
#include "relational/physical/operators.h"
#include "relational/plan_schema.h"

namespace kw::relational {

size_t default_thread_count() {
  return runtime::usable_cpu_count();
}

// Each call builds a separate context with its own memory budget, so reservations made in two
// default contexts are not added together.
std::shared_ptr<TaskContext> TaskContext::make_default() {
  return std::make_shared<TaskContext>(ConfigOptions{}, FunctionRegistry::default_registry());
}

// The children are handed over as the same pointers; `reset_state` is not called on them here.
RelResult<ExecPlanPtr> ExecutionPlan::reset_state() const { return with_new_children(children()); }

ExecPlanPtr ExecutionPlan::with_fetch(std::optional<size_t>) const { return nullptr; }

RelStatus check_single_partition(const ExecutionPlan& plan, size_t partition) {
  if (partition != 0) {
    return rel_fail(EngineError::internal(plan.name() + " only has partition 0, got " +
                                          std::to_string(partition)));
  }
  return {};
}

namespace {

class MergedStream final : public RecordBatchStream {
 public:
  MergedStream(ExecPlanPtr plan, TaskContextPtr ctx)
      : plan_(std::move(plan)), ctx_(std::move(ctx)), schema_(plan_->schema()) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  // Partitions are opened lazily and in order: partition 1 is executed only after the stream of
  // partition 0 has answered null. A partition without batches just sends the loop on to the next.
  RelResult<std::shared_ptr<arrow::RecordBatch>> next() override {
    while (!done_) {
      if (!current_) {
        if (partition_ >= plan_->output_partitions()) {
          done_ = true;
          break;
        }
        auto s = plan_->execute(partition_++, ctx_);
        if (!s) {
          // Set before the error is returned, so a later call answers null instead of going on
          // with the next partition.
          done_ = true;
          return rel_fail(s.error());
        }
        current_ = std::move(*s);
      }
      auto b = current_->next();
      if (!b) {
        done_ = true;
        return b;
      }
      // A null here ends one partition, not the merged stream.
      if (*b) return b;
      current_.reset();
    }
    return nullptr;
  }

 private:
  // Must stay declared before `schema_`: members are initialised in declaration order, and the
  // constructor reads the schema through `plan_`.
  ExecPlanPtr plan_;
  TaskContextPtr ctx_;
  std::shared_ptr<arrow::Schema> schema_;
  size_t partition_ = 0;
  StreamPtr current_;
  bool done_ = false;
};

class VectorStream final : public RecordBatchStream {
 public:
  VectorStream(std::shared_ptr<arrow::Schema> schema,
               std::vector<std::shared_ptr<arrow::RecordBatch>> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  RelResult<std::shared_ptr<arrow::RecordBatch>> next() override {
    if (pos_ >= batches_.size()) return nullptr;
    // The vector keeps its own pointer to a batch handed out, so the batches live at least as long
    // as this stream.
    return batches_[pos_++];
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  size_t pos_ = 0;
};

std::string schema_text(const arrow::Schema& schema) {
  std::string out = "[";
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (i) out += ", ";
    const auto& f = *schema.field(i);
    out += f.name();
    out += ':';
    out += type_display(*f.type());
    if (f.nullable()) out += ";N";
  }
  return out + "]";
}

// Parents come before their children, two spaces per level: an operator at depth 2 is indented by
// four.
void display(const ExecutionPlan& plan, DisplayFormat format, size_t depth, std::string& out) {
  out.append(depth * 2, ' ');
  out += plan.explain_line(format);
  if (format == DisplayFormat::kVerbose) {
    out += ", schema=";
    out += schema_text(*plan.schema());
  }
  out += '\n';
  for (const auto& c : plan.children()) display(*c, format, depth + 1, out);
}

}  // namespace

RelResult<StreamPtr> execute_stream(const ExecPlanPtr& plan, TaskContextPtr context) {
  // An `execute` error surfaces here for a single partition, but only on the first `next` for a
  // merged stream. Zero partitions also take the merged path and end at once.
  if (plan->output_partitions() == 1) return plan->execute(0, std::move(context));
  return StreamPtr(std::make_unique<MergedStream>(plan, std::move(context)));
}

RelResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> drain(RecordBatchStream& stream) {
  MemoryReservation uncounted;
  return drain(stream, uncounted);
}

RelResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> drain(RecordBatchStream& stream,
                                                                 MemoryReservation& held) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  const MemoryBudgetScope scope(held.budget() ? held.budget() : MemoryBudgetScope::current());
  while (true) {
    // Asked before each pull, so a cancelled call stops between batches and drops those already
    // gathered.
    if (CallCancellationScope::requested()) {
      return rel_fail(EngineError::external(call_cancelled_error()));
    }
    KW_ASSIGN_OR_RETURN(auto b, stream.next());
    if (!b) break;
    // Counted before it is stored: when the reservation cannot grow, the error leaves without this
    // batch being added.
    KW_TRY(held.grow_for(*b));
    out.push_back(std::move(b));
  }
  return out;
}

RelResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> collect(const ExecPlanPtr& plan,
                                                                   TaskContextPtr context) {
  // Counted while it is gathered; once returned the result is the caller's.
  MemoryReservation held = context->reserve_memory();
  // `context` is moved away here, so the reservation has to be taken first.
  KW_ASSIGN_OR_RETURN(auto stream, execute_stream(plan, std::move(context)));
  return drain(*stream, held);
}

std::string display_physical_plan(const ExecutionPlan& plan, DisplayFormat format) {
  std::string out;
  display(plan, format, 0, out);
  // Each operator line ends in a newline; the last one is cut off.
  if (!out.empty()) out.pop_back();
  return out;
}

StreamPtr make_memory_stream(std::shared_ptr<arrow::Schema> schema,
                             std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
  return std::make_unique<VectorStream>(std::move(schema), std::move(batches));
}

}  // namespace kw::relational
