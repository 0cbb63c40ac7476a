/*
 * Aggregates the whole input in one pass: an Arrow Grouper turns group keys into dense ids, and
 * one accumulator per aggregate folds the rows under those ids. Plain aggregates are updated batch
 * by batch; rows for DISTINCT or ORDER BY are buffered and fed in by flush_buffer once the input
 * is drained. Functions without a grouped accumulator run through PerGroupAdapter, and keys the
 * Grouper cannot take are grouped by encoded bytes while FirstValueGroups supplies their output.
 * An id never changes once given, which lets accumulators, buffers and key columns share it. The
 * finished result is held whole and handed out in slices.
 */
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/row/grouper.h>

#include "relational/expr_typing.h"
#include "relational/function_util.h"
#include "relational/operators.h"
#include "relational/row_encoding.h"

namespace kw::relational {

namespace cp = arrow::compute;

namespace {

// Drives one plain accumulator per group for functions without a grouped accumulator.
class PerGroupAdapter final : public GroupsAccumulator {
 public:
  PerGroupAdapter(std::shared_ptr<const AggregateFunction> func, AccumulatorArgs args)
      : func_(std::move(func)), args_(std::move(args)) {}

  // Sorts the rows by group with a counting sort, so that an accumulator gets one contiguous slice
  // per batch. For g = {1, 0, 1} and two groups the offsets become {0, 1, 3} and the order {1, 0,
  // 2}: group 0 owns position 0, group 1 positions 1 and 2. Ids must be below num_groups, since
  // they index the offsets directly.
  RelStatus update(const std::vector<std::shared_ptr<arrow::Array>>& values, const uint32_t* g,
                   int64_t n, size_t num_groups) override {
    KW_TRY(grow(num_groups));
    // Rows by group, in input order within each group.
    std::vector<int64_t> offsets(num_groups + 1, 0);
    for (int64_t i = 0; i < n; ++i) ++offsets[g[i] + 1];
    for (size_t k = 0; k < num_groups; ++k) offsets[k + 1] += offsets[k];
    std::vector<int64_t> order(static_cast<size_t>(n));
    std::vector<int64_t> cursor(offsets.begin(), offsets.end() - 1);
    // Walking the input forwards keeps the sort stable, which matters to functions whose result
    // depends on row order.
    for (int64_t i = 0; i < n; ++i) order[static_cast<size_t>(cursor[g[i]]++)] = i;
    arrow::Int64Builder ib;
    REL_ARROW_TRY(ib.AppendValues(order));
    std::shared_ptr<arrow::Array> idx;
    REL_ARROW_TRY(ib.Finish(&idx));
    std::vector<std::shared_ptr<arrow::Array>> sorted;
    for (const auto& v : values) {
      KW_ASSIGN_OR_RETURN(auto t, take(v, idx));
      sorted.push_back(std::move(t));
    }
    for (size_t k = 0; k < num_groups; ++k) {
      const int64_t s = offsets[k];
      const int64_t e = offsets[k + 1];
      if (e == s) continue;
      std::vector<std::shared_ptr<arrow::Array>> slice;
      for (const auto& v : sorted) slice.push_back(v->Slice(s, e - s));
      KW_TRY(accs_[k]->update_batch(slice));
    }
    return {};
  }

  RelResult<std::shared_ptr<arrow::Array>> evaluate(size_t num_groups) override {
    // With no input batch update is not called for a streamed aggregate, yet the single global
    // group still needs an accumulator to give its empty result.
    KW_TRY(grow(num_groups));
    std::unique_ptr<arrow::ArrayBuilder> builder;
    const auto& type = args_.return_field->type();
    REL_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder));
    for (size_t k = 0; k < num_groups; ++k) {
      KW_ASSIGN_OR_RETURN(auto s, accs_[k]->evaluate());
      // The builder rejects a scalar whose type differs from its own, so a function that answers
      // in another type is cast to the declared one.
      if (!s->type->Equals(*type)) {
        KW_ASSIGN_OR_RETURN(auto d, cast_datum(arrow::Datum(s), type, false));
        s = d.scalar();
      }
      REL_ARROW_TRY(builder->AppendScalar(*s));
    }
    std::shared_ptr<arrow::Array> out;
    REL_ARROW_TRY(builder->Finish(&out));
    return out;
  }

