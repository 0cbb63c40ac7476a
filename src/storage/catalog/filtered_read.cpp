/*
 * Reads the rows of a Parquet file whose key is in a set, decoding less than the whole file where
 * it can. filtered_read opens the file and picks a way: more keys than half the rows means a full
 * scan; otherwise dense_plan may address node rows by position, and pruned_plan drops row groups
 * by their statistics when that fails or is not tried. Both fill a Selection that read_selected
 * carries out. A dense result is checked afterwards, and one that fails is discarded and read
 * again without the dense plan. The observer hears how each attempt starts and ends.
 */
#include "storage/catalog/filtered_read.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>
#include <parquet/statistics.h>

#include "contract/arrow_status.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

constexpr char kNotUInt64[] = "filtered read: key column not UInt64";

// Rows of the selected row groups, and for a dense plan the wanted offsets in each of them.
struct Selection {
  // `offsets[i]` belongs to `row_groups[i]`, so a dense plan must fill both lists together;
  // offsets count rows from the start of their group and ascend.
  std::vector<int> row_groups;
  std::vector<std::vector<int64_t>> offsets;  // dense only, one list per selected group
  ScanPlan plan;
};

// The physical type is tested before the static cast, which checks nothing itself. Unsigned keys
// share this type, so an id above the signed maximum shows up negative here.
std::optional<std::pair<int64_t, int64_t>> int64_min_max(const parquet::Statistics* stats) {
  if (stats == nullptr || stats->physical_type() != parquet::Type::INT64 || !stats->HasMinMax()) {
    return std::nullopt;
  }
  const auto* typed = static_cast<const parquet::Int64Statistics*>(stats);
  return std::pair{typed->min(), typed->max()};
}

Selection pruned_plan(const parquet::FileMetaData& meta, int leaf,
                      const std::vector<uint64_t>& sorted, uint64_t dense_rejected) {
  Selection sel;
  const int groups = meta.num_row_groups();
  for (int g = 0; g < groups; ++g) {
    const auto chunk = meta.RowGroup(g)->ColumnChunk(leaf);
    const auto stats = chunk->statistics();
    const auto bounds = int64_min_max(stats.get());
    bool keep = true;
    if (bounds) {
      // A negative bound is an unsigned value above the signed range, so the interval is widened:
      // a negative minimum becomes 0, a negative maximum the largest key. Widening can at worst
      // keep a group too many, and read_selected still tests each of its rows.
      const uint64_t lo = bounds->first < 1 ? 0 : static_cast<uint64_t>(bounds->first);
      const uint64_t hi = bounds->second < 0 ? std::numeric_limits<uint64_t>::max()
                                             : static_cast<uint64_t>(bounds->second);
      // The smallest wanted key not below `lo` decides for the whole group. With keys 5 and 40 and
      // bounds 10 to 30 it is 40, which lies above 30, so the group is dropped. A group without
      // bounds is kept.
      const auto first = std::lower_bound(sorted.begin(), sorted.end(), lo);
      keep = first != sorted.end() && *first <= hi;
    }
    if (keep) sel.row_groups.push_back(g);
  }
  sel.plan = ScanPlan{static_cast<uint64_t>(groups), sel.row_groups.size(), 0, 0, 0,
                      dense_rejected, 0, static_cast<uint8_t>(ScanStrategy::kPruned)};
  return sel;
}

