/*
 * Computes GROUP BY and plain aggregates over an entire input, then hands the result out in
 * slices. The first pull on the operator's stream runs the whole aggregation: windows of batches
 * have their keys, arguments and filters evaluated in parallel, rows are split by key hash, and
 * one object per partition numbers its groups and feeds the accumulators. Group ids are the shared
 * currency: they index the accumulators, the first-row positions and the output rows alike.
 * Batches must reach a partition in input order, because first values, ordered results and the
 * final row order depend on it. DISTINCT and ORDER BY aggregates wait in buffers until the input
 * ends.
 */
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/row/grouper.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "relational/expr_typing.h"
#include "relational/functions/function_util.h"
#include "relational/physical/operators.h"
#include "relational/parallel.h"
#include "relational/row_encoding.h"

namespace kw::relational {

namespace cp = arrow::compute;

namespace {

// Looks through child fields at any depth: for list<struct<a: null>> it goes from the list to the
// struct to `a` and answers true.
bool nests_null_type(const arrow::DataType& type) {
  if (type.id() == arrow::Type::NA) return true;
  return std::any_of(type.fields().begin(), type.fields().end(),
                     [](const auto& f) { return nests_null_type(*f->type()); });
}

// Drives one plain accumulator per group for functions without a grouped accumulator.
class PerGroupAdapter final : public GroupsAccumulator {
 public:
  PerGroupAdapter(std::shared_ptr<const AggregateFunction> func, AccumulatorArgs args)
      : func_(std::move(func)), args_(std::move(args)) {}

  // A counting sort on the group ids brings each group's rows together, so each argument needs one
  // take and each group then gets a slice of it. Every id must be below `num_groups`, as the ids
  // index the counts unchecked.
  RelStatus update(const std::vector<std::shared_ptr<arrow::Array>>& values, const uint32_t* g,
                   int64_t n, size_t num_groups) override {
    // Must come first: the loop at the end indexes `accs_` by group id.
    KW_TRY(grow(num_groups));
    // Rows by group, in input order within each group.
    std::vector<int64_t> offsets(num_groups + 1, 0);
    // Counts go one slot to the right, so that the running sum turns them into start offsets. Ids
    // 1,0,1 in two groups give 0,1,2 here and 0,1,3 after the sum: group 0 holds [0,1) and group 1
    // holds [1,3).
    for (int64_t i = 0; i < n; ++i) ++offsets[g[i] + 1];
    for (size_t k = 0; k < num_groups; ++k) offsets[k + 1] += offsets[k];
    std::vector<int64_t> order(static_cast<size_t>(n));
    // A copy of the starts to advance while placing rows; `offsets` itself is still needed for
    // slicing.
    std::vector<int64_t> cursor(offsets.begin(), offsets.end() - 1);
    // Walking the rows in input order keeps that order inside each group: ids 1,0,1 give the order
    // 1,0,2.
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
      // Groups without rows in this call are passed over, so an accumulator is never handed an
      // empty slice from here.
      if (e == s) continue;
      std::vector<std::shared_ptr<arrow::Array>> slice;
      for (const auto& v : sorted) slice.push_back(v->Slice(s, e - s));
      const size_t before = accs_[k]->size();
      KW_TRY(accs_[k]->update_batch(slice));
      const size_t after = accs_[k]->size();
      // Sizes are unsigned, so growth and shrinkage are applied separately, and shrinkage is
      // capped at `held_` so that the total cannot wrap below zero. With 100 held, an accumulator
      // going from 60 to 40 leaves 80.
      held_ = after >= before ? held_ + (after - before) : held_ - std::min<uint64_t>(held_, before - after);
    }
    return {};
  }

  uint64_t held_bytes() const override { return held_; }

  RelResult<std::shared_ptr<arrow::Array>> evaluate(size_t num_groups) override {
    // A group may never have reached `update`, for instance when a filter dropped all its rows; it
    // gets a fresh accumulator, whose answer over no rows is used.
    KW_TRY(grow(num_groups));
    std::unique_ptr<arrow::ArrayBuilder> builder;
    const auto& type = args_.return_field->type();
    REL_ARROW_TRY(arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder));
    for (size_t k = 0; k < num_groups; ++k) {
      KW_ASSIGN_OR_RETURN(auto s, accs_[k]->evaluate());
      // The builder is made for the declared return type and takes only scalars of that type, so a
      // differing result is cast first.
      if (!s->type->Equals(*type)) {
        KW_ASSIGN_OR_RETURN(auto d, cast_datum(arrow::Datum(s), type, false));
        s = d.scalar();
      }
      // A missing value is appended as such: the builder of the Null type takes no scalar, nor
      // does a list builder over it, so a value holding one goes in as a one-row slice.
      if (!s->is_valid) {
        REL_ARROW_TRY(builder->AppendNull());
      } else if (nests_null_type(*type)) {
        auto one = arrow::MakeArrayFromScalar(*s, 1);
        if (!one.ok()) return rel_fail(from_arrow_status(one.status()));
        REL_ARROW_TRY(builder->AppendArraySlice(arrow::ArraySpan(*(*one)->data()), 0, 1));
      } else {
        REL_ARROW_TRY(builder->AppendScalar(*s));
      }
    }
    std::shared_ptr<arrow::Array> out;
    REL_ARROW_TRY(builder->Finish(&out));
    return out;
  }

