#include "exec/operators/expand_count_exec.h"

#include <arrow/api.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

#include "runtime/fork_safe_mutex.h"
#include "exec/adjacency/adjacency_csr.h"
#include "exec/adjacency/adjacency_node_mask.h"
#include "exec/operators/cancellation_point.h"
#include "exec/operators/fixed_path_count.h"
#include "exec/operators/never_null.h"
#include "relational/functions/function.h"
#include "relational/functions/function_util.h"
#include "relational/parallel.h"
#include "relational/physical/operators.h"
#include "relational/physical/physical_expr.h"
#include "storage/catalog/table_scan_exec.h"
#include "storage/catalog/topology_reads.h"

namespace kw::exec {
namespace {

namespace rel = relational;

// Sources counted by one task.
constexpr size_t kCountChunk = 4096;

}  // namespace

// The adjacency and destination label mask of one step (named outside this file's anonymous
// namespace: a PathCounter holds them).
struct HopReader {
  const ExpandConfig* config = nullptr;
  AdjacencyLists lists;
  NodeLabelMaskPtr mask;  // with destination labels only
  // Every neighbour listed is a node carrying the labels and no self-loop is listed twice: the
  // step takes every relationship of a list, and a degree is the length of the list.
  bool whole = false;
  // Every neighbour listed is a node carrying the labels: a degree is the length of the list
  // less the self-loops listed twice.
  bool admits_all = false;
};

namespace {

Result<HopReader> open_hop(const ExpandConfig& config) {
  HopReader hop;
  hop.config = &config;
  KW_ASSIGN_OR_RETURN(hop.lists,
                      open_adjacency(*config.adjacency, config.rel_type_name, config.direction));
  if (!config.dst_labels.empty()) {
    KW_ASSIGN_OR_RETURN(hop.mask, node_label_mask(config.dir, config.dst_labels));
  }
  const AdjacencyCsr* csr = hop.lists.csr();
  if (csr != nullptr) {
    const bool empty = csr->entries.empty();
    hop.admits_all = hop.mask == nullptr ||
                     (hop.mask->table && hop.mask->whole_range &&
                      (empty || (csr->least_neighbour >= hop.mask->first &&
                                 csr->greatest_neighbour <= hop.mask->last)));
    hop.whole = hop.admits_all && (config.direction != kDirBoth || !csr->self_loops);
  }
  return hop;
}

// Whether the step may reach `node`; a node missing from the table fails as the expansion
// fails when it reads the destination's row.
Result<bool> admits(const HopReader& hop, uint64_t node) {
  if (hop.mask == nullptr || hop.whole) return true;
  if (!hop.mask->table) return false;
  if (!hop.mask->has(node)) {
    return fail(KwError::execution("Expand reached unknown destination node_id " +
                                   std::to_string(node)));
  }
  return hop.mask->carries(node);
}

// The relationships the step takes from `node`, as the expansion lists them: in both
// directions a self-loop sits in the list twice and is taken once.
template <typename Visit>
Status each_step(const HopReader& hop, uint64_t node, Visit&& visit) {
  KW_TRY(cancellation_point());
  const auto list = hop.lists.list_of(node);
  if (hop.whole) {
    for (const auto& [edge, neighbour] : list) visit(edge, neighbour);
    return {};
  }
  const bool both = hop.config->direction == kDirBoth;
  std::vector<uint64_t> loops;
  for (const auto& [edge, neighbour] : list) {
    if (both && neighbour == node) {
      if (std::find(loops.begin(), loops.end(), edge) != loops.end()) continue;
      loops.push_back(edge);
    }
    KW_ASSIGN_OR_RETURN(const bool ok, admits(hop, neighbour));
    if (ok) visit(edge, neighbour);
  }
  return {};
}

Result<uint64_t> degree(const HopReader& hop, uint64_t node) {
  const auto list = hop.lists.list_of(node);
  if (hop.whole) return static_cast<uint64_t>(list.size());
  if (hop.admits_all) {
    std::vector<uint64_t> loops;
    uint64_t n = 0;
    for (const auto& [edge, neighbour] : list) {
      if (neighbour == node) {
        if (std::find(loops.begin(), loops.end(), edge) != loops.end()) continue;
        loops.push_back(edge);
      }
      ++n;
    }
    return n;
  }
  uint64_t n = 0;
  KW_TRY(each_step(hop, node, [&](uint64_t, uint64_t) { ++n; }));
  return n;
}

// Whether the relationship the first step took from `source` to `middle` is in the second
// step's list of `middle` (the rule only takes direction pairs where this is known).
bool second_lists_first(uint8_t first, uint8_t second, uint64_t source, uint64_t middle) {
  if (second == kDirBoth) return true;
  if (second == kDirOut) return first == kDirIn || source == middle;
  return first == kDirOut || source == middle;
}

template <typename Task>
Status for_chunks(size_t n, size_t threads, Task&& task) {
  const size_t chunks = (n + kCountChunk - 1) / kCountChunk;
  auto st = rel::parallel_for(chunks, threads, [&](size_t k) -> rel::RelStatus {
    const size_t begin = k * kCountChunk;
    Status done = cancellation_check();
    if (done) done = task(k, begin, std::min(n, begin + kCountChunk));
    if (!done) return rel::rel_fail(engine_error(done.error()));
    return {};
  });
  if (!st) return fail(execution_error(st.error()));
  return {};
}

Result<uint64_t> count_one_hop(const HopReader& hop, const std::vector<uint64_t>& sources,
                               size_t threads) {
  std::vector<uint64_t> sums((sources.size() + kCountChunk - 1) / kCountChunk, 0);
  const AdjacencyCsr* csr = hop.lists.csr();
  KW_TRY(for_chunks(sources.size(), threads, [&](size_t k, size_t begin, size_t end) -> Status {
    if (hop.whole && csr != nullptr) {
      uint64_t sum = 0;
      for (size_t i = begin; i < end; ++i) sum += csr->list_of(sources[i]).size();
      sums[k] = sum;
      return {};
    }
    for (size_t i = begin; i < end; ++i) {
      KW_ASSIGN_OR_RETURN(const uint64_t d, degree(hop, sources[i]));
      sums[k] += d;
    }
    return {};
  }));
  uint64_t total = 0;
  for (const uint64_t s : sums) total += s;
  return total;
}

// Walks of two steps are the second step's degree at each middle node reached, less the walks
// whose second step takes the first step's relationship again when that is forbidden.
Result<uint64_t> count_two_hops(const HopReader& first, const HopReader& second, bool unique,
                                const std::vector<uint64_t>& sources, size_t threads) {
  const size_t chunks = (sources.size() + kCountChunk - 1) / kCountChunk;
  std::vector<std::vector<uint64_t>> middles(chunks);
  std::vector<uint64_t> repeats(chunks, 0);
  // A second step whose degrees are list lengths is summed as the middles are reached;
  // otherwise each middle is walked once, however often it is reached.
  std::vector<uint64_t> direct(chunks, 0);
  const uint8_t d1 = first.config->direction;
  const uint8_t d2 = second.config->direction;
  KW_TRY(for_chunks(sources.size(), threads, [&](size_t k, size_t begin, size_t end) -> Status {
    for (size_t i = begin; i < end; ++i) {
      const uint64_t source = sources[i];
      Status failed;
      KW_TRY(each_step(first, source, [&](uint64_t, uint64_t middle) {
        if (second.whole) {
          direct[k] += second.lists.list_of(middle).size();
        } else {
          middles[k].push_back(middle);
        }
        if (!unique || !failed || !second_lists_first(d1, d2, source, middle)) return;
        auto back = admits(second, source);
        if (!back) {
          failed = fail(std::move(back).error());
        } else if (*back) {
          ++repeats[k];
        }
      }));
      KW_TRY(failed);
    }
    return {};
  }));
  std::vector<uint64_t> all;
  size_t total_middles = 0;
  for (const auto& m : middles) total_middles += m.size();
  all.reserve(total_middles);
  for (auto& m : middles) {
    all.insert(all.end(), m.begin(), m.end());
    std::vector<uint64_t>().swap(m);
  }
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> nodes;
  std::vector<uint64_t> times;
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    while (j < all.size() && all[j] == all[i]) ++j;
    nodes.push_back(all[i]);
    times.push_back(j - i);
    i = j;
  }
  std::vector<uint64_t> sums((nodes.size() + kCountChunk - 1) / kCountChunk, 0);
  KW_TRY(for_chunks(nodes.size(), threads, [&](size_t k, size_t begin, size_t end) -> Status {
    for (size_t i = begin; i < end; ++i) {
      KW_ASSIGN_OR_RETURN(const uint64_t d, degree(second, nodes[i]));
      sums[k] += d * times[i];
    }
    return {};
  }));
  uint64_t total = 0;
  for (const uint64_t s : sums) total += s;
  for (const uint64_t d : direct) total += d;
  for (const uint64_t r : repeats) total -= r;
  return total;
}

// Paths of three steps of one type and direction, counted by per-node path counts; the
// destination labels of each step admit the node at its position.
Result<uint64_t> count_chain(const std::vector<HopReader>& readers, bool trails,
                             const std::vector<uint64_t>& sources, size_t threads) {
  std::array<NodeAdmits, kCountedHops> tests;
  std::array<const NodeAdmits*, kCountedHops> at{};
  for (size_t i = 0; i < kCountedHops; ++i) {
    if (readers[i].admits_all) continue;
    tests[i] = [&reader = readers[i]](uint64_t node) { return admits(reader, node); };
    at[i] = &tests[i];
  }
  return count_fixed_paths(readers[0].lists, readers[0].config->direction, kCountedHops, sources,
                           at, trails, threads);
}

// The sum of the step's degrees over the ids `sources` holds that carry its labels. When every
// id of a range carries them and the step takes whole lists, that is the run of the compressed
// rows between the range's ends, so nothing is read per node.
Result<uint64_t> count_one_hop(const HopReader& hop, const NodeLabelMask& sources,
                               size_t threads) {
  const AdjacencyCsr* csr = hop.lists.csr();
  if (hop.admits_all && csr != nullptr && sources.whole_range) {
    const uint64_t n = csr->node_count();
    if (n == 0) return uint64_t{0};
    const uint64_t lo = std::min(sources.first, n);
    const uint64_t hi = sources.last >= n ? n : sources.last + 1;
    const uint64_t listed = lo < hi ? csr->offsets[hi] - csr->offsets[lo] : uint64_t{0};
    if (hop.whole) return listed;
    // The self-loops listed twice are known for the whole rows only.
    if (listed == csr->entries.size()) return listed - csr->repeated_loops;
  }
  const size_t n = sources.dense ? sources.labelled.size() * 64 : sources.ids.size();
  std::vector<uint64_t> sums((n + kCountChunk - 1) / kCountChunk, 0);
  KW_TRY(for_chunks(n, threads, [&](size_t k, size_t begin, size_t end) -> Status {
    uint64_t sum = 0;
    const auto add = [&](uint64_t node) -> Status {
      KW_ASSIGN_OR_RETURN(const uint64_t d, degree(hop, node));
      sum += d;
      return {};
    };
    if (sources.dense) {
      // Chunks are whole words of the bits, as kCountChunk is a multiple of 64.
      for (size_t w = begin / 64; w < (end + 63) / 64; ++w) {
        for (uint64_t bits = sources.labelled[w]; bits != 0; bits &= bits - 1) {
          KW_TRY(add(w * 64 + static_cast<uint64_t>(std::countr_zero(bits))));
        }
      }
    } else {
      for (size_t i = begin; i < end; ++i) {
        if (sources.carries_at[i] != 0) KW_TRY(add(sources.ids[i]));
      }
    }
    sums[k] = sum;
    return {};
  }));
  uint64_t total = 0;
  for (const uint64_t s : sums) total += s;
  return total;
}

// The ids `mask` holds that carry its labels, ascending.
std::vector<uint64_t> carrying_ids(const NodeLabelMask& mask) {
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(mask.carrying));
  if (mask.dense) {
    for (size_t w = 0; w < mask.labelled.size(); ++w) {
      for (uint64_t bits = mask.labelled[w]; bits != 0; bits &= bits - 1) {
        out.push_back(w * 64 + static_cast<uint64_t>(std::countr_zero(bits)));
      }
    }
    return out;
  }
  for (size_t i = 0; i < mask.ids.size(); ++i) {
    if (mask.carries_at[i] != 0) out.push_back(mask.ids[i]);
  }
  return out;
}