 private:
  // Adds accumulators up to n and never drops any, since groups are only added while input arrives
  // and accs_[k] must stay with id k.
  RelStatus grow(size_t n) {
    while (accs_.size() < n) {
      KW_ASSIGN_OR_RETURN(auto acc, func_->accumulator(args_));
      accs_.push_back(std::move(acc));
    }
    return {};
  }

  std::shared_ptr<const AggregateFunction> func_;
  AccumulatorArgs args_;
  std::vector<std::unique_ptr<Accumulator>> accs_;
};

// The first value each group saw: the output of group keys that are grouped by their
// encoding.
class FirstValueGroups final : public GroupsAccumulator {
 public:
  explicit FirstValueGroups(std::shared_ptr<arrow::DataType> type) : type_(std::move(type)) {}
  // Notes the global position of each group's first row, counted over the rows of all updates so
  // far and not within the current batch. Rows are scanned forwards, so the earliest row of a
  // group wins.
  RelStatus update(const std::vector<std::shared_ptr<arrow::Array>>& values, const uint32_t* g,
                   int64_t n, size_t num_groups) override {
    const int64_t base = rows_;
    bool used = false;
    first_.resize(num_groups, -1);
    for (int64_t i = 0; i < n; ++i) {
      if (first_[g[i]] < 0) {
        first_[g[i]] = base + i;
        used = true;
      }
    }
    rows_ += n;
    // Chunks without a first value are still counted so that positions stay global.
    chunks_.push_back(used ? values[0] : values[0]->Slice(0, 0));
    starts_.push_back(base);
    return {};
  }
  // Maps each global position to its chunk and then into the concatenated kept rows. With batches
  // of 3, 2 and 4 rows where the second brought no new group, starts_ is {0, 3, 5} and kept_base
  // {0, 3, 3}; position 6 falls in the third chunk and becomes 3 + (6 - 5) = 4.
  RelResult<std::shared_ptr<arrow::Array>> evaluate(size_t num_groups) override {
    first_.resize(num_groups, -1);
    // Positions into the concatenation of the kept chunks.
    std::vector<int64_t> kept_base(chunks_.size());
    int64_t acc = 0;
    for (size_t c = 0; c < chunks_.size(); ++c) {
      kept_base[c] = acc;
      acc += chunks_[c]->length();
    }
    arrow::Int64Builder ib;
    for (size_t k = 0; k < num_groups; ++k) {
      const int64_t pos = first_[k];
      if (pos < 0) {
        // A null index makes take yield a null, so a group without a row comes out as null.
        REL_ARROW_TRY(ib.AppendNull());
        continue;
      }
      const size_t c = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin() - 1);
      REL_ARROW_TRY(ib.Append(kept_base[c] + (pos - starts_[c])));
    }
    std::shared_ptr<arrow::Array> idx;
    REL_ARROW_TRY(ib.Finish(&idx));
    KW_ASSIGN_OR_RETURN(auto all, concat_arrays(chunks_, type_));
    return take(all, idx);
  }

 private:
  std::shared_ptr<arrow::DataType> type_;
  std::vector<std::shared_ptr<arrow::Array>> chunks_;
  std::vector<int64_t> starts_;
  // Indexed by group id: the global position of the group's first row, or -1 while it has none.
  std::vector<int64_t> first_;
  int64_t rows_ = 0;
};