 private:
  // Only ever adds accumulators, so a group id keeps pointing at the same one across calls.
  RelStatus grow(size_t n) {
    while (accs_.size() < n) {
      KW_ASSIGN_OR_RETURN(auto acc, func_->accumulator(args_));
      accs_.push_back(std::move(acc));
    }
    return {};
  }

  std::shared_ptr<const AggregateFunction> func_;
  AccumulatorArgs args_;
  // Indexed by group id.
  std::vector<std::unique_ptr<Accumulator>> accs_;
  uint64_t held_ = 0;  // what the accumulators grew by
};

// The first value each group saw: the output of group keys that are grouped by their
// encoding.
class FirstValueGroups final : public GroupsAccumulator {
 public:
  explicit FirstValueGroups(std::shared_ptr<arrow::DataType> type) : type_(std::move(type)) {}
  // Records row positions, not values, so a group whose first value is null keeps that null
  // instead of taking a later one. Only `values[0]` is read.
  RelStatus update(const std::vector<std::shared_ptr<arrow::Array>>& values, const uint32_t* g,
                   int64_t n, size_t num_groups) override {
    const int64_t base = rows_;
    bool used = false;
    // Fills only the new slots with -1; groups known from earlier calls keep their position.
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
  // Turns global row positions into positions among the kept chunks. With chunks of 4, 3 and 5
  // rows and the second one emptied, `starts_` is 0,4,7 and `kept_base` is 0,4,4; global row 9
  // lies in the third chunk and becomes 4 + (9 - 7) = 6.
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
        // A null index keeps the output aligned with the group ids when a group saw no row.
        REL_ARROW_TRY(ib.AppendNull());
        continue;
      }
      // `upper_bound` finds the first chunk that starts after `pos`; the one before it holds the
      // row. This needs `starts_` in ascending order, which appending running totals gives.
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
  // Global position of each chunk's first row, parallel to `chunks_`; emptied chunks have an entry
  // too.
  std::vector<int64_t> starts_;
  // Global position of each group's first row, or -1 while it has none.
  std::vector<int64_t> first_;
  int64_t rows_ = 0;
};

// Rows of a DISTINCT or ORDER BY aggregate, kept until the input ends.
struct Buffered {
  // The three members are cut into the same chunks: chunk c of `gids`, of every argument and of
  // every sort key describes the same rows, after the aggregate's FILTER.
  std::vector<std::shared_ptr<arrow::Array>> gids;
  std::vector<std::vector<std::shared_ptr<arrow::Array>>> args;   // per arg, chunks
  std::vector<std::vector<std::shared_ptr<arrow::Array>>> order;  // per key, chunks
};

struct AggState {
  std::unique_ptr<GroupsAccumulator> acc;
  Buffered buffer;
  uint64_t counted = 0;  // of `acc->held_bytes()`, in the partition's reservation
};

// What a group costs beyond its key: the grouper's hash entry and group id, its first row's
// position; and each aggregate's state of a few numbers.
constexpr uint64_t kGroupEntryBytes = 32;
constexpr uint64_t kGroupStateBytes = 16;

RelResult<std::shared_ptr<arrow::Array>> uint32_array(const std::vector<uint32_t>& v) {
  arrow::UInt32Builder b;
  REL_ARROW_TRY(b.AppendValues(v));
  std::shared_ptr<arrow::Array> out;
  REL_ARROW_TRY(b.Finish(&out));
  return out;
}