// The labels a node-table filter asks for when it is nothing but `array_has(type_ids, label)`
// terms joined by AND; none otherwise.
bool filter_labels(const rel::PhysicalExpr& predicate, const arrow::Schema& scanned,
                   std::vector<uint32_t>& labels) {
  const auto parts = rel::call_parts(predicate);
  if (parts.kind == rel::ExprCallParts::Kind::kBinary && parts.op == rel::Operator::kAnd &&
      parts.args != nullptr && parts.args->size() == 2) {
    return filter_labels(*(*parts.args)[0], scanned, labels) &&
           filter_labels(*(*parts.args)[1], scanned, labels);
  }
  if (parts.kind != rel::ExprCallParts::Kind::kFunction || parts.function != "array_has" ||
      parts.args == nullptr || parts.args->size() != 2) {
    return false;
  }
  const auto at = rel::column_index(*(*parts.args)[0]);
  const auto label = rel::literal_value(*(*parts.args)[1]);
  if (!at || *at >= static_cast<size_t>(scanned.num_fields()) ||
      scanned.field(static_cast<int>(*at))->name() != "type_ids" || label == nullptr ||
      !label->is_valid || label->type->id() != arrow::Type::UINT32) {
    return false;
  }
  labels.push_back(static_cast<const arrow::UInt32Scalar&>(*label).value);
  return true;
}