// Proves from statistics and the page index that row p holds node id p + 1, then addresses
// the wanted rows by position. Nothing when the layout cannot be proved.
std::optional<Selection> dense_plan(parquet::ParquetFileReader& file, int leaf,
                                    const std::vector<uint64_t>& sorted) {
  const auto meta = file.metadata();
  const int groups = meta->num_row_groups();
  const int64_t n = meta->num_rows();
  if (n < 1 || groups < 1) return std::nullopt;
  const auto index_reader = file.GetPageIndexReader();
  if (index_reader == nullptr) return std::nullopt;
  std::vector<int64_t> group_rows(static_cast<size_t>(groups));
  std::vector<std::vector<int64_t>> page_starts(static_cast<size_t>(groups));
  uint64_t pages_total = 0;
  // `before` counts the rows of the groups already proved. After a first group of 100 rows, a
  // second one of 100 must have bounds 101 to 200, and if its pages start at rows 0 and 40, their
  // bounds must be 101 to 140 and 141 to 200.
  int64_t before = 0;
  for (int g = 0; g < groups; ++g) {
    const auto rg = index_reader->RowGroup(g);
    if (rg == nullptr) return std::nullopt;
    const auto column_index = rg->GetColumnIndex(leaf);
    const auto offset_index = rg->GetOffsetIndex(leaf);
    if (column_index == nullptr || offset_index == nullptr) return std::nullopt;
    const int64_t r = meta->RowGroup(g)->num_rows();
    if (r < 1) return std::nullopt;
    const auto stats = meta->RowGroup(g)->ColumnChunk(leaf)->statistics();
    const auto bounds = int64_min_max(stats.get());
    if (!bounds || !stats->HasNullCount() || stats->null_count() != 0 ||
        bounds->first != before + 1 || bounds->second != before + r) {
      return std::nullopt;
    }
    const auto* typed = dynamic_cast<const parquet::Int64ColumnIndex*>(column_index.get());
    if (typed == nullptr || column_index->boundary_order() != parquet::BoundaryOrder::Ascending) {
      return std::nullopt;
    }
    const auto& locations = offset_index->page_locations();
    const size_t pages = locations.size();
    if (pages == 0 || typed->min_values().size() != pages ||
        typed->max_values().size() != pages || column_index->null_pages().size() != pages) {
      return std::nullopt;
    }
    if (!column_index->has_null_counts() || column_index->null_counts().size() != pages) {
      return std::nullopt;
    }
    for (const int64_t nulls : column_index->null_counts()) {
      if (nulls != 0) return std::nullopt;
    }
    auto& starts = page_starts[static_cast<size_t>(g)];
    for (size_t p = 0; p < pages; ++p) {
      const int64_t first = locations[p].first_row_index;
      // Page starts must begin at 0 and rise strictly within the group; the page search further
      // down relies on that order.
      if ((p == 0 && first != 0) || (p > 0 && first <= starts.back()) || first >= r) {
        return std::nullopt;
      }
      starts.push_back(first);
    }
    for (size_t p = 0; p < pages; ++p) {
      const int64_t end = p + 1 < pages ? starts[p + 1] : r;
      // Bounds say which ids a page spans, not their order inside it: 1, 3, 2, 4 passes as well as
      // 1, 2, 3, 4. That is why read_selected tests the id at each position and dense_result_holds
      // checks the whole result.
      if (column_index->null_pages()[p] || typed->min_values()[p] != before + starts[p] + 1 ||
          typed->max_values()[p] != before + end) {
        return std::nullopt;
      }
    }
    group_rows[static_cast<size_t>(g)] = r;
    before += r;
    pages_total += pages;
  }
  if (before != n) return std::nullopt;

  Selection sel;
  uint64_t rows_selected = 0;
  uint64_t pages_selected = 0;
  // Starts at id 1, as id 0 has no row. Ids above the last row are left over when the loop ends
  // and select nothing either.
  auto key = std::lower_bound(sorted.begin(), sorted.end(), uint64_t{1});
  int64_t group_start = 0;
  for (int g = 0; g < groups; ++g) {
    const int64_t r = group_rows[static_cast<size_t>(g)];
    std::vector<int64_t> offsets;
    while (key != sorted.end() && *key <= static_cast<uint64_t>(group_start + r)) {
      offsets.push_back(static_cast<int64_t>(*key) - 1 - group_start);
      ++key;
    }
    if (!offsets.empty()) {
      const auto& starts = page_starts[static_cast<size_t>(g)];
      int64_t last_page = -1;
      for (const int64_t off : offsets) {
        // Id 130 in a group that starts after 100 rows has offset 29. With pages starting at 0 and
        // 40 that is page 0, while offset 40 is page 1, since upper_bound steps past an equal
        // start. Offsets ascend, so comparing with the previous page counts each page once.
        const auto page = std::upper_bound(starts.begin(), starts.end(), off) - starts.begin() - 1;
        if (page != last_page) ++pages_selected;
        last_page = page;
      }
      rows_selected += offsets.size();
      sel.row_groups.push_back(g);
      sel.offsets.push_back(std::move(offsets));
    }
    group_start += r;
  }
  sel.plan = ScanPlan{static_cast<uint64_t>(groups), sel.row_groups.size(), pages_total,
                      pages_selected, rows_selected, 0, 0,
                      static_cast<uint8_t>(ScanStrategy::kDense)};
  return sel;
}