// Feeds the buffered rows: duplicates (per group) dropped first, then sorted by the keys.
RelStatus flush_buffer(const PhysicalAggregate& agg, AggState& st, size_t num_groups) {
  // Dropping duplicates before sorting means that the earliest row in input order survives, and
  // its ORDER BY values are the ones that count when duplicates carry different ones.
  auto& b = st.buffer;
  // A partition may have buffered no chunk at all, so each concatenation is told its type.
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
    // The group id is the first key, so equal values in different groups are not duplicates: rows
    // (0,5), (1,5), (0,5) keep the first two.
    std::vector<arrow::TypeHolder> types{arrow::uint32()};
    std::vector<arrow::Datum> cols{gids};
    for (const auto& a : args) {
      // These columns serve only to compare rows; the values passed on later are taken from
      // `args`, not from the canonical or encoded form. `types` and `cols` must gain their entries
      // together.
      if (groupable_directly(*a->type())) {
        KW_ASSIGN_OR_RETURN(auto keys_of, canonical_group_keys(a));
        types.emplace_back(a->type());
        cols.emplace_back(std::move(keys_of));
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
    // The Grouper's ids need not follow row order, so the rows are scanned and the first one with
    // each id is kept: ids 1,0,1,2 keep rows 0, 1 and 3.
    std::vector<uint8_t> seen((*g)->num_groups(), 0);
    std::vector<int64_t> first;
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
    // Group ids, arguments and sort keys must all go through the same `idx`, or a value would land
    // in another row's group.
    KW_ASSIGN_OR_RETURN(gids, take(gids, idx));
    for (auto& a : args) {
      KW_ASSIGN_OR_RETURN(a, take(a, idx));
    }
    for (auto& k : keys) {
      KW_ASSIGN_OR_RETURN(k, take(k, idx));
    }
  }
  if (!keys.empty() && gids->length() > 0) {
    // Sorting by group id first makes each group's rows contiguous, and the ORDER BY keys then
    // decide only within a group. The three vectors are parallel, with slot 0 for the group id.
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
    // The sort keys are not reordered, as nothing reads them after this.
    for (auto& a : args) {
      KW_ASSIGN_OR_RETURN(a, take(a, idx));
    }
  }
  const auto* g = static_cast<const arrow::UInt32Array&>(*gids).raw_values();
  // Runs even when no row was buffered, so the accumulator still learns the number of groups.
  return st.acc->update(args, g, gids->length(), num_groups);
}


// What one batch brings to the aggregation, evaluated: the group keys as the Grouper takes
// them (with the values of keys grouped by their encoding), and per aggregate its arguments,
// ORDER BY keys and FILTER mask. `positions` are the rows' places in the whole input when the
// rows were split over partitions.
struct Prepared {
  int64_t rows = 0;
  std::vector<std::shared_ptr<arrow::Array>> keys;
  // One entry per key, null for a key that is grouped directly.
  std::vector<std::shared_ptr<arrow::Array>> raw;
  std::vector<std::vector<std::shared_ptr<arrow::Array>>> args;
  std::vector<std::vector<std::shared_ptr<arrow::Array>>> order;
  // One entry per aggregate, null when it has no FILTER; otherwise the mask itself holds no nulls.
  std::vector<std::shared_ptr<arrow::Array>> masks;
  std::shared_ptr<arrow::Array> positions;
};

// Runs for several batches at once on the same expressions and changes none of the shared
// arguments, so evaluating an expression must tolerate concurrent calls.
RelResult<Prepared> prepare(const std::vector<PhysicalExprPtr>& groups,
                            const std::vector<PhysicalAggregate>& aggrs,
                            const std::vector<bool>& encoded, const arrow::RecordBatch& batch) {
  Prepared p;
  p.rows = batch.num_rows();
  for (size_t k = 0; k < groups.size(); ++k) {
    KW_ASSIGN_OR_RETURN(auto a, evaluate_to_array(*groups[k], batch));
    // Saved before `a` is replaced by its encoding, from which the output column could not simply
    // be copied.
    p.raw.push_back(encoded[k] ? a : nullptr);
    if (encoded[k]) {
      KW_ASSIGN_OR_RETURN(a, encode_rows(*a));
    } else {
      // Both the partition hash and the Grouper read this canonical form, so they agree on which
      // keys are equal.
      KW_ASSIGN_OR_RETURN(a, canonical_group_keys(a));
    }
    p.keys.push_back(std::move(a));
  }
  for (const auto& a : aggrs) {
    std::vector<std::shared_ptr<arrow::Array>> args;
    for (const auto& e : a.args) {
      KW_ASSIGN_OR_RETURN(auto v, evaluate_to_array(*e, batch));
      args.push_back(std::move(v));
    }
    std::vector<std::shared_ptr<arrow::Array>> keys;
    for (const auto& k : a.order_by) {
      KW_ASSIGN_OR_RETURN(auto v, evaluate_to_array(*k.expr, batch));
      keys.push_back(std::move(v));
    }
    std::shared_ptr<arrow::Array> mask;
    if (a.filter) {
      KW_ASSIGN_OR_RETURN(auto m, (*a.filter)->evaluate(batch));
      // A row whose filter is null does not count, so nulls become false: true, null, false turns
      // into true, false, false. Without this the filtered columns could gain null group ids.
      KW_ASSIGN_OR_RETURN(auto filled, call_arrow("coalesce", {m, arrow::Datum(std::make_shared<arrow::BooleanScalar>(false))}));
      KW_ASSIGN_OR_RETURN(mask, to_array(filled, p.rows));
    }
    p.args.push_back(std::move(args));
    p.order.push_back(std::move(keys));
    p.masks.push_back(std::move(mask));
  }
  return p;
}

// FNV-1a over the bytes, wrapping in 64 bits. It only chooses partitions; the Grouper decides
// which keys are equal.
uint64_t hash_bytes(const uint8_t* data, size_t n) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 0x100000001b3ULL;
  return h;
}

