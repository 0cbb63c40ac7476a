/*
 * Runs the plan nodes that cut a row stream short, merge or redistribute partitions, chain several
 * inputs and flatten a list column. Work is pull based: execute sets up a stream, usually a lambda
 * over the child's stream, and batches move when the consumer calls next, with a null batch
 * marking the end. Counters such as the rows still to skip live in that lambda and not in the
 * const node, so each execute call starts from fresh state. The with_new_children methods never
 * alter a node; they build another one with the same settings over the given children.
 */
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "relational/expr_typing.h"
#include "relational/functions/function_util.h"
#include "relational/physical/operators.h"

namespace kw::relational {

namespace {

// Skips `skip` rows then passes at most `fetch` rows.
StreamPtr limit_stream(std::shared_ptr<RecordBatchStream> in, std::shared_ptr<arrow::Schema> schema,
                       size_t skip, std::optional<size_t> fetch) {
  // The lambda is mutable because its own copies of skip and fetch count down across calls. With
  // skip=5, fetch=4 and batches of 3 rows, the first batch is dropped whole (skip becomes 2), the
  // second yields its last row (fetch becomes 3), the third passes whole (fetch becomes 0), and
  // the next call ends the stream.
  return std::make_unique<FnStream>(
      std::move(schema),
      [in, skip, fetch]() mutable -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        while (true) {
          // Tested before pulling, so once the quota is used up the input is not asked for another
          // batch it would have to compute.
          if (fetch && *fetch == 0) return nullptr;
          KW_ASSIGN_OR_RETURN(auto b, in->next());
          if (!b) return nullptr;
          int64_t start = 0;
          if (skip > 0) {
            const auto s = std::min<int64_t>(static_cast<int64_t>(skip), b->num_rows());
            skip -= static_cast<size_t>(s);
            start = s;
          }
          int64_t n = b->num_rows() - start;
          if (fetch) {
            n = std::min<int64_t>(n, static_cast<int64_t>(*fetch));
            *fetch -= static_cast<size_t>(n);
          }
          // Nothing is left when the batch was empty or fell wholly inside the skipped rows.
          // Looping on avoids handing out an empty batch; only a null one means the end.
          if (n <= 0) continue;
          // Slice shares the batch's buffers, so trimming copies no column data.
          return b->Slice(start, n);
        }
      });
}

// "None" keeps an absent limit distinct from a limit of 0, which is printed as a number.
std::string fetch_text(std::optional<size_t> f) {
  return f ? std::to_string(*f) : std::string("None");
}

}  // namespace

GlobalLimitExec::GlobalLimitExec(ExecPlanPtr input, size_t skip, std::optional<size_t> fetch)
    : BaseExec(input->schema(), {input}), skip_(skip), fetch_(fetch) {}

// The schema is taken from the new child by the constructor; only skip and fetch carry over.
RelResult<ExecPlanPtr> GlobalLimitExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 1));
  return std::make_shared<GlobalLimitExec>(children[0], skip_, fetch_);
}

RelResult<StreamPtr> GlobalLimitExec::execute(size_t partition, TaskContextPtr context) const {
  KW_TRY(check_single_partition(*this, partition));
  // With a limit of 0 the child is never started, whatever it would cost to run.
  if (fetch_ && *fetch_ == 0) return make_memory_stream(schema(), {});
  KW_ASSIGN_OR_RETURN(auto in, execute_stream(children_[0], context));
  return limit_stream(std::shared_ptr<RecordBatchStream>(std::move(in)), schema(), skip_, fetch_);
}

std::string GlobalLimitExec::explain_line(DisplayFormat) const {
  return "GlobalLimitExec: skip=" + std::to_string(skip_) + ", fetch=" + fetch_text(fetch_);
}

// Keeps the input's partition count, since the limit applies to each partition separately:
// fetch=10 over 4 partitions can still let 40 rows through. A total limit needs a GlobalLimitExec
// above it.
LocalLimitExec::LocalLimitExec(ExecPlanPtr input, size_t fetch)
    : BaseExec(input->schema(), {input}, input->output_partitions()), fetch_(fetch) {}

RelResult<ExecPlanPtr> LocalLimitExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 1));
  return std::make_shared<LocalLimitExec>(children[0], fetch_);
}

RelResult<StreamPtr> LocalLimitExec::execute(size_t partition, TaskContextPtr context) const {
  if (fetch_ == 0) return make_memory_stream(schema(), {});
  // Runs just the child partition of the same number, unlike the other nodes here, which go
  // through execute_stream.
  KW_ASSIGN_OR_RETURN(auto in, children_[0]->execute(partition, context));
  return limit_stream(std::shared_ptr<RecordBatchStream>(std::move(in)), schema(), 0, fetch_);
}

std::string LocalLimitExec::explain_line(DisplayFormat) const {
  return "LocalLimitExec: fetch=" + std::to_string(fetch_);
}