std::shared_ptr<arrow::Array> to_array(const std::vector<int64_t>& values) {
  arrow::Int64Builder builder;
  if (!builder.AppendValues(values).ok()) return nullptr;
  auto out = builder.Finish();
  return out.ok() ? *out : nullptr;
}

// Reads the chosen row groups: the key column first (the row filter), then every column of the
// groups that hold a match, taking only the matching rows.
Result<BatchList> read_selected(parquet::arrow::FileReader& reader, int leaf,
                                const Selection& sel, const KeySet& keys, KeyKind kind,
                                ScanObserver* observer) {
  BatchList out;
  const bool dense = sel.plan.strategy == static_cast<uint8_t>(ScanStrategy::kDense);
  for (size_t i = 0; i < sel.row_groups.size(); ++i) {
    const int g = sel.row_groups[i];
    auto key_table = reader.ReadRowGroup(g, {leaf});
    if (!key_table.ok()) return fail(KwError::execution(key_table.status().ToString()));
    const auto key_column = (*key_table)->column(0);
    if (key_column->type()->id() != arrow::Type::UINT64) {
      return fail(KwError::execution(kNotUInt64));
    }
    // `matches` holds row numbers within the group, whereas ids are looked up within a chunk;
    // `chunk_start` converts between them. With chunks of 50 rows, offset 70 is row 20 of the
    // second chunk.
    std::vector<int64_t> matches;
    int64_t chunk_start = 0;
    const std::vector<int64_t>* wanted = dense ? &sel.offsets[i] : nullptr;
    size_t wanted_pos = 0;
    for (const auto& chunk : key_column->chunks()) {
      const auto& ids = static_cast<const arrow::UInt64Array&>(*chunk);
      const int64_t len = ids.length();
      if (wanted == nullptr) {
        if (observer) observer->rows_scanned(kind, static_cast<uint64_t>(len));
        for (int64_t row = 0; row < len; ++row) {
          if (ids.IsValid(row) && keys.contains(ids.Value(row))) matches.push_back(chunk_start + row);
        }
      } else {
        uint64_t scanned = 0;
        // Offsets ascend, so one cursor serves all chunks and pauses at the first offset beyond
        // the current one.
        while (wanted_pos < wanted->size() && (*wanted)[wanted_pos] < chunk_start + len) {
          const int64_t row = (*wanted)[wanted_pos++] - chunk_start;
          ++scanned;
          if (ids.IsValid(row) && keys.contains(ids.Value(row))) matches.push_back(chunk_start + row);
        }
        if (observer && scanned > 0) observer->rows_scanned(kind, scanned);
      }
      chunk_start += len;
    }
    // Moves on before the other columns are decoded when a group passed the plan but holds no
    // wanted key.
    if (matches.empty()) continue;
    auto table = reader.ReadRowGroup(g);
    if (!table.ok()) return fail(KwError::execution(table.status().ToString()));
    auto combined = (*table)->CombineChunksToBatch();
    if (!combined.ok()) return fail(KwError::execution(combined.status().ToString()));
    const auto indices = to_array(matches);
    if (indices == nullptr) return fail(KwError::execution("out of memory selecting rows"));
    auto taken = arrow::compute::Take(*combined, indices);
    if (!taken.ok()) return fail(KwError::execution(taken.status().ToString()));
    out.push_back(taken->record_batch());
  }
  return out;
}