// Whether rows can be split over partitions by a hash of keys of this type: the hash must see
// equal keys (as the Grouper compares them) as equal.
bool hashable(const arrow::DataType& type) {
  // Must stay in step with the switch in `partition_rows`: whatever is accepted here without its
  // own case there is read as a fixed-width value of whole bytes. Bool has its own case because
  // its values are single bits.
  switch (type.id()) {
    case arrow::Type::BOOL:
    case arrow::Type::STRING:
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::LARGE_BINARY:
      return true;
    default: {
      const auto* fw = dynamic_cast<const arrow::FixedWidthType*>(&type);
      return fw && fw->bit_width() % 8 == 0;
    }
  }
}

template <typename ArrayT>
void hash_views(const arrow::Array& a, std::vector<uint64_t>& h) {
  const auto& arr = static_cast<const ArrayT&>(a);
  for (int64_t i = 0; i < arr.length(); ++i) {
    // A null leaves the row's hash as it was, so null keys in a column all contribute the same.
    if (arr.IsNull(i)) continue;
    const auto v = arr.GetView(i);
    h[static_cast<size_t>(i)] = mix_hash(h[static_cast<size_t>(i)] ^ hash_bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
  }
}

// The partition of each row: equal keys go to the same partition.
std::vector<uint32_t> partition_rows(const std::vector<std::shared_ptr<arrow::Array>>& keys,
                                     int64_t n, size_t partitions) {
  // All rows start from one value and each key column is folded in by turn, so rows with equal
  // keys in all columns end with equal hashes in every batch.
  std::vector<uint64_t> h(static_cast<size_t>(n), 0x9e3779b97f4a7c15ULL);
  for (const auto& a : keys) {
    switch (a->type_id()) {
      case arrow::Type::BOOL: {
        const auto& b = static_cast<const arrow::BooleanArray&>(*a);
        for (int64_t i = 0; i < n; ++i) {
          if (!b.IsNull(i)) h[static_cast<size_t>(i)] = mix_hash(h[static_cast<size_t>(i)] ^ (b.Value(i) ? 2 : 1));
        }
        break;
      }
      case arrow::Type::STRING: hash_views<arrow::StringArray>(*a, h); break;
      case arrow::Type::BINARY: hash_views<arrow::BinaryArray>(*a, h); break;
      case arrow::Type::LARGE_STRING: hash_views<arrow::LargeStringArray>(*a, h); break;
      case arrow::Type::LARGE_BINARY: hash_views<arrow::LargeBinaryArray>(*a, h); break;
      default: {
        const auto width = static_cast<size_t>(static_cast<const arrow::FixedWidthType&>(*a->type()).bit_width() / 8);
        // The raw buffer does not know about slicing, so the array's offset is added by hand:
        // offset 3 at width 8 starts 24 bytes in.
        const uint8_t* base = a->data()->buffers[1]->data() + static_cast<size_t>(a->offset()) * width;
        const bool nulls = a->null_count() > 0;
        for (int64_t i = 0; i < n; ++i) {
          // The bytes under a null are unspecified; hashing them could send two null keys to
          // different partitions and split one group in two.
          if (nulls && a->IsNull(i)) continue;
          const uint8_t* v = base + static_cast<size_t>(i) * width;
          uint64_t x;
          // memcpy avoids reading through a misaligned or wrongly typed pointer. Widths other than
          // 8 and 4, such as a 16-byte decimal, go through the byte hash.
          if (width == 8) {
            std::memcpy(&x, v, 8);
          } else if (width == 4) {
            uint32_t y;
            std::memcpy(&y, v, 4);
            x = y;
          } else {
            x = hash_bytes(v, width);
          }
          h[static_cast<size_t>(i)] = mix_hash(h[static_cast<size_t>(i)] ^ x);
        }
      }
    }
  }
  std::vector<uint32_t> out(static_cast<size_t>(n));
  for (size_t i = 0; i < out.size(); ++i) {
    // Scales the upper half of the hash to [0, partitions) without a division: with 4 partitions
    // an upper half of 0xC0000000 gives 3. The result is always below `partitions`.
    out[i] = static_cast<uint32_t>(((h[i] >> 32) * partitions) >> 32);
  }
  return out;
}

// Splits a prepared batch over the partitions by its group keys; `base` is the position of
// its first row in the whole input.
RelResult<std::vector<Prepared>> split(const Prepared& p, size_t partitions, int64_t base) {
  const auto part = partition_rows(p.keys, p.rows, partitions);
  std::vector<std::vector<int64_t>> rows(partitions);
  // Rows are appended in ascending order, so every partition sees its rows in input order.
  for (size_t i = 0; i < part.size(); ++i) rows[part[i]].push_back(static_cast<int64_t>(i));
  std::vector<Prepared> out(partitions);
  for (size_t q = 0; q < partitions; ++q) {
    auto& o = out[q];
    o.rows = static_cast<int64_t>(rows[q].size());
    // An empty share has no columns at all; `Partial::consume` returns on zero rows before it
    // looks at them.
    if (o.rows == 0) continue;
    // Copied before `rows[q]` is moved into the index below. With `base` 1000, rows 2 and 5 get
    // positions 1002 and 1005.
    std::vector<int64_t> pos(rows[q]);
    for (auto& x : pos) x += base;
    const auto n = o.rows;
    auto idx = std::make_shared<arrow::Int64Array>(n, arrow::Buffer::FromVector(std::move(rows[q])));
    o.positions = std::make_shared<arrow::Int64Array>(n, arrow::Buffer::FromVector(std::move(pos)));
    auto pick = [&](const std::shared_ptr<arrow::Array>& a) -> RelResult<std::shared_ptr<arrow::Array>> {
      // Null entries stay null, so `raw` and `masks` keep one slot per key and per aggregate.
      if (!a) return nullptr;
      return take(a, idx);
    };
    for (const auto& a : p.keys) {
      KW_ASSIGN_OR_RETURN(auto t, pick(a));
      o.keys.push_back(std::move(t));
    }
    for (const auto& a : p.raw) {
      KW_ASSIGN_OR_RETURN(auto t, pick(a));
      o.raw.push_back(std::move(t));
    }
    for (const auto& v : p.args) {
      o.args.emplace_back();
      for (const auto& a : v) {
        KW_ASSIGN_OR_RETURN(auto t, pick(a));
        o.args.back().push_back(std::move(t));
      }
    }
    for (const auto& v : p.order) {
      o.order.emplace_back();
      for (const auto& a : v) {
        KW_ASSIGN_OR_RETURN(auto t, pick(a));
        o.order.back().push_back(std::move(t));
      }
    }
    for (const auto& a : p.masks) {
      KW_ASSIGN_OR_RETURN(auto t, pick(a));
      o.masks.push_back(std::move(t));
    }
  }
  return out;
}

// The groups of one partition of the input and their aggregate states. Every group lives in
// exactly one partition and sees its rows in input order, so the results do not depend on how
// many partitions there are.
class Partial final {
 public:
  static RelResult<std::unique_ptr<Partial>> make(const std::vector<PhysicalExprPtr>& groups,
                                                  const std::vector<PhysicalAggregate>& aggrs,
                                                  const std::vector<bool>& encoded,
                                                  const TaskContext& context) {
    auto p = std::make_unique<Partial>();
    p->held_ = context.reserve_memory();
    // Only the addresses are kept, so both vectors must outlive this object; in `aggregate_all`
    // they belong to its caller.
    p->groups_ = &groups;
    p->aggrs_ = &aggrs;
    p->encoded_.resize(groups.size());
    for (size_t k = 0; k < groups.size(); ++k) {
      if (encoded[k]) p->encoded_[k] = std::make_unique<FirstValueGroups>(groups[k]->data_type());
    }
    if (!groups.empty()) {
      std::vector<arrow::TypeHolder> types;
      for (size_t k = 0; k < groups.size(); ++k) {
        // These types must match the columns `prepare` puts in `keys`: encoded keys arrive as
        // large binary.
        types.emplace_back(encoded[k] ? arrow::large_binary() : groups[k]->data_type());
      }
      auto gr = cp::Grouper::Make(types);
      if (!gr.ok()) return rel_fail(from_arrow_status(gr.status()));
      p->grouper_ = std::move(*gr);
    }
    p->states_.resize(aggrs.size());
    for (size_t i = 0; i < aggrs.size(); ++i) {
      const auto& a = aggrs[i];
      AccumulatorArgs args{a.field, a.arg_fields, a.distinct, {}, a.input_schema};
      KW_ASSIGN_OR_RETURN(auto acc, a.func->groups_accumulator(args));
      // A function may offer no grouped accumulator, and then one plain accumulator per group does
      // the work.
      if (!acc) acc = std::make_unique<PerGroupAdapter>(a.func, args);
      p->states_[i].acc = std::move(acc);
      p->states_[i].buffer.args.resize(a.args.size());
      p->states_[i].buffer.order.resize(a.order_by.size());
    }
    // Without keys there is one group from the start, so an empty input still gives one row; with
    // keys it gives none.
    p->num_groups_ = groups.empty() ? 1 : 0;
    return p;
  }

  // Not synchronised: calls on one partition must come one after another, in input order. Keys
  // must be accompanied by `positions`.
  RelStatus consume(const Prepared& p) {
    const int64_t n = p.rows;
    if (n == 0) return {};
    std::shared_ptr<arrow::Array> gid_array;
    if (grouper_) {
      std::vector<arrow::Datum> keys(p.keys.begin(), p.keys.end());
      cp::ExecBatch eb(keys, n);
      auto ids = grouper_->Consume(cp::ExecSpan(eb));
      if (!ids.ok()) return rel_fail(from_arrow_status(ids.status()));
      gid_array = ids->make_array();
      const size_t before = num_groups_;
      num_groups_ = grouper_->num_groups();
      if (num_groups_ > before) {
        // The hash table's entry, the key and each aggregate's state of every new group.
        uint64_t key_bytes = 0;
        // The key cost is the batch's average per row, applied to the new groups only. For 100
        // rows with 800 bytes of keys and two aggregates, each new group is charged 8 + 32 + 2 *
        // 16 = 72 bytes.
        for (const auto& k : p.keys) key_bytes += array_memory_size(*k);
        const uint64_t per_group = key_bytes / static_cast<uint64_t>(n) + kGroupEntryBytes +
                                   kGroupStateBytes * aggrs_->size();
        KW_TRY(held_.grow(per_group * (num_groups_ - before)));
      }
      const auto* g = static_cast<const arrow::UInt32Array&>(*gid_array).raw_values();
      if (num_groups_ > before) {
        // The Grouper does not number new groups in row order, so each group keeps the
        // position of the first row it saw.
        first_.resize(num_groups_, -1);
        const auto* pos = static_cast<const arrow::Int64Array&>(*p.positions).raw_values();
        for (int64_t i = 0; i < n; ++i) {
          // Positions ascend within a batch and from batch to batch, so the first one stored for a
          // group is its smallest.
          if (first_[g[i]] < 0) first_[g[i]] = pos[i];
        }
      }
      for (size_t k = 0; k < encoded_.size(); ++k) {
        if (encoded_[k]) KW_TRY(encoded_[k]->update({p.raw[k]}, g, n, num_groups_));
      }
    } else {
      KW_ASSIGN_OR_RETURN(gid_array, uint32_array(std::vector<uint32_t>(static_cast<size_t>(n), 0)));
    }
    const auto& aggrs = *aggrs_;
    for (size_t i = 0; i < aggrs.size(); ++i) {
      const auto& a = aggrs[i];
      // These are copies of the array pointers, so filtering for one aggregate leaves the ids and
      // arguments seen by the others untouched.
      auto gids = gid_array;
      auto args = p.args[i];
      auto keys = p.order[i];
      if (p.masks[i]) {
        const auto& mask = p.masks[i];
        auto f = [&](const std::shared_ptr<arrow::Array>& x) -> RelResult<std::shared_ptr<arrow::Array>> {
          auto r = cp::Filter(x, mask);
          if (!r.ok()) return rel_fail(from_arrow_status(r.status()));
          return r->make_array();
        };
        // The groups were numbered before this filter, so a group whose rows are all dropped still
        // appears in the output, with the aggregate's result over no rows.
        KW_ASSIGN_OR_RETURN(gids, f(gids));
        for (auto& x : args) {
          KW_ASSIGN_OR_RETURN(x, f(x));
        }
        for (auto& x : keys) {
          KW_ASSIGN_OR_RETURN(x, f(x));
        }
      }
      if (a.distinct || !a.order_by.empty()) {
        // The rows of a DISTINCT or ordered aggregate are kept until the groups are finished.
        uint64_t bytes = array_memory_size(*gids);
        for (const auto& x : args) bytes += array_memory_size(*x);
        for (const auto& x : keys) bytes += array_memory_size(*x);
        // Charged before the rows are stored, so a refusal ends the call without keeping them.
        KW_TRY(held_.grow(bytes));
        auto& b = states_[i].buffer;
        b.gids.push_back(gids);
        for (size_t k = 0; k < args.size(); ++k) b.args[k].push_back(args[k]);
        for (size_t k = 0; k < keys.size(); ++k) b.order[k].push_back(keys[k]);
        continue;
      }
      const auto* g = static_cast<const arrow::UInt32Array&>(*gids).raw_values();
      KW_TRY(states_[i].acc->update(args, g, gids->length(), num_groups_));
      // What a state keeps beyond its share per group (collected lists, kept values).
      const uint64_t held = states_[i].acc->held_bytes();
      // Charges only growth past the highest size seen: sizes of 100, 60 and 120 charge 100,
      // nothing and 20.
      if (held > states_[i].counted) {
        KW_TRY(held_.grow(held - states_[i].counted));
        states_[i].counted = held;
      }
    }
    return {};
  }

  // The groups with their aggregates, as output columns.
  RelResult<std::shared_ptr<arrow::RecordBatch>> finish(const std::shared_ptr<arrow::Schema>& out_schema) {
    const auto& groups = *groups_;
    const auto& aggrs = *aggrs_;
    // Buffered rows must reach their accumulators before any result is evaluated below.
    for (size_t i = 0; i < aggrs.size(); ++i) {
      if (aggrs[i].distinct || !aggrs[i].order_by.empty()) {
        KW_TRY(flush_buffer(aggrs[i], states_[i], num_groups_));
      }
    }
    arrow::ArrayVector cols;
    if (grouper_) {
      // The uniques come by group id, as do the accumulators' results, so row k of every column
      // belongs to group k. For an encoded key they hold only the encoding, so its column comes
      // from the first values instead.
      auto uniques = grouper_->GetUniques();
      if (!uniques.ok()) return rel_fail(from_arrow_status(uniques.status()));
      for (size_t k = 0; k < groups.size(); ++k) {
        std::shared_ptr<arrow::Array> c;
        if (encoded_[k]) {
          KW_ASSIGN_OR_RETURN(c, encoded_[k]->evaluate(num_groups_));
        } else {
          KW_ASSIGN_OR_RETURN(c, to_array(uniques->values[k], static_cast<int64_t>(num_groups_)));
        }
        cols.push_back(std::move(c));
      }
    }
    for (size_t i = 0; i < aggrs.size(); ++i) {
      KW_ASSIGN_OR_RETURN(auto v, states_[i].acc->evaluate(num_groups_));
      // The test looks at the result, not at the row count, so a null computed from rows is
      // replaced by the default as well.
      if (groups.empty() && v->length() == 1 && v->null_count() == 1) {
        // Over no rows the function's own default stands (COUNT gives 0).
        KW_ASSIGN_OR_RETURN(auto d, aggrs[i].func->default_value(aggrs[i].field->type()));
        KW_ASSIGN_OR_RETURN(v, to_array(arrow::Datum(d), 1));
      }
      cols.push_back(std::move(v));
    }
    for (size_t c = 0; c < cols.size(); ++c) {
      const auto& want = out_schema->field(static_cast<int>(c))->type();
      if (!cols[c]->type()->Equals(*want)) {
        KW_ASSIGN_OR_RETURN(auto d, cast_datum(arrow::Datum(cols[c]), want, false));
        cols[c] = d.make_array();
      }
    }
    return arrow::RecordBatch::Make(out_schema, static_cast<int64_t>(num_groups_), std::move(cols));
  }

  // The input position of each group's first row.
  const std::vector<int64_t>& first() const { return first_; }

 private:
  const std::vector<PhysicalExprPtr>* groups_ = nullptr;
  const std::vector<PhysicalAggregate>* aggrs_ = nullptr;
  std::unique_ptr<cp::Grouper> grouper_;
  // One entry per key, null for a key that is grouped directly.
  std::vector<std::unique_ptr<FirstValueGroups>> encoded_;
  std::vector<AggState> states_;
  MemoryReservation held_;
  size_t num_groups_ = 0;
  std::vector<int64_t> first_;
};

// Aggregates the whole input on up to `threads` threads. Batches are evaluated a window at a
// time in parallel; with group keys their rows are then split by key hash over one partition
// per thread, each aggregated on its own; the groups come out in the order of their first row.
RelResult<std::shared_ptr<arrow::RecordBatch>> aggregate_all(
    const std::vector<PhysicalExprPtr>& groups, const std::vector<PhysicalAggregate>& aggrs,
    const ExecPlanPtr& input, const std::shared_ptr<arrow::Schema>& out_schema,
    const TaskContextPtr& context) {
  std::vector<bool> encoded(groups.size());
  bool splittable = !groups.empty();
  for (size_t k = 0; k < groups.size(); ++k) {
    encoded[k] = !groupable_directly(*groups[k]->data_type());
    // Encoded keys are hashed as binary, so only a directly grouped key of an unsuitable type
    // rules out splitting. A single such key puts all rows in one partition.
    if (!encoded[k] && !hashable(*groups[k]->data_type())) splittable = false;
  }
  const size_t threads = context->threads();
  const size_t partitions = splittable ? threads : 1;
  std::vector<std::unique_ptr<Partial>> parts;
  for (size_t q = 0; q < partitions; ++q) {
    KW_ASSIGN_OR_RETURN(auto p, Partial::make(groups, aggrs, encoded, *context));
    parts.push_back(std::move(p));
  }
  KW_ASSIGN_OR_RETURN(auto stream, execute_stream(input, context));
  // Rows read so far; it gives every row a position in the whole input that does not depend on
  // windows or partitions.
  int64_t seen = 0;
  bool more = true;
  const size_t window = threads > 1 ? threads * 2 : 1;
  while (more) {
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    std::vector<int64_t> bases;
    while (batches.size() < window) {
      KW_ASSIGN_OR_RETURN(auto b, stream->next());
      if (!b) {
        more = false;
        break;
      }
      // Empty batches take no slot in the window.
      if (b->num_rows() == 0) continue;
      bases.push_back(seen);
      seen += b->num_rows();
      batches.push_back(std::move(b));
    }
    // prepared[b][q]: batch b's rows of partition q.
    std::vector<std::vector<Prepared>> prepared(batches.size());
    // Each task writes only `prepared[b]`, so no lock is needed. The call returns once no task
    // runs any more, so the next step finds every batch ready.
    KW_TRY(parallel_for(batches.size(), threads, [&](size_t b) -> RelStatus {
      KW_ASSIGN_OR_RETURN(auto p, prepare(groups, aggrs, encoded, *batches[b]));
      if (partitions == 1) {
        std::vector<int64_t> pos(static_cast<size_t>(p.rows));
        // The rows stay in place, so their positions simply count up: a batch of 3 rows at base
        // 1000 gets 1000, 1001, 1002.
        std::iota(pos.begin(), pos.end(), bases[b]);
        p.positions = std::make_shared<arrow::Int64Array>(p.rows, arrow::Buffer::FromVector(std::move(pos)));
        prepared[b].push_back(std::move(p));
        return {};
      }
      KW_ASSIGN_OR_RETURN(prepared[b], split(p, partitions, bases[b]));
      return {};
    }));
    // One task owns one partition and walks the batches in order, which gives `consume` the
    // sequence it needs without locking.
    KW_TRY(parallel_for(partitions, threads, [&](size_t q) -> RelStatus {
      for (auto& per_batch : prepared) KW_TRY(parts[q]->consume(per_batch[q]));
      return {};
    }));
  }
  std::vector<std::shared_ptr<arrow::RecordBatch>> results(partitions);
  KW_TRY(parallel_for(partitions, threads, [&](size_t q) -> RelStatus {
    KW_ASSIGN_OR_RETURN(results[q], parts[q]->finish(out_schema));
    return {};
  }));
  // Groups come out in the order of their first row, whatever the partitions.
  if (groups.empty()) return results[0];
  std::vector<int64_t> first;
  // Joined in partition order, just as the result batches are below, so entry i describes row i of
  // `all`. First rows {0,5} and {2} join to 0,5,2 and give the output order 0,2,1.
  for (const auto& p : parts) first.insert(first.end(), p->first().begin(), p->first().end());
  std::vector<int64_t> order(first.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
  // Ties cannot occur, since an input row belongs to one group only, so an unstable sort still
  // gives one fixed order.
  std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    return first[static_cast<size_t>(a)] < first[static_cast<size_t>(b)];
  });
  // Drops the hash tables and aggregate states before the results are concatenated, so that they
  // do not add to the peak memory.
  parts.clear();
  KW_ASSIGN_OR_RETURN(auto all, concat_batches(out_schema, results));
  results.clear();
  const auto n = static_cast<int64_t>(order.size());
  auto idx = std::make_shared<arrow::Int64Array>(n, arrow::Buffer::FromVector(std::move(order)));
  return take_batch(*all, idx);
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

// Relies on the schema listing the group columns first and the aggregates after them: with two
// keys, the first aggregate is field 2.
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

RelResult<StreamPtr> AggregateExec::execute(size_t partition, TaskContextPtr context) const {
  KW_TRY(check_single_partition(*this, partition));
  auto input = children_[0];
  auto groups = groups_;
  auto aggrs = aggrs_;
  auto out_schema = schema();
  // At least 1: with 0, `pos` would never advance and the stream would never end.
  const int64_t batch_size = std::max<int64_t>(1, static_cast<int64_t>(context->batch_size()));
  std::shared_ptr<arrow::RecordBatch> result;
  int64_t pos = 0;
  bool done = false;
  // Captures copies rather than `this`, so the stream does not depend on this plan node staying
  // alive.
  auto run = [groups, aggrs, input, out_schema, context]() {
    return aggregate_all(groups, aggrs, input, out_schema, context);
  };

  // `result`, `pos` and `done` are copied into the closure and live on there as the stream's state
  // between pulls; the locals above only supply the starting values.
  return StreamPtr(std::make_unique<FnStream>(
      out_schema, [=]() mutable -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        if (!done) {
          // Set before the run, so a failed aggregation is reported once and the next pull ends
          // the stream instead of reading the input again.
          done = true;
          KW_ASSIGN_OR_RETURN(result, run());
        }
        if (!result || pos >= result->num_rows()) return nullptr;
        const int64_t n = std::min(batch_size, result->num_rows() - pos);
        // A view on the result, not a copy: 2500 rows at a batch size of 1000 come out as 1000,
        // 1000 and 500.
        auto out = result->Slice(pos, n);
        pos += n;
        return out;
      }));
}

}  // namespace kw::relational
