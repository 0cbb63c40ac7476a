/*
 * Sorts the whole input of one partition in memory and hands it out in slices. The stream made by
 * SortExec::execute does nothing until its first pull; then it drains the child, joins the
 * batches, evaluates the key expressions, gets row indices from sort_indices and gathers the rows
 * in that order. Later pulls just move a position through the sorted batch.
 */
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "relational/function_util.h"
#include "relational/operators.h"

namespace kw::relational {

namespace cp = arrow::compute;

// Returns row positions in sorted order, not rows. asc and nulls_first must have an entry for each
// key, and the key arrays must be equally long, as they become columns of one batch.
RelResult<std::shared_ptr<arrow::Array>> sort_indices(
    const std::vector<std::shared_ptr<arrow::Array>>& keys, const std::vector<bool>& asc,
    const std::vector<bool>& nulls_first, std::optional<size_t> limit) {
  arrow::FieldVector fields;
  std::vector<cp::SortKey> sort_keys;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Generated names k0, k1 and so on tie each sort key to its column, even when two keys come
    // from the same expression.
    std::string name = "k";
    name += std::to_string(i);
    fields.push_back(arrow::field(name, keys[i]->type()));
    sort_keys.emplace_back(name, asc[i] ? cp::SortOrder::Ascending : cp::SortOrder::Descending,
                           nulls_first[i] ? cp::NullPlacement::AtStart : cp::NullPlacement::AtEnd);
  }
  const int64_t rows = keys.empty() ? 0 : keys[0]->length();
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), rows, keys);
  cp::SortOptions opts(sort_keys);
  auto r = cp::SortIndices(arrow::Datum(batch), opts);
  if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
  std::shared_ptr<arrow::Array> idx = *r;
  // The limit cuts the finished order: with 25 rows and a limit of 10, the first 10 indices
  // remain. A limit of 25 or more changes nothing.
  if (limit && static_cast<int64_t>(*limit) < idx->length()) {
    idx = idx->Slice(0, static_cast<int64_t>(*limit));
  }
  return idx;
}

// Declares one output partition and final emission, since the first sorted row is unknown until
// the input has ended.
SortExec::SortExec(std::vector<PhysicalSortExpr> keys, ExecPlanPtr input, std::optional<size_t> fetch)
    : BaseExec(input->schema(), {input}, 1, EmissionType::kFinal), keys_(std::move(keys)), fetch_(fetch) {}

RelResult<ExecPlanPtr> SortExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 1));
  return std::make_shared<SortExec>(keys_, children[0], fetch_);
}

ExecPlanPtr SortExec::with_fetch(std::optional<size_t> limit) const {
  return std::make_shared<SortExec>(keys_, children_[0], limit);
}

RelResult<StreamPtr> SortExec::execute(size_t partition, TaskContextPtr context) const {
  KW_TRY(check_single_partition(*this, partition));
  auto input = children_[0];
  auto keys = keys_;
  auto fetch = fetch_;
  auto out_schema = schema();
  // At least 1, because a batch size of 0 would hand out empty batches without advancing pos.
  const int64_t batch_size = std::max<int64_t>(1, static_cast<int64_t>(context->batch_size()));
  std::shared_ptr<arrow::RecordBatch> sorted;
  int64_t pos = 0;
  bool started = false;
  // Captures copies of the input, keys and limit, so the stream does not depend on this node
  // staying alive.
  return StreamPtr(std::make_unique<FnStream>(
      out_schema, [=]() mutable -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        if (!started) {
          // Set before the work, so a pull after an error or an empty input finds sorted null and
          // ends the stream instead of running the child again.
          started = true;
          KW_ASSIGN_OR_RETURN(auto stream, execute_stream(input, context));
          KW_ASSIGN_OR_RETURN(auto batches, drain(*stream));
          KW_ASSIGN_OR_RETURN(auto all, concat_batches(out_schema, batches));
          if (all->num_rows() == 0) return nullptr;
          std::vector<std::shared_ptr<arrow::Array>> key_arrays;
          std::vector<bool> asc;
          std::vector<bool> nf;
          for (const auto& k : keys) {
            // Evaluated on the joined batch, so the indices from the sort are valid positions for
            // take_batch.
            KW_ASSIGN_OR_RETURN(auto a, evaluate_to_array(*k.expr, *all));
            key_arrays.push_back(std::move(a));
            asc.push_back(k.asc);
            nf.push_back(k.nulls_first);
          }
          KW_ASSIGN_OR_RETURN(auto idx, sort_indices(key_arrays, asc, nf, fetch));
          KW_ASSIGN_OR_RETURN(sorted, take_batch(*all, idx));
        }
        if (!sorted || pos >= sorted->num_rows()) return nullptr;
        // 2500 sorted rows at a batch size of 1024 leave as 1024, 1024 and 452. The slices share
        // the sorted batch's buffers.
        const int64_t n = std::min(batch_size, sorted->num_rows() - pos);
        auto out = sorted->Slice(pos, n);
        pos += n;
        return out;
      }));
}

std::string SortExec::explain_line(DisplayFormat) const {
  // With a fetch of 10 and one descending key that prints as a, this gives "SortExec:
  // TopK(fetch=10), expr=[a DESC NULLS LAST]".
  std::string out = fetch_ ? "SortExec: TopK(fetch=" + std::to_string(*fetch_) + "), expr=["
                           : std::string("SortExec: expr=[");
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (i) out += ", ";
    out += keys_[i].expr->to_string() + (keys_[i].asc ? " ASC" : " DESC") +
           (keys_[i].nulls_first ? " NULLS FIRST" : " NULLS LAST");
  }
  return out + "]";
}

}  // namespace kw::relational