// When `input` is the node table's ids, whole or filtered on labels alone, the mask of those
// labels kept beside the file read: the sources are then the ids it carries, and no row of the
// table is read per statement. Null for any other input, or when a row's id repeats (each row
// is a source of its own).
Result<NodeLabelMaskPtr> labelled_sources(const rel::ExecPlanPtr& input, size_t column) {
  const auto* projection = dynamic_cast<const rel::ProjectionExec*>(input.get());
  if (projection == nullptr || column >= projection->exprs().size()) return nullptr;
  const auto at = rel::column_index(*projection->exprs()[column]);
  if (!at) return nullptr;
  const rel::ExecPlanPtr below = projection->children()[0];
  const auto* filter = dynamic_cast<const rel::FilterExec*>(below.get());
  const rel::ExecPlanPtr scanned_plan = filter != nullptr ? filter->children()[0] : below;
  const auto* scan = dynamic_cast<const storage::TableFileScanExec*>(scanned_plan.get());
  if (scan == nullptr || scan->table() != storage::ScannedTable::kNodes || !scan->identity() ||
      scan->fetch()) {
    return nullptr;
  }
  const auto& scanned = *scan->schema();
  if (*at >= static_cast<size_t>(scanned.num_fields()) ||
      scanned.field(static_cast<int>(*at))->name() != "node_id") {
    return nullptr;
  }
  std::vector<uint32_t> labels;
  if (filter != nullptr && !filter_labels(*filter->predicate(), scanned, labels)) return nullptr;
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  KW_ASSIGN_OR_RETURN(auto mask, node_label_mask(*scan->identity(), scan->batches(), labels));
  if (mask->table && !mask->one_row_per_id) return nullptr;
  return mask;
}

// The ids of `ids` that are not null, appended to `out` in row order.
void append_set_ids(const arrow::UInt64Array& ids, std::vector<uint64_t>& out) {
  if (ids.null_count() == 0) {
    out.insert(out.end(), ids.raw_values(), ids.raw_values() + ids.length());
    return;
  }
  for (int64_t i = 0; i < ids.length(); ++i) {
    if (ids.IsValid(i)) out.push_back(ids.Value(i));
  }
}

