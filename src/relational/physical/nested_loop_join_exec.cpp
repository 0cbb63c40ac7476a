/*
 * Joins two inputs by testing every left row against every right row, for conditions given as an
 * arbitrary filter. The first pull on the stream gathers the right side into one batch, then cuts
 * the left side into small chunks that a parallel map hands to pair_chunk; later pulls just read
 * the mapped results. Each chunk is joined on its own, since whether a left row matched can be
 * decided from the complete right side alone. The right batch is shared by all chunks and only
 * read once built.
 */
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "relational/functions/function_util.h"
#include "relational/physical/operators.h"
#include "relational/physical/peeked_stream.h"
#include "relational/parallel.h"

namespace kw::relational {

NestedLoopJoinExec::NestedLoopJoinExec(ExecPlanPtr left, ExecPlanPtr right,
                                       std::optional<PhysicalExprPtr> filter, JoinType type,
                                       std::shared_ptr<arrow::Schema> schema)
    : BaseExec(std::move(schema), {std::move(left), std::move(right)}),
      filter_(std::move(filter)),
      type_(type) {}

RelResult<ExecPlanPtr> NestedLoopJoinExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 2));
  return std::make_shared<NestedLoopJoinExec>(children[0], children[1], filter_, type_, schema());
}

std::string NestedLoopJoinExec::explain_line(DisplayFormat) const {
  if (name() == "CrossJoinExec") return "CrossJoinExec";
  std::string out = "NestedLoopJoinExec: join_type=" + std::string(join_type_name(type_));
  if (filter_) out += ", filter=" + (*filter_)->to_string();
  return out;
}

namespace {

// When valid is given it must hold one byte per value, and a 0 byte makes that entry null. Used as
// a take index, a null entry gives a null in the result, which is how unmatched left rows get
// their empty right columns.
RelResult<std::shared_ptr<arrow::Array>> int64s(const std::vector<int64_t>& v,
                                                const std::vector<uint8_t>* valid = nullptr) {
  arrow::Int64Builder b;
  if (valid) {
    REL_ARROW_TRY(b.AppendValues(v.data(), static_cast<int64_t>(v.size()), valid->data()));
  } else {
    REL_ARROW_TRY(b.AppendValues(v.data(), static_cast<int64_t>(v.size())));
  }
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

// Places the left columns before the right ones, so the schema passed in must follow that order.
// The two index arrays must be equally long, as the row count is read from li.
RelResult<std::shared_ptr<arrow::RecordBatch>> pair_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                          const arrow::RecordBatch& l,
                                                          const std::shared_ptr<arrow::Array>& li,
                                                          const arrow::RecordBatch& r,
                                                          const std::shared_ptr<arrow::Array>& ri) {
  arrow::ArrayVector cols;
  for (int c = 0; c < l.num_columns(); ++c) {
    KW_ASSIGN_OR_RETURN(auto a, take(l.column(c), li));
    cols.push_back(std::move(a));
  }
  for (int c = 0; c < r.num_columns(); ++c) {
    KW_ASSIGN_OR_RETURN(auto a, take(r.column(c), ri));
    cols.push_back(std::move(a));
  }
  return arrow::RecordBatch::Make(schema, li->length(), std::move(cols));
}

}  // namespace