// Rows of a DISTINCT or ORDER BY aggregate, kept until the input ends.
struct Buffered {
  // Entry c of gids, of each args[i] and of each order[j] comes from the same batch and has the
  // same length, so the concatenated columns stay aligned row by row.
  std::vector<std::shared_ptr<arrow::Array>> gids;
  std::vector<std::vector<std::shared_ptr<arrow::Array>>> args;   // per arg, chunks
  std::vector<std::vector<std::shared_ptr<arrow::Array>>> order;  // per key, chunks
};

struct AggState {
  std::unique_ptr<GroupsAccumulator> acc;
  Buffered buffer;
};

RelResult<std::shared_ptr<arrow::Array>> uint32_array(const std::vector<uint32_t>& v) {
  arrow::UInt32Builder b;
  REL_ARROW_TRY(b.AppendValues(v));
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

// Feeds the buffered rows: duplicates (per group) dropped first, then sorted by the keys.
RelStatus flush_buffer(const PhysicalAggregate& agg, AggState& st, size_t num_groups) {
  auto& b = st.buffer;
  KW_ASSIGN_OR_RETURN(auto gids, concat_arrays(b.gids, arrow::uint32()));
  std::vector<std::shared_ptr<arrow::Array>> args;
  for (size_t i = 0; i < b.args.size(); ++i) {
    KW_ASSIGN_OR_RETURN(auto a, concat_arrays(b.args[i], agg.args[i]->data_type()));
    args.push_back(std::move(a));
  }
  std::vector<std::shared_ptr<arrow::Array>> keys;
  for (size_t i = 0; i < b.order.size(); ++i) {
    KW_ASSIGN_OR_RETURN(auto a, concat_arrays(b.order[i], agg.order_by[i].expr->data_type()));
    keys.push_back(std::move(a));
  }
  const int64_t n = gids->length();
  if (agg.distinct && n > 0) {
    // The group id leads the key, so equal arguments in different groups are not duplicates. Rows
    // (0, 5), (0, 5), (1, 5), (0, 7) get three distinct ids, and rows 0, 2 and 3 are kept.
    std::vector<arrow::TypeHolder> types{arrow::uint32()};
    std::vector<arrow::Datum> cols{gids};
    for (const auto& a : args) {
      if (groupable_directly(*a->type())) {
        types.emplace_back(a->type());
        cols.emplace_back(a);
      } else {
        KW_ASSIGN_OR_RETURN(auto e, encode_rows(*a));
        types.emplace_back(arrow::large_binary());
        cols.emplace_back(e);
      }
    }
    auto g = cp::Grouper::Make(types);
    if (!g.ok()) return rel_fail(from_arrow_status(g.status()));
    cp::ExecBatch eb(cols, n);
    auto ids = (*g)->Consume(cp::ExecSpan(eb));
    if (!ids.ok()) return rel_fail(from_arrow_status(ids.status()));
    const auto arr = ids->make_array();
    const auto* id = static_cast<const arrow::UInt32Array&>(*arr).raw_values();
    std::vector<uint8_t> seen((*g)->num_groups(), 0);
    std::vector<int64_t> first;
    // Indices are collected in ascending order, so the survivors keep input order, which is the
    // final order when there is no ORDER BY.
    for (int64_t i = 0; i < n; ++i) {
      if (!seen[id[i]]) {
        seen[id[i]] = 1;
        first.push_back(i);
      }
    }
    arrow::Int64Builder ib;
    REL_ARROW_TRY(ib.AppendValues(first));
    std::shared_ptr<arrow::Array> idx;
    REL_ARROW_TRY(ib.Finish(&idx));
    KW_ASSIGN_OR_RETURN(gids, take(gids, idx));
    for (auto& a : args) {
      KW_ASSIGN_OR_RETURN(a, take(a, idx));
    }
    // The sort keys shrink with the rows; a value that occurs several times is thus ordered by the
    // keys of its first occurrence.
    for (auto& k : keys) {
      KW_ASSIGN_OR_RETURN(k, take(k, idx));
    }
  }
  if (!keys.empty() && gids->length() > 0) {
    // Sorting by group id first and then by the keys orders the rows inside each group; ids and
    // arguments are then moved by the same indices to stay paired.
    std::vector<std::shared_ptr<arrow::Array>> sort_keys{gids};
    std::vector<bool> asc{true};
    std::vector<bool> nf{false};
    for (size_t i = 0; i < keys.size(); ++i) {
      sort_keys.push_back(keys[i]);
      asc.push_back(agg.order_by[i].asc);
      nf.push_back(agg.order_by[i].nulls_first);
    }
    KW_ASSIGN_OR_RETURN(auto idx, sort_indices(sort_keys, asc, nf));
    KW_ASSIGN_OR_RETURN(gids, take(gids, idx));
    for (auto& a : args) {
      KW_ASSIGN_OR_RETURN(a, take(a, idx));
    }
  }
  // This runs even with no rows, and num_groups is the final count, so the accumulator learns of
  // groups whose rows were filtered out.
  const auto* g = static_cast<const arrow::UInt32Array&>(*gids).raw_values();
  return st.acc->update(args, g, gids->length(), num_groups);
}

}  // namespace

