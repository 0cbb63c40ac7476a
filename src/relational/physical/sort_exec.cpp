/*
 * Implements the sort operator, which reads its whole input before it emits anything. On the first
 * pull, SortExec::execute drains and concatenates the input, then picks one of two paths. One
 * sorts consecutive runs on several threads and merges them; the other makes a single call to
 * Arrow's sort. Both go through sort_indices and must give the same order, so the merge
 * comparators copy Arrow's placing of nulls and NaNs and break ties by input position. Sorting
 * works on row positions, and the rows themselves are moved once, at the end.
 */
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "relational/functions/function_util.h"
#include "relational/physical/operators.h"
#include "relational/parallel.h"

namespace kw::relational {

namespace cp = arrow::compute;

namespace {

// Whether Arrow's sort orders values of this type: structs are ordered field by field, while a
// list, map or union anywhere inside is refused by a single-key sort and not even checked by a
// sort on several keys, which then reads past its buffers.
bool engine_sortable(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW:
    case arrow::Type::FIXED_SIZE_LIST:
    case arrow::Type::MAP:
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION:
      return false;
    default:
      break;
  }
  // Checks nested types recursively: a struct of an integer and a list is refused because of the
  // list. Types without child fields skip the loop and pass.
  for (const auto& child : type.fields()) {
    if (!engine_sortable(*child->type())) return false;
  }
  return true;
}

}  // namespace

// Returns row positions in sorted order, not sorted values. The three vectors are parallel, with
// one entry per key, and the key arrays must be equally long.
RelResult<std::shared_ptr<arrow::Array>> sort_indices(
    const std::vector<std::shared_ptr<arrow::Array>>& keys, const std::vector<bool>& asc,
    const std::vector<bool>& nulls_first, std::optional<size_t> limit) {
  arrow::FieldVector fields;
  std::vector<cp::SortKey> sort_keys;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!engine_sortable(*keys[i]->type())) {
      return rel_fail(EngineError::execution("values of type " + keys[i]->type()->ToString() +
                                             " cannot be a sort key"));
    }
    // Arrow finds sort columns by name, so the keys get generated names k0, k1 and so on, which
    // cannot collide even if two keys come from the same column.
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
  // The limit trims a finished sort, so it shortens the result but saves no comparisons here.
  if (limit && static_cast<int64_t>(*limit) < idx->length()) {
    idx = idx->Slice(0, static_cast<int64_t>(*limit));
  }
  return idx;
}