Result<std::vector<uint64_t>> source_ids(const BatchVector& batches, size_t column) {
  std::vector<uint64_t> out;
  for (const auto& batch : batches) {
    if (column >= static_cast<size_t>(batch->num_columns()) ||
        batch->column(static_cast<int>(column))->type_id() != arrow::Type::UINT64) {
      return fail(KwError::execution("expected UInt64 column at index " + std::to_string(column)));
    }
    const auto& ids = static_cast<const arrow::UInt64Array&>(*batch->column(static_cast<int>(column)));
    append_set_ids(ids, out);
  }
  return out;
}

// Rows a task tests against a source filter.
constexpr int64_t kFilterSlice = 1 << 16;

// The ids in column `at` of the rows of `batch` that `predicate` keeps, as FilterExec keeps rows:
// true only; a null-typed answer keeps none and a scalar answers for every row.
rel::RelResult<std::vector<uint64_t>> kept_ids(const rel::PhysicalExpr& predicate,
                                               const arrow::RecordBatch& batch, size_t at) {
  std::vector<uint64_t> out;
  if (at >= static_cast<size_t>(batch.num_columns()) ||
      batch.column(static_cast<int>(at))->type_id() != arrow::Type::UINT64) {
    return rel::rel_fail(engine_error(
        KwError::execution("expected UInt64 column at index " + std::to_string(at))));
  }
  const auto& ids = static_cast<const arrow::UInt64Array&>(*batch.column(static_cast<int>(at)));
  KW_ASSIGN_OR_RETURN(auto mask, predicate.evaluate(batch));
  if (mask.type()->id() == arrow::Type::NA) return out;
  if (mask.is_scalar()) {
    const auto& keep = static_cast<const arrow::BooleanScalar&>(*mask.scalar());
    if (!keep.is_valid || !keep.value) return out;
    append_set_ids(ids, out);
    return out;
  }
  const auto array = mask.make_array();
  if (array->type_id() != arrow::Type::BOOL || array->length() != ids.length()) {
    return rel::rel_fail(rel::EngineError::internal("source filter is not one Boolean per row"));
  }
  const auto& keep = static_cast<const arrow::BooleanArray&>(*array);
  const uint8_t* kept = keep.values()->data();
  const uint8_t* answered = keep.null_count() == 0 ? nullptr : keep.null_bitmap_data();
  const uint8_t* present = ids.null_count() == 0 ? nullptr : ids.null_bitmap_data();
  const uint64_t* values = ids.raw_values();
  const int64_t n = ids.length();
  out.resize(static_cast<size_t>(n));
  size_t m = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t k = keep.offset() + i;
    const bool take = arrow::bit_util::GetBit(kept, k) &&
                      (answered == nullptr || arrow::bit_util::GetBit(answered, k)) &&
                      (present == nullptr || arrow::bit_util::GetBit(present, ids.offset() + i));
    out[m] = values[i];
    m += take ? 1 : 0;
  }
  out.resize(m);
  return out;
}

}  // namespace

bool labels_of_filter(const rel::PhysicalExpr& predicate, const arrow::Schema& scanned,
                      std::vector<uint32_t>& labels) {
  return filter_labels(predicate, scanned, labels);
}