// A dense read must return exactly the wanted ids that lie in 1..n, each once.
bool dense_result_holds(const BatchList& batches, const KeySet& keys, int64_t n) {
  KeySet expected;
  for (const uint64_t k : keys) {
    // Ids outside 1 to n have no row in a dense file, so missing them is no failure: keys 0, 3 and
    // 12 with n = 10 leave only 3 expected.
    if (k >= 1 && k <= static_cast<uint64_t>(n)) expected.insert(k);
  }
  KeySet seen;
  seen.reserve(expected.size());
  size_t count = 0;
  for (const auto& batch : batches) {
    const auto column = batch->GetColumnByName("node_id");
    if (column == nullptr || column->type_id() != arrow::Type::UINT64 || column->null_count() != 0) {
      return false;
    }
    const auto& ids = static_cast<const arrow::UInt64Array&>(*column);
    for (int64_t i = 0; i < ids.length(); ++i) {
      // A repeated id fails at once; without repeats, equal counts and every expected id seen
      // leave no room for an extra row.
      if (!seen.insert(ids.Value(i)).second) return false;
      ++count;
    }
  }
  if (count != expected.size()) return false;
  return std::all_of(expected.begin(), expected.end(),
                     [&](uint64_t k) { return seen.contains(k); });
}

uint64_t row_count(const BatchList& batches) {
  uint64_t rows = 0;
  for (const auto& b : batches) rows += static_cast<uint64_t>(b->num_rows());
  return rows;
}

Result<BatchList> full_scan(const fs::path& path, const std::shared_ptr<arrow::Schema>& expected,
                            const std::string& key_column, const KeySet& keys, KeyKind kind,
                            ScanObserver* observer, int groups) {
  // The whole file is decoded before filtering, so `rows_scanned` gets all rows while
  // `scan_finished` gets those kept. `groups` serves the plan alone, where all groups count as
  // selected.
  KW_ASSIGN_OR_RETURN(const BatchList batches, read_parquet_batches(path, expected));
  if (observer) observer->rows_scanned(kind, row_count(batches));
  KW_ASSIGN_OR_RETURN(BatchList kept, filter_batches_by_keys(batches, expected, key_column, keys));
  if (observer) {
    const auto g = static_cast<uint64_t>(groups);
    observer->scan_planned(kind, ScanPlan{g, g, 0, 0, 0, 0, 0,
                                          static_cast<uint8_t>(ScanStrategy::kFullScan)});
    observer->scan_finished(kind, row_count(kept), true);
  }
  return kept;
}

}  // namespace

Result<BatchList> filter_batches_by_keys(const BatchList& batches,
                                         const std::shared_ptr<arrow::Schema>& expected,
                                         const std::string& key_column, const KeySet& keys) {
  const auto& schema = batches.empty() ? expected : batches.front()->schema();
  if (schema->GetFieldIndex(key_column) < 0) {
    return fail(KwError::execution("filtered read: Schema error: No field named " + key_column));
  }
  BatchList kept;
  for (const auto& batch : batches) {
    const auto column = batch->GetColumnByName(key_column);
    if (column == nullptr || column->type_id() != arrow::Type::UINT64) {
      return fail(KwError::execution(kNotUInt64));
    }
    const auto& ids = static_cast<const arrow::UInt64Array&>(*column);
    arrow::BooleanBuilder mask;
    // Reserving the full length first is what allows the unchecked appends; a failed reservation
    // skips the loop through `st`.
    arrow::Status st = mask.Reserve(ids.length());
    for (int64_t i = 0; st.ok() && i < ids.length(); ++i) {
      if (ids.IsNull(i)) {
        // Filter by default drops rows whose mask is null, so a null key never matches.
        mask.UnsafeAppendNull();
      } else {
        mask.UnsafeAppend(keys.contains(ids.Value(i)));
      }
    }
    std::shared_ptr<arrow::Array> mask_array;
    if (st.ok()) st = mask.Finish(&mask_array);
    if (!st.ok()) return fail(KwError::execution(st.ToString()));
    auto filtered = arrow::compute::Filter(batch, mask_array);
    if (!filtered.ok()) return fail(KwError::execution(filtered.status().ToString()));
    // A batch without matches stays as one of zero rows, so the result lines up with the input
    // batch by batch.
    kept.push_back(filtered->record_batch());
  }
  if (kept.empty()) kept.push_back(empty_batch(expected));
  return kept;
}