AggregateExec::AggregateExec(std::vector<PhysicalExprPtr> groups, std::vector<PhysicalAggregate> aggrs,
                             std::shared_ptr<arrow::Schema> schema, ExecPlanPtr input)
    : BaseExec(std::move(schema), {std::move(input)}, 1, EmissionType::kFinal),
      groups_(std::move(groups)),
      aggrs_(std::move(aggrs)) {}

RelResult<ExecPlanPtr> AggregateExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 1));
  return std::make_shared<AggregateExec>(groups_, aggrs_, schema(), children[0]);
}

std::string AggregateExec::explain_line(DisplayFormat) const {
  std::string out = "AggregateExec: mode=Single, gby=[";
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (i) out += ", ";
    out += groups_[i]->to_string() + " as " + schema()->field(static_cast<int>(i))->name();
  }
  out += "], aggr=[";
  for (size_t i = 0; i < aggrs_.size(); ++i) {
    if (i) out += ", ";
    out += schema()->field(static_cast<int>(groups_.size() + i))->name();
  }
  return out + "]";
}

// Sets up a lazy stream: nothing is read until the first pull, which runs the whole aggregation,
// and later pulls slice its result. The plan's parts are copied into locals and captured by value,
// so the stream does not refer back to this node.
RelResult<StreamPtr> AggregateExec::execute(size_t partition, TaskContextPtr context) const {
  KW_TRY(check_single_partition(*this, partition));
  auto input = children_[0];
  auto groups = groups_;
  auto aggrs = aggrs_;
  auto out_schema = schema();
  // At least 1, since a size of 0 would hand out empty slices without ever advancing pos.
  const int64_t batch_size = std::max<int64_t>(1, static_cast<int64_t>(context->batch_size()));
  std::shared_ptr<arrow::RecordBatch> result;
  int64_t pos = 0;
  bool done = false;

  auto run = [groups, aggrs, input, out_schema, context]() -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
    std::unique_ptr<cp::Grouper> grouper;
    // Keys the Grouper cannot take are grouped by their row encoding; their output values
    // are the first value of each group.
    std::vector<std::unique_ptr<FirstValueGroups>> encoded(groups.size());
    for (size_t k = 0; k < groups.size(); ++k) {
      if (!groupable_directly(*groups[k]->data_type())) {
        encoded[k] = std::make_unique<FirstValueGroups>(groups[k]->data_type());
      }
    }
    if (!groups.empty()) {
      std::vector<arrow::TypeHolder> types;
      for (size_t k = 0; k < groups.size(); ++k) {
        types.emplace_back(encoded[k] ? arrow::large_binary() : groups[k]->data_type());
      }
      auto gr = cp::Grouper::Make(types);
      if (!gr.ok()) return rel_fail(from_arrow_status(gr.status()));
      grouper = std::move(*gr);
    }
    std::vector<AggState> states(aggrs.size());
    for (size_t i = 0; i < aggrs.size(); ++i) {
      const auto& a = aggrs[i];
      AccumulatorArgs args{a.field, a.arg_fields, a.distinct, {}, a.input_schema};
      KW_ASSIGN_OR_RETURN(auto acc, a.func->groups_accumulator(args));
      if (!acc) acc = std::make_unique<PerGroupAdapter>(a.func, args);
      states[i].acc = std::move(acc);
      states[i].buffer.args.resize(a.args.size());
      states[i].buffer.order.resize(a.order_by.size());
    }
    // A global aggregate has one group before any row arrives, so it gives one row over empty
    // input; with keys, empty input gives none.
    size_t num_groups = groups.empty() ? 1 : 0;
    KW_ASSIGN_OR_RETURN(auto stream, execute_stream(input, context));
    while (true) {
      KW_ASSIGN_OR_RETURN(auto batch, stream->next());
      if (!batch) break;
      const int64_t n = batch->num_rows();
      if (n == 0) continue;
      std::shared_ptr<arrow::Array> gid_array;
      if (grouper) {
        std::vector<arrow::Datum> keys;
        std::vector<std::shared_ptr<arrow::Array>> raw;
        for (size_t k = 0; k < groups.size(); ++k) {
          KW_ASSIGN_OR_RETURN(auto a, evaluate_to_array(*groups[k], *batch));
          // The value before encoding is kept, since a is replaced by its encoding and
          // FirstValueGroups must output the real key.
          raw.push_back(a);
          if (encoded[k]) {
            KW_ASSIGN_OR_RETURN(a, encode_rows(*a));
          }
          keys.emplace_back(a);
        }
        cp::ExecBatch eb(keys, n);
        // The same Grouper takes all batches, so a key seen earlier gets its old id and new keys
        // extend the range; num_groups can grow here but never shrink.
        auto ids = grouper->Consume(cp::ExecSpan(eb));
        if (!ids.ok()) return rel_fail(from_arrow_status(ids.status()));
        gid_array = ids->make_array();
        num_groups = grouper->num_groups();
        const auto* g = static_cast<const arrow::UInt32Array&>(*gid_array).raw_values();
        for (size_t k = 0; k < groups.size(); ++k) {
          if (encoded[k]) KW_TRY(encoded[k]->update({raw[k]}, g, n, num_groups));
        }
      } else {
        KW_ASSIGN_OR_RETURN(gid_array, uint32_array(std::vector<uint32_t>(static_cast<size_t>(n), 0)));
      }
      for (size_t i = 0; i < aggrs.size(); ++i) {
        const auto& a = aggrs[i];
        auto gids = gid_array;
        std::vector<std::shared_ptr<arrow::Array>> args;
        for (const auto& e : a.args) {
          KW_ASSIGN_OR_RETURN(auto v, evaluate_to_array(*e, *batch));
          args.push_back(std::move(v));
        }
        std::vector<std::shared_ptr<arrow::Array>> keys;
        for (const auto& k : a.order_by) {
          KW_ASSIGN_OR_RETURN(auto v, evaluate_to_array(*k.expr, *batch));
          keys.push_back(std::move(v));
        }
        // The filter runs after grouping and per aggregate, so a group whose rows all fail it
        // still appears in the output. A null predicate counts as false: {true, null, false} keeps
        // the first row.
        if (a.filter) {
          KW_ASSIGN_OR_RETURN(auto m, (*a.filter)->evaluate(*batch));
          KW_ASSIGN_OR_RETURN(auto filled, call_arrow("coalesce", {m, arrow::Datum(std::make_shared<arrow::BooleanScalar>(false))}));
          KW_ASSIGN_OR_RETURN(auto mask, to_array(filled, n));
          auto f = [&](const std::shared_ptr<arrow::Array>& x) -> RelResult<std::shared_ptr<arrow::Array>> {
            auto r = cp::Filter(x, mask);
            if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
            return r->make_array();
          };
          // Ids, arguments and sort keys go through the same mask, or values would be credited to
          // the wrong group.
          KW_ASSIGN_OR_RETURN(gids, f(gids));
          for (auto& x : args) {
      KW_ASSIGN_OR_RETURN(x, f(x));
    }
          for (auto& x : keys) {
      KW_ASSIGN_OR_RETURN(x, f(x));
    }
        }
        // Duplicates and sort order span batches, so these rows wait for the end of input; their
        // ids stay valid as more groups appear.
        if (a.distinct || !a.order_by.empty()) {
          auto& b = states[i].buffer;
          b.gids.push_back(gids);
          for (size_t k = 0; k < args.size(); ++k) b.args[k].push_back(args[k]);
          for (size_t k = 0; k < keys.size(); ++k) b.order[k].push_back(keys[k]);
          continue;
        }
        const auto* g = static_cast<const arrow::UInt32Array&>(*gids).raw_values();
        KW_TRY(states[i].acc->update(args, g, gids->length(), num_groups));
      }
    }
    for (size_t i = 0; i < aggrs.size(); ++i) {
      if (aggrs[i].distinct || !aggrs[i].order_by.empty()) {
        KW_TRY(flush_buffer(aggrs[i], states[i], num_groups));
      }
    }
    arrow::ArrayVector cols;
    if (grouper) {
      // Entry k of the unique keys belongs to id k, the order in which the accumulators also give
      // their results. For an encoded key it holds the encoded bytes, so that column comes from
      // the kept first values instead.
      auto uniques = grouper->GetUniques();
      if (!uniques.ok()) return rel_fail(from_arrow_status(uniques.status()));
      for (size_t k = 0; k < groups.size(); ++k) {
        std::shared_ptr<arrow::Array> c;
        if (encoded[k]) {
          KW_ASSIGN_OR_RETURN(c, encoded[k]->evaluate(num_groups));
        } else {
          KW_ASSIGN_OR_RETURN(c, to_array(uniques->values[k], static_cast<int64_t>(num_groups)));
        }
        cols.push_back(std::move(c));
      }
    }
    for (size_t i = 0; i < aggrs.size(); ++i) {
      KW_ASSIGN_OR_RETURN(auto v, states[i].acc->evaluate(num_groups));
      if (groups.empty() && v->length() == 1 && v->null_count() == 1) {
        // Over no rows the function's own default stands (COUNT gives 0).
        KW_ASSIGN_OR_RETURN(auto d, aggrs[i].func->default_value(aggrs[i].field->type()));
        KW_ASSIGN_OR_RETURN(v, to_array(arrow::Datum(d), 1));
      }
      cols.push_back(std::move(v));
    }
    // RecordBatch::Make does not check column types against the schema, so columns of another type
    // are cast beforehand.
    for (size_t c = 0; c < cols.size(); ++c) {
      const auto& want = out_schema->field(static_cast<int>(c))->type();
      if (!cols[c]->type()->Equals(*want)) {
        KW_ASSIGN_OR_RETURN(auto d, cast_datum(arrow::Datum(cols[c]), want, false));
        cols[c] = d.make_array();
      }
    }
    return arrow::RecordBatch::Make(out_schema, static_cast<int64_t>(num_groups), std::move(cols));
  };

  return StreamPtr(std::make_unique<FnStream>(
      out_schema, [=]() mutable -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        if (!done) {
          // Set before the run so that a failed aggregation is not started again on the next pull.
          done = true;
          KW_ASSIGN_OR_RETURN(result, run());
        }
        if (!result || pos >= result->num_rows()) return nullptr;
        // A result of 20000 rows with a batch size of 8192 goes out as 8192, 8192 and 3616 rows.
        const int64_t n = std::min(batch_size, result->num_rows() - pos);
        auto out = result->Slice(pos, n);
        pos += n;
        return out;
      }));
}

}  // namespace kw::relational