// The source ids of `input`'s rows. Plain columns projected from a filter are read below the
// filter: its predicate picks the rows and the ids are read where they lie, so the other
// columns of the rows kept are never copied, and slices of a large batch are tested at once.
rel::RelResult<std::vector<uint64_t>> read_source_ids(const rel::ExecPlanPtr& input, size_t column,
                                                      const rel::TaskContextPtr& context) {
  const auto* projection = dynamic_cast<const rel::ProjectionExec*>(input.get());
  const rel::FilterExec* filter = nullptr;
  std::optional<size_t> at;
  if (projection != nullptr && column < projection->exprs().size() &&
      std::all_of(projection->exprs().begin(), projection->exprs().end(),
                  [](const auto& e) { return rel::column_index(*e).has_value(); })) {
    filter = dynamic_cast<const rel::FilterExec*>(projection->children()[0].get());
    at = rel::column_index(*projection->exprs()[column]);
  }
  if (filter == nullptr || !at) {
    KW_ASSIGN_OR_RETURN(auto batches, collect_input_batches(input, context));
    auto ids = source_ids(batches, column);
    if (!ids) return rel::rel_fail(engine_error(std::move(ids).error()));
    return std::move(*ids);
  }
  KW_ASSIGN_OR_RETURN(auto batches, collect_input_batches(filter->children()[0], context));
  std::vector<BatchPtr> slices;
  for (const auto& batch : batches) {
    for (int64_t offset = 0; offset < batch->num_rows(); offset += kFilterSlice) {
      slices.push_back(batch->Slice(offset, kFilterSlice));
    }
  }
  std::vector<std::vector<uint64_t>> parts(slices.size());
  KW_TRY(rel::parallel_for(slices.size(), context->threads(), [&](size_t k) -> rel::RelStatus {
    KW_ASSIGN_OR_RETURN(parts[k], kept_ids(*filter->predicate(), *slices[k], *at));
    return {};
  }));
  std::vector<uint64_t> out;
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  out.reserve(total);
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

namespace {

Result<BatchPtr> count_batch(const std::shared_ptr<arrow::Schema>& schema, uint64_t count) {
  arrow::Int64Builder builder;
  auto st = builder.Append(static_cast<int64_t>(count));
  ArrayPtr column;
  if (st.ok()) st = builder.Finish(&column);
  if (!st.ok()) return fail(execution_error(st));
  return make_batch(schema, 1, {std::move(column)});
}

// Keys stored in ascending order (as node uuids are written) are unique without a hash table.
bool ascending_keys(const std::vector<ArrayPtr>& columns) {
  const uint8_t* previous = nullptr;
  for (const auto& column : columns) {
    if (column->null_count() != 0 || column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      return false;
    }
    const auto& values = static_cast<const arrow::FixedSizeBinaryArray&>(*column);
    const auto width = static_cast<size_t>(values.byte_width());
    for (int64_t i = 0; i < values.length(); ++i) {
      const uint8_t* key = values.GetValue(i);
      if (previous != nullptr && std::memcmp(previous, key, width) >= 0) return false;
      previous = key;
    }
  }
  return true;
}

// Whether the keys of columns read before were unique. Arrow buffers never change once built, so
// while the buffers a verdict was taken on are alive (the decoded tables under the attached
// plans are kept between queries), the same buffers at the same slices give the same verdict.
class KeyVerdicts {
 public:
  static KeyVerdicts& shared() {
    static KeyVerdicts verdicts;
    return verdicts;
  }

  std::optional<bool> find(const std::vector<ArrayPtr>& columns) {
    std::lock_guard guard(lock_);
    for (const auto& v : verdicts_) {
      if (same(v, columns)) return v.unique;
    }
    return std::nullopt;
  }

  void keep(const std::vector<ArrayPtr>& columns, bool unique) {
    Verdict v;
    v.unique = unique;
    for (const auto& column : columns) {
      const auto& data = *column->data();
      // Only keys held in one value buffer are named by it.
      if (data.buffers.size() != 2 || data.buffers[1] == nullptr || !data.child_data.empty()) {
        return;
      }
      v.keys.push_back({data.buffers[1], data.buffers[0], data.buffers[0] != nullptr,
                        data.offset, data.length});
    }
    std::lock_guard guard(lock_);
    std::erase_if(verdicts_, [](const Verdict& old) {
      return std::any_of(old.keys.begin(), old.keys.end(),
                         [](const Key& k) { return k.values.expired(); });
    });
    if (verdicts_.size() >= kKept) verdicts_.erase(verdicts_.begin());
    verdicts_.push_back(std::move(v));
  }

 private:
  static constexpr size_t kKept = 8;
  struct Key {
    std::weak_ptr<arrow::Buffer> values;
    std::weak_ptr<arrow::Buffer> validity;
    bool has_validity = false;
    int64_t offset = 0;
    int64_t length = 0;
  };
  struct Verdict {
    std::vector<Key> keys;
    bool unique = false;
  };

  static bool same(const Verdict& v, const std::vector<ArrayPtr>& columns) {
    if (v.keys.size() != columns.size()) return false;
    for (size_t i = 0; i < columns.size(); ++i) {
      const auto& data = *columns[i]->data();
      const Key& k = v.keys[i];
      if (data.buffers.size() != 2 || data.offset != k.offset || data.length != k.length ||
          k.has_validity != (data.buffers[0] != nullptr)) {
        return false;
      }
      const auto values = k.values.lock();
      const auto validity = k.validity.lock();
      if (values == nullptr || values != data.buffers[1] || validity != data.buffers[0]) {
        return false;
      }
    }
    return true;
  }

  runtime::ForkSafeMutex lock_;  // "key verdicts lock"
  std::vector<Verdict> verdicts_;
};

[[maybe_unused]] KeyVerdicts& g_key_verdicts_at_load = KeyVerdicts::shared();

}  // namespace

// Whether no key of the attached rows occurs twice, so attaching them adds no row. Only the key
// column is gathered.
rel::RelResult<bool> unique_keys(const AttachedColumns& attached,
                                 const rel::TaskContextPtr& context) {
  KW_ASSIGN_OR_RETURN(auto batches, collect_input_batches(attached.plan, context));
  std::vector<ArrayPtr> columns;
  for (const auto& batch : batches) {
    if (attached.key >= static_cast<size_t>(batch->num_columns())) {
      return rel::rel_fail(rel::EngineError::internal("Expand: attached columns have no key"));
    }
    columns.push_back(batch->column(static_cast<int>(attached.key)));
  }
  if (columns.empty()) return true;
  if (const auto known = KeyVerdicts::shared().find(columns)) return *known;
  bool unique = ascending_keys(columns);
  if (!unique) {
    auto keys = arrow::Concatenate(columns);
    if (!keys.ok()) return rel::rel_fail(engine_error(execution_error(keys.status())));
    KW_ASSIGN_OR_RETURN(auto matched, rel::match_unique_keys(**keys, *(*keys)->Slice(0, 0)));
    unique = matched.has_value();
  }
  KeyVerdicts::shared().keep(columns, unique);
  return unique;
}

namespace {

// --- recognising the plan shape ---

bool counts_every_row(const rel::AggregateExec& agg) {
  return agg.groups().empty() && agg.aggregates().size() == 1 &&
         counts_rows(agg.aggregates()[0], agg.children()[0]);
}

bool plain_expansion(const ExpandExec& e) {
  const auto& c = e.config();
  if (e.fetch() || e.cancel() != nullptr || !c.columns) return false;
  const size_t width = c.input_width + c.columns->edge.size() + c.edge_prop_count +
                       c.columns->node.size();
  const auto fields = static_cast<size_t>(c.schema->num_fields());
  return e.attached() ? width <= fields : width == fields;
}

std::optional<size_t> produced_column(const ExpandConfig& c, bool node, std::string_view name) {
  const auto& names = node ? c.columns->node : c.columns->edge;
  const auto at = std::find(names.begin(), names.end(), name);
  if (at == names.end()) return std::nullopt;
  const size_t base =
      c.input_width + (node ? c.columns->edge.size() + c.edge_prop_count : size_t{0});
  return base + static_cast<size_t>(at - names.begin());
}

// Whether `column` is one the expansion produces for its relationship: its identity or its
// dense id, either of which a later step may differ from.
bool is_relationship_column(const ExpandConfig& c, std::optional<size_t> column) {
  return column && (column == produced_column(c, false, "edge_uuid") ||
                    column == produced_column(c, false, "edge_id"));
}

// Where `columns` of `plan`'s rows come from below its column projections (none: computed);
// `plan` is moved down to the first node that is not one.
void through_projections(rel::ExecPlanPtr& plan, std::vector<std::optional<size_t>*> columns) {
  while (const auto* p = dynamic_cast<const rel::ProjectionExec*>(plan.get())) {
    for (auto* c : columns) {
      if (!*c || **c >= p->exprs().size()) {
        *c = std::nullopt;
      } else {
        *c = rel::column_index(*p->exprs()[**c]);
      }
    }
    plan = p->children()[0];
  }
}

bool same_lists(const ExpandConfig& a, const ExpandConfig& b) {
  return a.rel_type_name == b.rel_type_name && a.mode == b.mode && a.direction == b.direction;
}

// Three chained steps of one type and direction, their relationships all unique (one pattern)
// or none (walks across clauses): the middle step `middle` is the first step below `last`
// whose columns `source` and `distinct` of the middle's rows feed.
std::optional<std::vector<CountHop>> three_hop_chain(const ExpandExec& last,
                                                     const ExpandExec& middle,
                                                     std::optional<size_t> source,
                                                     std::vector<std::optional<size_t>> distinct,
                                                     rel::ExecPlanPtr& sources_plan) {
  const auto& lc = last.config();
  const auto& mc = middle.config();
  if (!plain_expansion(middle) || !same_lists(lc, mc) || !source ||
      produced_column(mc, true, "node_id") != source) {
    return std::nullopt;
  }
  // The last step's distinct columns: the middle's relationship and one passed through it.
  std::optional<size_t> passed;
  bool saw_middle = false;
  for (const auto& d : distinct) {
    if (is_relationship_column(mc, d) && !saw_middle) {
      saw_middle = true;
    } else if (d && *d < mc.input_width && !passed) {
      passed = d;
    } else {
      return std::nullopt;
    }
  }
  const bool trails = !distinct.empty();
  if (trails && (!saw_middle || !passed || mc.distinct_columns.size() != 1)) return std::nullopt;
  if (!trails && !mc.distinct_columns.empty()) return std::nullopt;
  rel::ExecPlanPtr below = middle.children()[0];
  std::optional<size_t> first_source = mc.source_column;
  std::optional<size_t> first_edge =
      mc.distinct_columns.empty() ? std::nullopt : std::optional<size_t>(mc.distinct_columns[0]);
  through_projections(below, {&first_source, &first_edge, &passed});
  const auto* first = dynamic_cast<const ExpandExec*>(below.get());
  if (first == nullptr || !plain_expansion(*first) || !first->config().distinct_columns.empty()) {
    return std::nullopt;
  }
  const auto& fc = first->config();
  if (!same_lists(fc, mc) || !first_source ||
      produced_column(fc, true, "node_id") != first_source) {
    return std::nullopt;
  }
  if (trails) {
    if (!is_relationship_column(fc, first_edge) || !is_relationship_column(fc, passed)) {
      return std::nullopt;
    }
  }
  sources_plan = first->children()[0];
  return std::vector<CountHop>{{fc, false, first->attached()},
                               {mc, trails, middle.attached()},
                               {lc, trails, last.attached()}};
}

}  // namespace

struct PathCounter::State {
  std::vector<CountHop> hops;
  std::vector<HopReader> readers;  // their configs point into `hops`
};

Result<PathCounter> PathCounter::open(std::vector<CountHop> hops) {
  auto state = std::make_shared<State>();
  state->hops = std::move(hops);
  for (const auto& hop : state->hops) {
    KW_ASSIGN_OR_RETURN(auto reader, open_hop(hop.config));
    state->readers.push_back(std::move(reader));
  }
  PathCounter counter;
  counter.state_ = std::move(state);
  return counter;
}

Result<uint64_t> PathCounter::count(const std::vector<uint64_t>& sources, size_t threads) const {
  if (sources.empty()) return uint64_t{0};
  const auto& readers = state_->readers;
  const auto& hops = state_->hops;
  if (hops.size() == 1) return count_one_hop(readers[0], sources, threads);
  if (hops.size() == kCountedHops) {
    return count_chain(readers, hops[1].unique_from_previous, sources, threads);
  }
  return count_two_hops(readers[0], readers[1], hops[1].unique_from_previous, sources, threads);
}

Result<uint64_t> PathCounter::count(const NodeLabelMask& sources, size_t threads) const {
  if (state_->hops.size() != 1) {
    return fail(KwError::execution("sources by label are counted over one step only"));
  }
  return count_one_hop(state_->readers[0], sources, threads);
}

ExpandCountExec::ExpandCountExec(rel::ExecPlanPtr input, std::vector<CountHop> hops,
                                 std::shared_ptr<arrow::Schema> schema, rel::ExecPlanPtr rows,
                                 std::vector<AttachedColumns> keyed)
    : input_(std::move(input)), hops_(std::move(hops)), schema_(schema), rows_(std::move(rows)),
      keyed_(std::move(keyed)), props_(single_partition_properties(std::move(schema))) {}

rel::RelResult<rel::ExecPlanPtr> ExpandCountExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.size() != 1) {
    return rel::rel_fail(rel::EngineError::internal("ExpandCountExec needs one child"));
  }
  return rel::ExecPlanPtr(
      std::make_shared<ExpandCountExec>(std::move(children[0]), hops_, schema_, rows_, keyed_));
}