CoalescePartitionsExec::CoalescePartitionsExec(ExecPlanPtr input, std::optional<size_t> fetch)
    : BaseExec(input->schema(), {input}), fetch_(fetch) {}

RelResult<ExecPlanPtr> CoalescePartitionsExec::with_new_children(
    std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 1));
  return std::make_shared<CoalescePartitionsExec>(children[0], fetch_);
}

// Replaces the limit instead of combining it with the present one; passing nullopt removes it.
// This node is left as it was, and the returned one shares its child.
ExecPlanPtr CoalescePartitionsExec::with_fetch(std::optional<size_t> limit) const {
  return std::make_shared<CoalescePartitionsExec>(children_[0], limit);
}

RelResult<StreamPtr> CoalescePartitionsExec::execute(size_t partition, TaskContextPtr context) const {
  KW_TRY(check_single_partition(*this, partition));
  KW_ASSIGN_OR_RETURN(auto in, execute_stream(children_[0], context));
  // Without a limit the child's stream is handed on directly, with no wrapper to pay for on each
  // batch.
  if (!fetch_) return in;
  return limit_stream(std::shared_ptr<RecordBatchStream>(std::move(in)), schema(), 0, fetch_);
}

std::string CoalescePartitionsExec::explain_line(DisplayFormat) const {
  return std::string("CoalescePartitionsExec") + (fetch_ ? ": fetch=" + std::to_string(*fetch_) : "");
}

RepartitionExec::RepartitionExec(ExecPlanPtr input, Partitioning partitioning, bool preserve_order)
    : BaseExec(input->schema(), {input}, partitioning.count), preserve_order_(preserve_order) {
  // The properties are held through a shared pointer, so they are copied, changed and swapped in,
  // which leaves any other holder of the old object unaffected. The base initialiser has already
  // read partitioning.count by the time the value is moved from.
  auto props = std::make_shared<PlanProperties>(*props_);
  props->partitioning = std::move(partitioning);
  props_ = std::move(props);
}

RelResult<ExecPlanPtr> RepartitionExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 1));
  return std::make_shared<RepartitionExec>(children[0], props_->partitioning, preserve_order_);
}

// Each call opens the child itself and keeps the batches whose position, modulo the partition
// count, equals the requested partition. Batches are passed whole, never split. With 3 partitions,
// partition 1 returns batches 1, 4, 7 and so on, counting from 0.
RelResult<StreamPtr> RepartitionExec::execute(size_t partition, TaskContextPtr context) const {
  const size_t n = output_partitions();
  // This check also protects the modulo below: with a count of 0 every partition number is
  // refused, so no division by zero can occur.
  if (partition >= n) {
    return rel_fail(EngineError::internal("RepartitionExec has no partition " + std::to_string(partition)));
  }
  KW_ASSIGN_OR_RETURN(auto in, execute_stream(children_[0], context));
  std::shared_ptr<RecordBatchStream> src(std::move(in));
  size_t index = 0;
  // Round robin by batch; hash partitioning is not offered by the planner, so every other kind
  // falls back to it as well.
  return StreamPtr(std::make_unique<FnStream>(
      schema(), [src, index, n, partition]() mutable -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        while (true) {
          KW_ASSIGN_OR_RETURN(auto b, src->next());
          if (!b) return nullptr;
          // The index advances for discarded batches too, because it must reflect the position in
          // the child's stream and not the number returned.
          if (index++ % n == partition) return b;
        }
      }));
}

std::string RepartitionExec::explain_line(DisplayFormat) const {
  const auto& p = props_->partitioning;
  std::string kind = p.kind == Partitioning::Kind::kRoundRobinBatch ? "RoundRobinBatch"
                     : p.kind == Partitioning::Kind::kHash          ? "Hash"
                                                                    : "Unknown";
  return "RepartitionExec: partitioning=" + kind + "(" + std::to_string(p.count) + ")" +
         (preserve_order_ ? ", preserve_order=true" : "");
}

UnionExec::UnionExec(std::vector<ExecPlanPtr> inputs, std::shared_ptr<arrow::Schema> schema)
    : BaseExec(std::move(schema), std::move(inputs)) {}

RelResult<ExecPlanPtr> UnionExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 1));
  return std::make_shared<UnionExec>(std::move(children), schema());
}