RelResult<StreamPtr> NestedLoopJoinExec::execute(size_t partition, TaskContextPtr context) const {
  KW_TRY(check_single_partition(*this, partition));
  auto left = children_[0];
  auto right = children_[1];
  auto filter = filter_;
  const JoinType type = type_;
  auto out_schema = schema();
  // The filter sees the left columns followed by the right ones, whichever join type is run. The
  // output schema cannot serve for this, because semi and anti joins return left columns only.
  arrow::FieldVector both = left->schema()->fields();
  for (const auto& f : right->schema()->fields()) both.push_back(f->WithNullable(true));
  auto both_schema = arrow::schema(both);
  const int64_t batch_size = std::max<int64_t>(1, static_cast<int64_t>(context->batch_size()));
  std::shared_ptr<arrow::RecordBatch> rrows;
  std::shared_ptr<RecordBatchStream> probe;
  const size_t threads = context->threads();
  // Pairs of one chunk of left rows with every right row, filtered; null when none is kept.
  auto pair_chunk = [=](const std::shared_ptr<arrow::RecordBatch>& rrows,
                        const std::shared_ptr<arrow::RecordBatch>& lb)
      -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
          const int64_t rn = rrows->num_rows();
          const int64_t lpos = 0;
          const int64_t end = lb->num_rows();
          std::vector<int64_t> li;
          std::vector<int64_t> ri;
          // The space needed is the full product of both row counts, which is why the caller keeps
          // the chunks small.
          li.reserve(static_cast<size_t>((end - lpos) * rn));
          ri.reserve(static_cast<size_t>((end - lpos) * rn));
          // Pairs are listed by left row: 2 left and 3 right rows give li = 0,0,0,1,1,1 and ri =
          // 0,1,2,0,1,2. Filtering keeps this order, and the merge further down relies on it.
          for (int64_t i = lpos; i < end; ++i) {
            for (int64_t k = 0; k < rn; ++k) {
              li.push_back(i);
              ri.push_back(k);
            }
          }
          std::vector<uint8_t> matched(static_cast<size_t>(lb->num_rows()), 0);
          KW_ASSIGN_OR_RETURN(auto la, int64s(li));
          KW_ASSIGN_OR_RETURN(auto ra, int64s(ri));
          KW_ASSIGN_OR_RETURN(auto pairs, pair_batch(both_schema, *lb, la, *rrows, ra));
          std::vector<int64_t> kl;
          std::vector<int64_t> kr;
          if (filter) {
            KW_ASSIGN_OR_RETURN(auto m, (*filter)->evaluate(*pairs));
            KW_ASSIGN_OR_RETURN(auto ma, to_array(m, pairs->num_rows()));
            // A filter that is an untyped null yields an array of type NA, which cannot be read as
            // a BooleanArray. All false gives the same outcome, as a null condition never matches.
            if (ma->type_id() == arrow::Type::NA) {
              KW_ASSIGN_OR_RETURN(ma, to_array(arrow::Datum(std::make_shared<arrow::BooleanScalar>(false)), pairs->num_rows()));
            }
            const auto& mb = static_cast<const arrow::BooleanArray&>(*ma);
            for (int64_t k = 0; k < mb.length(); ++k) {
              if (mb.IsValid(k) && mb.Value(k)) {
                kl.push_back(li[static_cast<size_t>(k)]);
                kr.push_back(ri[static_cast<size_t>(k)]);
              }
            }
          } else {
            kl = li;
            kr = ri;
          }
          for (int64_t i : kl) matched[static_cast<size_t>(i)] = 1;
          std::shared_ptr<arrow::RecordBatch> out;
          if (type == JoinType::kInner || type == JoinType::kLeft) {
            std::vector<int64_t> ol;
            std::vector<int64_t> orr;
            std::vector<uint8_t> rv;
            size_t k = 0;
            // Walks the left rows and the sorted kept pairs side by side. For a left join of rows
            // 0 and 1 with kl = 1,1 and kr = 0,2, row 0 has no pair and is padded, giving ol =
            // 0,1,1, orr = 0,0,2 and rv = 0,1,1.
            for (int64_t i = lpos; i < end; ++i) {
              bool any = false;
              while (k < kl.size() && kl[k] == i) {
                ol.push_back(i);
                orr.push_back(kr[k]);
                rv.push_back(1);
                ++k;
                any = true;
              }
              if (!any && type == JoinType::kLeft) {
                ol.push_back(i);
                // Only a placeholder: the 0 pushed to rv turns this index into a null, so right
                // row 0 is not what gets joined, and the right side may even be empty.
                orr.push_back(0);
                rv.push_back(0);
              }
            }
            KW_ASSIGN_OR_RETURN(auto a, int64s(ol));
            KW_ASSIGN_OR_RETURN(auto b, int64s(orr, &rv));
            KW_ASSIGN_OR_RETURN(out, pair_batch(out_schema, *lb, a, *rrows, b));
          } else {
            // A semi join keeps left rows with a match; any other type reaching this branch keeps
            // those without one. Either way a left row appears at most once, however many right
            // rows it matched.
            const bool want = type == JoinType::kLeftSemi;
            std::vector<int64_t> keep;
            for (int64_t i = lpos; i < end; ++i) {
              if ((matched[static_cast<size_t>(i)] != 0) == want) keep.push_back(i);
            }
            KW_ASSIGN_OR_RETURN(auto a, int64s(keep));
            KW_ASSIGN_OR_RETURN(out, take_batch(*lb, a));
          }
          if (out->num_rows() > 0) return out;
          return nullptr;
  };
  // The right side is held for the whole join.
  auto held = std::make_shared<MemoryReservation>(context->reserve_memory());
  return StreamPtr(std::make_unique<FnStream>(
      out_schema, [=]() mutable -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        // An unset rrows means the join has not started. Doing the setup here, not in execute,
        // means neither input is opened until the first batch is asked for.
        if (!rrows) {
          // Every join here keeps only left rows: no left row, no output, and the right side
          // (often the rest of the statement) is never built.
          KW_ASSIGN_OR_RETURN(auto ls, execute_stream(left, context));
          KW_ASSIGN_OR_RETURN(auto peeked, PeekedStream::open(std::move(ls)));
          if (peeked->empty()) return nullptr;
          KW_ASSIGN_OR_RETURN(auto rs, execute_stream(right, context));
          KW_ASSIGN_OR_RETURN(auto rb, drain(*rs, *held));
          KW_ASSIGN_OR_RETURN(rrows, concat_batches(right->schema(), rb));
          const int64_t rn = rrows->num_rows();
          // With no right rows, inner and semi joins cannot return anything. The other types go
          // on, since their unmatched left rows are still output.
          if (rn == 0 && (type == JoinType::kInner || type == JoinType::kLeftSemi)) return nullptr;
          // Chunks of left rows whose pairs stay near one batch.
          std::shared_ptr<RecordBatchStream> left_rows(std::move(peeked));
          std::shared_ptr<arrow::RecordBatch> lb;
          int64_t lpos = 0;
          auto chunks = std::make_shared<FnStream>(
              left->schema(), [=]() mutable -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
                // A loop, not a single test, so that empty left batches are passed over.
                while (!lb || lpos >= lb->num_rows()) {
                  KW_ASSIGN_OR_RETURN(lb, left_rows->next());
                  lpos = 0;
                  if (!lb) return nullptr;
                }
                // A batch size of 8192 and 1000 right rows give chunks of 8 left rows, or 8000
                // pairs. With 20000 right rows the division gives 0, and the lower bound of 1
                // keeps the stream advancing. With no right rows there are no pairs to limit, so
                // the whole left batch goes at once.
                const int64_t chunk = std::max<int64_t>(1, rn == 0 ? lb->num_rows() : batch_size / std::max<int64_t>(rn, 1));
                const int64_t end = std::min(lb->num_rows(), lpos + chunk);
                auto out = lb->Slice(lpos, end - lpos);
                lpos = end;
                return out;
              });
          auto built = rrows;
          // The mapped function owns copies of the right batch pointer and of pair_chunk.
          // Everything pair_chunk builds is local to the call, so chunks can be processed at the
          // same time without locking.
          probe = make_parallel_map_stream(out_schema, std::move(chunks), threads,
                                           [built, pair_chunk](const std::shared_ptr<arrow::RecordBatch>& lb) {
                                             return pair_chunk(built, lb);
                                           });
        }
        return probe->next();
      }));
}

}  // namespace kw::relational