rel::RelResult<rel::StreamPtr> ExpandCountExec::execute(size_t partition,
                                                        rel::TaskContextPtr context) const {
  if (auto st = rel::check_single_partition(*this, partition); !st) return rel::rel_fail(st.error());
  std::vector<const AttachedColumns*> checks;
  for (const auto& hop : hops_) {
    if (hop.attached) checks.push_back(&*hop.attached);
  }
  for (const auto& k : keyed_) checks.push_back(&k);
  for (const auto* check : checks) {
    KW_ASSIGN_OR_RETURN(const bool unique, unique_keys(*check, context));
    if (!unique) return rel::execute_stream(rows_, context);
  }
  return make_once_stream(schema_, [input = input_, hops = hops_, schema = schema_,
                                    context]() -> rel::RelResult<BatchPtr> {
    auto labelled = labelled_sources(input, hops[0].config.source_column);
    if (!labelled) return rel::rel_fail(engine_error(labelled.error()));
    std::vector<uint64_t> sources;
    if (*labelled == nullptr) {
      KW_ASSIGN_OR_RETURN(sources, read_source_ids(input, hops[0].config.source_column, context));
    }
    const auto& mask = *labelled;
    const auto counted = [&]() -> Result<uint64_t> {
      if (mask != nullptr ? mask->carrying == 0 : sources.empty()) return uint64_t{0};
      KW_ASSIGN_OR_RETURN(auto counter, PathCounter::open(hops));
      if (hops.size() == 1 && mask != nullptr) return counter.count(*mask, context->threads());
      if (mask != nullptr) sources = carrying_ids(*mask);
      return counter.count(sources, context->threads());
    }();
    if (!counted) return rel::rel_fail(engine_error(counted.error()));
    auto batch = count_batch(schema, *counted);
    if (!batch) return rel::rel_fail(engine_error(std::move(batch).error()));
    return std::move(*batch);
  });
}