// Drains the inputs one after another in child order, so all rows of the first come before those
// of the second. The lambda holds its own copies of the child pointers, schema and context, and
// thus does not depend on this node staying alive.
RelResult<StreamPtr> UnionExec::execute(size_t partition, TaskContextPtr context) const {
  KW_TRY(check_single_partition(*this, partition));
  auto inputs = children_;
  auto out_schema = schema();
  size_t pos = 0;
  std::shared_ptr<RecordBatchStream> cur;
  return StreamPtr(std::make_unique<FnStream>(
      out_schema, [inputs, out_schema, context, pos, cur]() mutable
      -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        while (true) {
          // An input is opened only once the one before it has ended, so later inputs cost nothing
          // if the consumer stops early.
          if (!cur) {
            if (pos >= inputs.size()) return nullptr;
            KW_ASSIGN_OR_RETURN(auto s, execute_stream(inputs[pos++], context));
            cur = std::move(s);
          }
          KW_ASSIGN_OR_RETURN(auto b, cur->next());
          if (!b) {
            cur.reset();
            continue;
          }
          arrow::ArrayVector cols;
          // Columns are matched by position, not by name. Those whose type differs from the output
          // field are cast, because the batch built below claims the output schema for every
          // column.
          for (int i = 0; i < out_schema->num_fields(); ++i) {
            auto c = b->column(i);
            const auto& want = out_schema->field(i)->type();
            if (!c->type()->Equals(*want)) {
              KW_ASSIGN_OR_RETURN(auto d, cast_datum(arrow::Datum(c), want, false));
              c = d.make_array();
            }
            cols.push_back(std::move(c));
          }
          return arrow::RecordBatch::Make(out_schema, b->num_rows(), std::move(cols));
        }
      }));
}

// The schema comes from the caller because the list column changes type: the output has the
// input's columns in the same order, with the list's element type at the unnested position.
UnnestExec::UnnestExec(ExecPlanPtr input, size_t column, std::shared_ptr<arrow::Schema> schema)
    : BaseExec(std::move(schema), {input}), column_(column) {}

RelResult<ExecPlanPtr> UnnestExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 1));
  return std::make_shared<UnnestExec>(children[0], column_, schema());
}

RelResult<StreamPtr> UnnestExec::execute(size_t partition, TaskContextPtr context) const {
  KW_TRY(check_single_partition(*this, partition));
  KW_ASSIGN_OR_RETURN(auto in, execute_stream(children_[0], context));
  std::shared_ptr<RecordBatchStream> src(std::move(in));
  const int col = static_cast<int>(column_);
  auto out_schema = schema();
  return StreamPtr(std::make_unique<FnStream>(
      out_schema, [src, col, out_schema]() -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        while (true) {
          KW_ASSIGN_OR_RETURN(auto b, src->next());
          if (!b) return nullptr;
          auto list = b->column(col);
          // The code below reads the column as a plain ListArray, so the two other list layouts
          // are converted first; the static_cast would be invalid for them.
          if (list->type_id() == arrow::Type::FIXED_SIZE_LIST || list->type_id() == arrow::Type::LARGE_LIST) {
            KW_ASSIGN_OR_RETURN(auto d, cast_datum(arrow::Datum(list), arrow::list(list->type()->field(0)), false));
            list = d.make_array();
          }
          const auto& l = static_cast<const arrow::ListArray&>(*list);
          // Parent row of every element, and the element positions.
          arrow::Int64Builder parents;
          // Elements are recorded by absolute position in the child values array, which is what
          // l.values() exposes even when the list column is a slice. For [[7, 8], null, [], [9]]
          // with no slots behind the null, parents become 0, 0, 3 and elems 0, 1, 2.
          arrow::Int64Builder elems;
          for (int64_t i = 0; i < l.length(); ++i) {
            // Null lists yield no row. The test is needed because the offsets of a null entry may
            // still span values; empty lists drop out through the inner loop.
            if (l.IsNull(i)) continue;
            const int64_t s = l.value_offset(i);
            const int64_t e = l.value_offset(i + 1);
            for (int64_t k = s; k < e; ++k) {
              REL_ARROW_TRY(parents.Append(i));
              REL_ARROW_TRY(elems.Append(k));
            }
          }
          std::shared_ptr<arrow::Array> pi;
          std::shared_ptr<arrow::Array> ei;
          REL_ARROW_TRY(parents.Finish(&pi));
          REL_ARROW_TRY(elems.Finish(&ei));
          // A batch holding only null or empty lists produces nothing, so the next one is read.
          if (pi->length() == 0) continue;
          arrow::ArrayVector cols;
          // The list column is replaced by its elements, while the others repeat the parent row's
          // value once per element. Both index arrays have the same length, so the columns stay
          // aligned.
          for (int c = 0; c < b->num_columns(); ++c) {
            if (c == col) {
              KW_ASSIGN_OR_RETURN(auto v, take(l.values(), ei));
              cols.push_back(std::move(v));
            } else {
              KW_ASSIGN_OR_RETURN(auto v, take(b->column(c), pi));
              cols.push_back(std::move(v));
            }
          }
          return arrow::RecordBatch::Make(out_schema, pi->length(), std::move(cols));
        }
      }));
}

std::string UnnestExec::explain_line(DisplayFormat) const {
  return "UnnestExec: column=" + schema()->field(static_cast<int>(column_))->name();
}

}  // namespace kw::relational