namespace {

// Compares row i of run a with row j of run b on one key, the way Arrow's sort orders them:
// nulls, then NaNs, at the chosen end whatever the direction.
using RowCompare = std::function<int(size_t a, int64_t i, size_t b, int64_t j)>;

template <typename T>
RowCompare numeric_compare(std::vector<const T*> values) {
  // The returned function keeps raw pointers into the value buffers. The arrays must therefore
  // stay alive as long as the comparator, which MergeKey ensures by storing both.
  return [values = std::move(values)](size_t a, int64_t i, size_t b, int64_t j) {
    const T x = values[a][i];
    const T y = values[b][j];
    if constexpr (std::is_floating_point_v<T>) {
      const bool xn = std::isnan(x);
      const bool yn = std::isnan(y);
      // NaN compares false with everything, so it needs its own answer. Two NaNs tie; a single one
      // gives 2 when it is on the left and -2 on the right, which compare_rows tells apart from an
      // ordinary 1 or -1.
      if (xn || yn) return xn == yn ? 0 : (xn ? 2 : -2);  // +-2: placed like nulls
    }
    // Comparing instead of subtracting avoids overflow and unsigned wraparound, where 3 - 5 would
    // come out as a huge positive number.
    return x < y ? -1 : (y < x ? 1 : 0);
  };
}

template <typename ArrayT>
RowCompare binary_compare(const std::vector<std::shared_ptr<arrow::Array>>& runs) {
  std::vector<const ArrayT*> arrays;
  for (const auto& r : runs) arrays.push_back(static_cast<const ArrayT*>(r.get()));
  return [arrays = std::move(arrays)](size_t a, int64_t i, size_t b, int64_t j) {
    const int c = arrays[a]->GetView(i).compare(arrays[b]->GetView(j));
    // A string comparison may return any magnitude. Reducing it to -1, 0 or 1 matters because 2
    // and -2 are reserved for NaN.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  };
}

template <typename T>
std::vector<const T*> raw_values(const std::vector<std::shared_ptr<arrow::Array>>& runs) {
  std::vector<const T*> out;
  // Buffer 1 holds the values of a fixed-width array, and GetValues adds the array's offset, so
  // index i counts from the start of the run even for a sliced array.
  for (const auto& r : runs) out.push_back(r->data()->GetValues<T>(1));
  return out;
}

// A comparator for keys of this type, or nothing when the merge does not know the type (the
// sort then runs on one thread).
std::optional<RowCompare> value_compare(const arrow::DataType& type,
                                        const std::vector<std::shared_ptr<arrow::Array>>& runs) {
  using T = arrow::Type;
  // Dates, times, timestamps and durations are stored as plain 32 or 64 bit integers and share
  // those comparators. SortExec::execute also calls this with no runs, just to learn whether a
  // type is supported, so nothing here may index into runs.
  switch (type.id()) {
    case T::BOOL: {
      // Booleans are packed as bits, so they are read through the array rather than through a
      // value pointer.
      std::vector<const arrow::BooleanArray*> arrays;
      for (const auto& r : runs) arrays.push_back(static_cast<const arrow::BooleanArray*>(r.get()));
      return RowCompare([arrays = std::move(arrays)](size_t a, int64_t i, size_t b, int64_t j) {
        return static_cast<int>(arrays[a]->Value(i)) - static_cast<int>(arrays[b]->Value(j));
      });
    }
    case T::INT8: return numeric_compare(raw_values<int8_t>(runs));
    case T::INT16: return numeric_compare(raw_values<int16_t>(runs));
    case T::INT32:
    case T::DATE32:
    case T::TIME32: return numeric_compare(raw_values<int32_t>(runs));
    case T::INT64:
    case T::DATE64:
    case T::TIME64:
    case T::TIMESTAMP:
    case T::DURATION: return numeric_compare(raw_values<int64_t>(runs));
    case T::UINT8: return numeric_compare(raw_values<uint8_t>(runs));
    case T::UINT16: return numeric_compare(raw_values<uint16_t>(runs));
    case T::UINT32: return numeric_compare(raw_values<uint32_t>(runs));
    case T::UINT64: return numeric_compare(raw_values<uint64_t>(runs));
    case T::FLOAT: return numeric_compare(raw_values<float>(runs));
    case T::DOUBLE: return numeric_compare(raw_values<double>(runs));
    case T::STRING: return binary_compare<arrow::StringArray>(runs);
    case T::BINARY: return binary_compare<arrow::BinaryArray>(runs);
    case T::LARGE_STRING: return binary_compare<arrow::LargeStringArray>(runs);
    case T::LARGE_BINARY: return binary_compare<arrow::LargeBinaryArray>(runs);
    default: return std::nullopt;
  }
}

// One sort key across all runs: runs[r] holds its values for run r in input order, not sorted
// order. The comparator points into these arrays, so they must not be replaced once it is built.
struct MergeKey {
  std::vector<std::shared_ptr<arrow::Array>> runs;
  RowCompare compare;
  bool asc;
  bool nulls_first;
};

// Negative when row i of run a goes before row j of run b.
int compare_rows(const std::vector<MergeKey>& keys, size_t a, int64_t i, size_t b, int64_t j) {
  for (const auto& k : keys) {
    const bool xnull = k.runs[a]->IsNull(i);
    const bool ynull = k.runs[b]->IsNull(j);
    if (xnull || ynull) {
      if (xnull == ynull) continue;
      // The direction is not consulted for nulls. If x is null and nulls go first, the two flags
      // match and x wins; if only y is null and nulls go last, they match again and x still wins.
      return (xnull == k.nulls_first) ? -1 : 1;
    }
    int c = k.compare(a, i, b, j);
    // Decided before the direction is applied, so NaN stays next to the nulls under DESC too. With
    // nulls last the order is numbers, NaN, null; with nulls first it is null, NaN, numbers.
    if (c == 2 || c == -2) return ((c > 0) == k.nulls_first) ? -1 : 1;  // NaN beside the nulls
    if (c != 0) return k.asc ? c : -c;
  }
  return 0;
}

// Sorts `all` in runs of consecutive rows on several threads and merges the runs; ties keep
// input order, as the sort on one thread does. Nothing when a key type has no comparator here.
RelResult<std::optional<std::vector<int64_t>>> parallel_sort_indices(
    const arrow::RecordBatch& all, const std::vector<PhysicalSortExpr>& keys,
    std::optional<size_t> fetch, size_t threads) {
  // Expects at least one row and one thread, since the number of runs is used as a divisor below.
  // Capping the runs at the row count keeps any run from being empty.
  const int64_t rows = all.num_rows();
  const size_t nruns = std::min<size_t>(threads, static_cast<size_t>(rows));
  std::vector<int64_t> starts(nruns + 1);
  // Ten rows in three runs start at 0, 3 and 6, with 10 as the end marker.
  for (size_t r = 0; r <= nruns; ++r) starts[r] = rows * static_cast<int64_t>(r) / static_cast<int64_t>(nruns);
  std::vector<MergeKey> merge(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    merge[k].runs.resize(nruns);
    merge[k].asc = keys[k].asc;
    merge[k].nulls_first = keys[k].nulls_first;
  }
  std::vector<std::shared_ptr<arrow::Array>> sorted(nruns);
  // All vectors were sized beforehand, and a worker writes only to slot r of each, so no lock is
  // needed.
  KW_TRY(parallel_for(nruns, threads, [&](size_t r) -> RelStatus {
    const auto slice = all.Slice(starts[r], starts[r + 1] - starts[r]);
    std::vector<std::shared_ptr<arrow::Array>> key_arrays;
    std::vector<bool> asc;
    std::vector<bool> nf;
    for (size_t k = 0; k < keys.size(); ++k) {
      KW_ASSIGN_OR_RETURN(auto a, evaluate_to_array(*keys[k].expr, *slice));
      merge[k].runs[r] = a;
      key_arrays.push_back(std::move(a));
      asc.push_back(keys[k].asc);
      nf.push_back(keys[k].nulls_first);
    }
    // Cutting each run at the fetch loses nothing: a row with at least fetch rows ahead of it in
    // its own run cannot be among the first fetch rows overall.
    KW_ASSIGN_OR_RETURN(sorted[r], sort_indices(key_arrays, asc, nf, fetch));
    return {};
  }));
  for (auto& k : merge) {
    auto c = value_compare(*k.runs[0]->type(), k.runs);
    // An empty result is not an error; it sends the caller to the sort on one thread.
    if (!c) return std::optional<std::vector<int64_t>>();
    k.compare = std::move(*c);
  }
  std::vector<const uint64_t*> idx(nruns);
  std::vector<int64_t> len(nruns);
  for (size_t r = 0; r < nruns; ++r) {
    // Arrow returns sort positions as unsigned 64 bit integers. They count from the start of the
    // run, so starts[r] is added wherever a position in the whole input is needed.
    idx[r] = sorted[r]->data()->GetValues<uint64_t>(1);
    len[r] = sorted[r]->length();
  }
  // The order of a stable sort: the keys, then the input position (runs are consecutive).
  auto before = [&](size_t a, int64_t pa, size_t b, int64_t pb) {
    const auto ra = static_cast<int64_t>(idx[a][pa]);
    const auto rb = static_cast<int64_t>(idx[b][pb]);
    const int c = compare_rows(merge, a, ra, b, rb);
    // The tie-break on input position makes this a strict total order: two different rows never
    // compare equal. The heap, the sampling and the binary search below all rely on that.
    return c != 0 ? c < 0 : starts[a] + ra < starts[b] + rb;
  };
  // Merges positions [from[r], to[r]) of every run into `out`, at most `limit` rows.
  auto merge_range = [&](std::vector<int64_t> pos, const std::vector<int64_t>& to, int64_t* out,
                          int64_t limit) {
    // The standard heap functions keep the largest element in front, so the arguments are swapped
    // to bring the earliest row there instead.
    auto after = [&](size_t a, size_t b) { return before(b, pos[b], a, pos[a]); };
    std::vector<size_t> heap;
    for (size_t r = 0; r < nruns; ++r) {
      if (pos[r] < to[r]) heap.push_back(r);
    }
    std::make_heap(heap.begin(), heap.end(), after);
    int64_t n = 0;
    while (!heap.empty() && n < limit) {
      // The heap holds run numbers while its comparator reads pos, so pos[r] may change only while
      // r is outside the heap. pop_heap moves r to the back, pos[r] advances, and then r is either
      // pushed in again or dropped when its range is used up.
      std::pop_heap(heap.begin(), heap.end(), after);
      const size_t r = heap.back();
      out[n++] = starts[r] + static_cast<int64_t>(idx[r][pos[r]]);
      if (++pos[r] < to[r]) {
        std::push_heap(heap.begin(), heap.end(), after);
      } else {
        heap.pop_back();
      }
    }
  };
  int64_t total = 0;
  for (auto l : len) total += l;
  // Runs were cut one by one, so their sum can still exceed the fetch: four runs of 10 rows with a
  // fetch of 10 give 40, reduced to 10.
  if (fetch) total = std::min<int64_t>(total, static_cast<int64_t>(*fetch));
  std::vector<int64_t> out(static_cast<size_t>(total));
  // With a fetch, one merge over all runs stops as soon as total rows are written, so the output
  // is not divided into ranges.
  if (fetch || nruns < 2) {
    merge_range(std::vector<int64_t>(nruns, 0), len, out.data(), total);
    return std::optional<std::vector<int64_t>>(std::move(out));
  }
  // The merge itself runs in parallel: rows sampled from every run cut the output into ranges
  // of about equal size, and each range is merged on its own.
  std::vector<std::pair<size_t, int64_t>> sample;
  const int64_t per_run = 64;
  for (size_t r = 0; r < nruns; ++r) {
    // Takes 64 evenly spaced positions from a run; for 1000 rows these are 0, 15, 31 and so on. A
    // run shorter than 64 rows repeats positions, which can make ranges uneven or empty but does
    // not change the order of the result.
    for (int64_t k = 0; k < per_run && len[r] > 0; ++k) sample.emplace_back(r, len[r] * k / per_run);
  }
  std::sort(sample.begin(), sample.end(), [&](const auto& x, const auto& y) {
    return before(x.first, x.second, y.first, y.second);
  });
  const size_t segments = nruns;
  // cuts[k][r]: the first position of run r in range k.
  std::vector<std::vector<int64_t>> cuts(segments + 1, std::vector<int64_t>(nruns, 0));
  // The first cut is all zeros and the last is the run lengths, so together the ranges cover each
  // row exactly once.
  cuts[segments] = len;
  for (size_t k = 1; k < segments; ++k) {
    // Splitters are evenly spaced in the sorted sample. Four runs give 256 samples, and the
    // splitters are numbers 64, 128 and 192.
    const auto [sr, sp] = sample[k * sample.size() / segments];
    for (size_t r = 0; r < nruns; ++r) {
      int64_t lo = cuts[k - 1][r];
      int64_t hi = len[r];
      // Binary search for the first position in run r that does not go before the splitter.
      // Splitters ascend, so the search can start at the previous cut, and the cuts of a run never
      // move backwards. Rows before the splitter fall into earlier ranges in all runs, which is
      // why the ranges can be merged independently.
      while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (before(r, mid, sr, sp)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      cuts[k][r] = lo;
    }
  }
  // Running totals of the range sizes: ranges of 30, 50 and 20 rows begin at 0, 30 and 80. Each
  // merge thus writes to its own stretch of out, and the threads do not overlap.
  std::vector<int64_t> offsets(segments + 1, 0);
  for (size_t k = 0; k < segments; ++k) {
    offsets[k + 1] = offsets[k];
    for (size_t r = 0; r < nruns; ++r) offsets[k + 1] += cuts[k + 1][r] - cuts[k][r];
  }
  KW_TRY(parallel_for(segments, threads, [&](size_t k) -> RelStatus {
    merge_range(cuts[k], cuts[k + 1], out.data() + offsets[k], offsets[k + 1] - offsets[k]);
    return {};
  }));
  return std::optional<std::vector<int64_t>>(std::move(out));
}

// The rows of `all` at `order`, in batches of `batch_size`, taken on several threads.
RelResult<std::vector<std::shared_ptr<arrow::RecordBatch>>> take_in_batches(
    const arrow::RecordBatch& all, std::vector<int64_t> order, int64_t batch_size, size_t threads) {
  // The size must be read before the vector is moved into the Arrow buffer on the next line.
  const auto n = static_cast<int64_t>(order.size());
  auto indices = std::make_shared<arrow::Int64Array>(n, arrow::Buffer::FromVector(std::move(order)));
  // Rounds up: 10 rows in batches of 4 make three chunks of 4, 4 and 2 rows. With no rows there
  // are no chunks and the result is an empty vector.
  const auto chunks = static_cast<size_t>((n + batch_size - 1) / batch_size);
  std::vector<std::shared_ptr<arrow::RecordBatch>> out(chunks);
  KW_TRY(parallel_for(chunks, threads, [&](size_t c) -> RelStatus {
    const int64_t s = static_cast<int64_t>(c) * batch_size;
    KW_ASSIGN_OR_RETURN(out[c], take_batch(all, indices->Slice(s, std::min(batch_size, n - s))));
    return {};
  }));
  return out;
}

}  // namespace

// Declares a single output partition, and the final emission type reflects that no row can leave
// before the last input row has been seen.
SortExec::SortExec(std::vector<PhysicalSortExpr> keys, ExecPlanPtr input, std::optional<size_t> fetch)
    : BaseExec(input->schema(), {input}, 1, EmissionType::kFinal), keys_(std::move(keys)), fetch_(fetch) {}

RelResult<ExecPlanPtr> SortExec::with_new_children(std::vector<ExecPlanPtr> children) const {
  KW_TRY(expect_children(children, 1));
  return std::make_shared<SortExec>(keys_, children[0], fetch_);
}

// Returns a new operator and leaves this one unchanged. The limit replaces any earlier fetch, even
// a smaller one, so LimitPushdown compares the two before calling this.
ExecPlanPtr SortExec::with_fetch(std::optional<size_t> limit) const {
  return std::make_shared<SortExec>(keys_, children_[0], limit);
}

RelResult<StreamPtr> SortExec::execute(size_t partition, TaskContextPtr context) const {
  KW_TRY(check_single_partition(*this, partition));
  // The stream works on copies of the members, so it does not depend on this operator staying
  // alive after execute returns.
  auto input = children_[0];
  auto keys = keys_;
  auto fetch = fetch_;
  auto out_schema = schema();
  // At least 1, because the batch size is a divisor in take_in_batches and the step of the output
  // loop, which would not advance with 0.
  const int64_t batch_size = std::max<int64_t>(1, static_cast<int64_t>(context->batch_size()));
  // Runs are merged only on key types the merge compares itself.
  const bool mergeable = std::all_of(keys.begin(), keys.end(), [](const PhysicalSortExpr& k) {
    return value_compare(*k.expr->data_type(), {}).has_value();
  });
  const size_t threads = mergeable ? context->threads() : 1;
  // The whole input is held until the last sorted batch is out.
  auto held = std::make_shared<MemoryReservation>(context->reserve_memory());
  std::vector<std::shared_ptr<arrow::RecordBatch>> sorted;
  // These variables live on inside the mutable lambda and carry the output position from one pull
  // to the next: next is the batch and pos the row within it.
  size_t next = 0;
  int64_t pos = 0;
  bool started = false;
  return StreamPtr(std::make_unique<FnStream>(
      out_schema, [=]() mutable -> RelResult<std::shared_ptr<arrow::RecordBatch>> {
        if (!started) {
          // Nothing is read until the first pull. The flag is set before the work starts, so the
          // input is not drained a second time, even when one of the steps below fails.
          started = true;
          KW_ASSIGN_OR_RETURN(auto stream, execute_stream(input, context));
          KW_ASSIGN_OR_RETURN(auto batches, drain(*stream, *held));
          KW_ASSIGN_OR_RETURN(auto all, concat_batches(out_schema, batches));
          // Drops the references to the input batches before sorting, since the rows are now
          // reached through the concatenated batch.
          batches.clear();
          if (all->num_rows() == 0) return nullptr;
          if (threads > 1 && all->num_rows() > 1) {
            KW_ASSIGN_OR_RETURN(auto order, parallel_sort_indices(*all, keys, fetch, threads));
            if (order) {
              KW_ASSIGN_OR_RETURN(sorted, take_in_batches(*all, std::move(*order), batch_size, threads));
            }
          }
          // Reached with one thread, with a single row, or when the parallel sort had no
          // comparator for a key type. A fetch of 0 also gets here, as it produces no chunks; it
          // then yields one empty batch, which the loop below skips.
          if (sorted.empty()) {
            std::vector<std::shared_ptr<arrow::Array>> key_arrays;
            std::vector<bool> asc;
            std::vector<bool> nf;
            for (const auto& k : keys) {
              KW_ASSIGN_OR_RETURN(auto a, evaluate_to_array(*k.expr, *all));
              key_arrays.push_back(std::move(a));
              asc.push_back(k.asc);
              nf.push_back(k.nulls_first);
            }
            KW_ASSIGN_OR_RETURN(auto idx, sort_indices(key_arrays, asc, nf, fetch));
            KW_ASSIGN_OR_RETURN(auto one, take_batch(*all, idx));
            sorted.push_back(std::move(one));
          }
        }
        // Hands out at most batch_size rows per pull. Batches from the parallel path already fit
        // and go out whole, while the one large batch from the other path is cut up: 10 rows at
        // size 4 leave as 4, 4 and 2. Slices share the sorted data rather than copying it.
        while (next < sorted.size()) {
          const auto& b = sorted[next];
          if (pos >= b->num_rows()) {
            ++next;
            pos = 0;
            continue;
          }
          const int64_t n = std::min(batch_size, b->num_rows() - pos);
          auto out = b->Slice(pos, n);
          pos += n;
          return out;
        }
        return nullptr;
      }));
}

// A sort with a fetch is shown as TopK, so a limit that was pushed down is visible in the plan: a
// fetch of 5 starts the line with SortExec: TopK(fetch=5). Direction and null placement are
// spelled out for every key.
std::string SortExec::explain_line(DisplayFormat) const {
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