std::string ExpandCountExec::explain_line(rel::DisplayFormat) const {
  std::string out = "ExpandCountExec: ";
  for (size_t i = 0; i < hops_.size(); ++i) {
    const auto& c = hops_[i].config;
    if (i > 0) out += ", then ";
    out += "rel=" + c.rel_type_name + ", dir=" + std::string(direction_arrow(c.direction));
  }
  return out;
}

bool counts_rows(const rel::PhysicalAggregate& a) {
  if (a.func == nullptr || a.func->name() != "count" || a.distinct || a.filter ||
      !a.order_by.empty()) {
    return false;
  }
  const auto* call = a.call.as<rel::AggregateFunctionExpr>();
  if (call == nullptr || call->args.size() > 1) return false;
  if (call->args.empty() || call->args[0].is<rel::WildcardExpr>()) return true;
  // The lowering's marker is true on every row, whatever the column it reads holds.
  const auto* marker = call->args[0].as<rel::ScalarFunctionExpr>();
  return marker != nullptr && marker->func != nullptr &&
         marker->func->name() == "cypher_row_marker";
}

std::optional<UnreadJoin> without_unread_join(const rel::ExecPlanPtr& input) {
  const auto* p = dynamic_cast<const rel::ProjectionExec*>(input.get());
  if (p == nullptr) return std::nullopt;
  const auto below = p->children()[0];
  const auto* join = dynamic_cast<const rel::HashJoinExec*>(below.get());
  if (join == nullptr || join->join_type() != rel::JoinType::kLeft || join->filter() ||
      join->null_equals_null() || join->on().size() != 1) {
    return std::nullopt;
  }
  const auto kids = join->children();
  const auto left_width = static_cast<size_t>(kids[0]->schema()->num_fields());
  for (const auto& e : p->exprs()) {
    const auto at = rel::column_index(*e);
    if (!at || *at >= left_width) return std::nullopt;
  }
  const auto& right = join->on()[0].second;
  const auto right_key = rel::column_index(*right);
  if (!right_key) return std::nullopt;
  // Uniqueness of the right keys is checked on UUID and integer keys only.
  const auto& key_type = *right->data_type();
  const bool uuid_key =
      key_type.id() == arrow::Type::FIXED_SIZE_BINARY &&
      static_cast<const arrow::FixedSizeBinaryType&>(key_type).byte_width() == 16;
  if (!uuid_key && !arrow::is_integer(key_type.id())) return std::nullopt;
  auto rebuilt = input->with_new_children({kids[0]});
  if (!rebuilt) return std::nullopt;
  return UnreadJoin{*rebuilt, AttachedColumns{kids[1], *right_key, nullptr}};
}