Result<BatchList> filtered_read(const fs::path& path,
                                const std::shared_ptr<arrow::Schema>& expected_schema,
                                const std::string& key_column,
                                const std::shared_ptr<const KeySet>& keys, KeyKind kind,
                                const std::shared_ptr<ScanObserver>& observer, bool allow_dense) {
  ScanObserver* obs = observer.get();
  if (obs) obs->scan_started(kind);
  bool retry_pruned = false;
  auto body = [&]() -> Result<BatchList> {
    KW_ASSIGN_OR_RETURN(OpenedParquet opened, open_parquet(path, /*with_page_index=*/true));
    try {
      parquet::ParquetFileReader* file = opened.reader->parquet_reader();
      const auto meta = file->metadata();
      const int64_t n = meta->num_rows();
      const int groups = meta->num_row_groups();
      // For 100 rows, 51 keys lead to the full scan and 50 do not. Doubling the key count avoids
      // the rounding of n / 2. A file with no rows takes this path for any key.
      if (n >= 0 && 2 * static_cast<uint64_t>(keys->size()) > static_cast<uint64_t>(n)) {
        opened.reader.reset();
        return full_scan(path, expected_schema, key_column, *keys, kind, obs, groups);
      }
      int leaf = -1;
      for (int i = 0; i < meta->schema()->num_columns(); ++i) {
        if (meta->schema()->Column(i)->name() == key_column) {
          leaf = i;
          break;
        }
      }
      if (leaf < 0) return fail(KwError::execution("filtered read: no column " + key_column));
      std::vector<uint64_t> sorted(keys->begin(), keys->end());
      std::sort(sorted.begin(), sorted.end());

      std::optional<Selection> selection;
      uint64_t dense_rejected = 0;
      if (kind == KeyKind::kNode && allow_dense && key_column == "node_id") {
        // An exception while the page index is read costs only the dense attempt; the outer
        // handler would fail the whole read.
        try {
          selection = dense_plan(*file, leaf, sorted);
        } catch (const std::exception&) {
          selection.reset();
        }
        if (!selection) dense_rejected = 1;
      }
      if (!selection) selection = pruned_plan(*meta, leaf, sorted, dense_rejected);

      KW_ASSIGN_OR_RETURN(BatchList batches,
                          read_selected(*opened.reader, leaf, *selection, *keys, kind, obs));
      const uint64_t rows = row_count(batches);
      const bool dense = selection->plan.strategy == static_cast<uint8_t>(ScanStrategy::kDense);
      // The failed attempt is still reported, with `dense_retried` set, and its rows are
      // discarded. The empty list returned here never reaches the caller, because `retry_pruned`
      // sends the call into a second read.
      if (dense && !dense_result_holds(batches, *keys, n)) {
        selection->plan.dense_retried = 1;
        if (obs) {
          obs->scan_planned(kind, selection->plan);
          obs->scan_finished(kind, rows, false);
        }
        retry_pruned = true;
        return BatchList{};
      }
      if (obs) {
        obs->scan_planned(kind, selection->plan);
        obs->scan_finished(kind, rows, false);
      }
      if (batches.empty()) batches.push_back(empty_batch(expected_schema));
      return batches;
    } catch (const std::exception& e) {
      return fail(storage_error_from_exception(e));
    }
  };
  auto result = body();
  if (!result) {
    if (obs) obs->scan_abandoned(kind);
    return result;
  }
  if (retry_pruned) {
    // Passing false for `allow_dense` bars the dense plan, so the recursion goes one level deep at
    // most. The second read reports its own start and end.
    return filtered_read(path, expected_schema, key_column, keys, kind, observer, false);
  }
  return result;
}

}  // namespace kw::storage