namespace {

rel::ExecPlanPtr below_projections(rel::ExecPlanPtr plan) {
  while (const auto* p = dynamic_cast<const rel::ProjectionExec*>(plan.get())) {
    plan = p->children()[0];
  }
  return plan;
}

// `input` without an unread left join, whose rows then join `keyed`.
rel::ExecPlanPtr count_sources(const rel::ExecPlanPtr& input,
                               std::vector<AttachedColumns>& keyed) {
  auto split = without_unread_join(input);
  if (!split) return input;
  keyed.push_back(std::move(split->keyed));
  return std::move(split->sources);
}

}  // namespace

std::optional<CountedChain> counted_chain(const rel::ExecPlanPtr& rows) {
  rel::ExecPlanPtr below = rows;
  // Projections keep every row, so whatever they compute does not change the count; a column
  // they would fail on is not among what the lowering puts under a count.
  while (const auto* p = dynamic_cast<const rel::ProjectionExec*>(below.get())) {
    for (const auto& e : p->exprs()) {
      if (!rel::column_index(*e)) return std::nullopt;
    }
    below = p->children()[0];
  }
  const auto* last = dynamic_cast<const ExpandExec*>(below.get());
  if (last == nullptr || !plain_expansion(*last)) return std::nullopt;
  const auto last_input = last->children()[0];
  const auto& lc = last->config();
  // Column projections between the two steps: where each column the second step reads comes
  // from in the first step's rows.
  rel::ExecPlanPtr between = last_input;
  std::optional<size_t> source = lc.source_column;
  std::vector<std::optional<size_t>> distinct(lc.distinct_columns.begin(),
                                              lc.distinct_columns.end());
  while (const auto* p = dynamic_cast<const rel::ProjectionExec*>(between.get())) {
    const auto through = [&](std::optional<size_t> at) -> std::optional<size_t> {
      if (!at || *at >= p->exprs().size()) return std::nullopt;
      return rel::column_index(*p->exprs()[*at]);
    };
    source = through(source);
    for (auto& d : distinct) d = through(d);
    between = p->children()[0];
  }
  const auto* first = dynamic_cast<const ExpandExec*>(between.get());
  if (first != nullptr && (!first->config().distinct_columns.empty() ||
                           dynamic_cast<const ExpandExec*>(
                               below_projections(first->children()[0]).get()) != nullptr)) {
    rel::ExecPlanPtr sources_plan;
    if (auto hops = three_hop_chain(*last, *first, source, distinct, sources_plan)) {
      CountedChain chain;
      chain.sources = count_sources(sources_plan, chain.keyed);
      chain.hops = std::move(*hops);
      return chain;
    }
  }
  if (first != nullptr && plain_expansion(*first) && first->config().distinct_columns.empty() &&
      source && produced_column(first->config(), true, "node_id") == source) {
    const auto& fc = first->config();
    bool unique = false;
    if (!lc.distinct_columns.empty()) {
      if (distinct.size() != 1 || !is_relationship_column(fc, distinct[0])) return std::nullopt;
      const bool any = fc.rel_type_name == storage::kAnyRelation ||
                       lc.rel_type_name == storage::kAnyRelation;
      if (fc.rel_type_name == lc.rel_type_name && fc.mode == lc.mode) {
        // Whether the second step lists the first one's relationship must follow from the
        // directions alone.
        if (fc.direction == kDirBoth && lc.direction != kDirBoth) return std::nullopt;
        unique = true;
      } else if (any || fc.mode != lc.mode) {
        return std::nullopt;
      }
    }
    CountedChain chain;
    chain.sources = count_sources(first->children()[0], chain.keyed);
    chain.hops = {{fc, false, first->attached()}, {lc, unique, last->attached()}};
    return chain;
  }
  if (!lc.distinct_columns.empty()) return std::nullopt;
  CountedChain chain;
  chain.sources = count_sources(last_input, chain.keyed);
  chain.hops = {{lc, false, last->attached()}};
  return chain;
}

std::optional<rel::ExecPlanPtr> count_through_adjacency(const rel::ExecPlanPtr& plan) {
  const auto* agg = dynamic_cast<const rel::AggregateExec*>(plan.get());
  if (agg == nullptr || !counts_every_row(*agg)) return std::nullopt;
  const auto schema = plan->schema();
  if (schema->num_fields() != 1 || schema->field(0)->type()->id() != arrow::Type::INT64) {
    return std::nullopt;
  }
  auto chain = counted_chain(agg->children()[0]);
  if (!chain) return std::nullopt;
  return rel::ExecPlanPtr(std::make_shared<ExpandCountExec>(
      std::move(chain->sources), std::move(chain->hops), schema, plan, std::move(chain->keyed)));
}

}  // namespace kw::exec
